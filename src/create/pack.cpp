// The packer: compresses the files on several threads and writes the streams
// in entry order.
//
// A file of up to whole_file_max bytes is one unit of work, compressed whole
// with libdeflate, which makes smaller streams faster than zlib. A larger
// file is cut into pieces of kPiece bytes; each piece is compressed with
// zlib on its own, primed with the 32 KiB before it, and the pieces join into
// the file's single stream (see deflate_pak), so that one large file keeps
// every thread busy. Units are handed out in entry order, and at most
// kWindowPerThread units and twice whole_file_max bytes per thread are in
// flight between the threads and the writer, so memory stays bounded
// whatever the sizes of the files. Which way a file goes depends on its size
// alone: the bytes depend only on the files and the level, never on the
// number of threads or on which thread did what.
//
// The size limit was measured on the benchmark's many-files corpus: from
// 2 MiB up the CPU time on one thread is as low as it gets (below 2 MiB it
// rises by a few percent, as more files go to zlib), the archive's size
// changes by less than 0.03 % from 512 KiB to 16 MiB, and the peak memory on
// 16 threads grows with the limit.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "create.h"

namespace {

constexpr size_t kPiece = 256 * 1024;
constexpr size_t kDictionary = 32 * 1024;
// Many units per thread may wait for the writer, so that the threads go on
// with small files while a large one holds up the order; the bytes in flight
// bound the memory.
constexpr size_t kWindowPerThread = 64;
constexpr size_t kWriteBuffer = 1 << 20;

struct Piece {
  size_t entry = 0;
  uint64_t offset = 0;  // where the piece starts in the file
  size_t length = 0;
  bool last = false;
  bool whole = false;  // the whole file, for libdeflate
};

// A piece's result, waiting for the writer.
struct Slot {
  bool ready = false;
  Piece piece;
  std::string out;
  bool failed = false;
  Failure failure;
};

// Reads len bytes at offset; a file that ends early has changed since the
// scan.
int readAt(int fd, uint8_t* buf, size_t len, uint64_t offset, const std::string& path,
           Failure* failure) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(failure, path, "cannot read", errno);
    if (n == 0) return fail(failure, path, "changed size while being packed");
    buf += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return 0;
}

// What one thread compresses with, made when first needed.
struct Compressors {
  z_stream zs;
  bool zs_ready = false;
  libdeflate_compressor* whole = nullptr;
  std::vector<uint8_t> in;

  Compressors() = default;
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;
  ~Compressors() {
    if (zs_ready) deflateEnd(&zs);
    libdeflate_free_compressor(whole);
  }
};

class Packer {
 public:
  Packer(const std::vector<PackEntry>& entries, const PackOptions& options)
      : entries_(entries), options_(options) {
    window_ = kWindowPerThread * size_t(std::max(options.threads, 1));
    budget_ = 2 * std::max<uint64_t>(options.whole_file_max, kPiece) *
              uint64_t(std::max(options.threads, 1));
    slots_.resize(window_);
    next_entry_ = firstFile(0);
    for (const PackEntry& e : entries) {
      if (e.directory) continue;
      files_total_++;
      bytes_total_ += e.size;
      pieces_total_ += whole(e) ? 1 : (e.size + kPiece - 1) / kPiece;
    }
  }

  int run(int data_fd, const std::string& archive, std::vector<PakItem>* items, uint64_t* data_size,
          Failure* failure);

 private:
  size_t firstFile(size_t from) const {
    while (from < entries_.size() && entries_[from].directory) from++;
    return from;
  }
  bool whole(const PackEntry& e) const { return e.size <= options_.whole_file_max; }
  bool roomLocked() const;
  void takeLocked(Piece* piece, uint64_t* seq);
  void storeLocked(uint64_t seq, Slot* result);
  void work();
  void compressPiece(const Piece& piece, Compressors* c, Slot* result);
  int compress(const Piece& piece, Compressors* c, std::string* out, Failure* failure);

  const std::vector<PackEntry>& entries_;
  const PackOptions& options_;
  size_t window_ = 0;
  uint64_t budget_ = 0;
  uint64_t files_total_ = 0, bytes_total_ = 0, pieces_total_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;   // room in the window, or stop
  std::condition_variable piece_ready_;  // the slot the writer waits for was filled
  std::vector<Slot> slots_;
  size_t next_entry_ = 0;  // the file the next piece comes from
  uint64_t next_offset_ = 0;
  uint64_t taken_ = 0;      // pieces handed out
  uint64_t written_ = 0;    // pieces the writer has taken back
  uint64_t in_flight_ = 0;  // bytes of the pieces handed out and not taken back
  int workers_waiting_ = 0;
  bool writer_waiting_ = false;
  bool stop_ = false;
};

// Whether the next piece may go out: there is one, and the window has room
// for it. A piece larger than the whole budget goes out once nothing else is
// in flight.
bool Packer::roomLocked() const {
  if (next_entry_ >= entries_.size() || taken_ >= written_ + window_) return false;
  const PackEntry& e = entries_[next_entry_];
  uint64_t length = whole(e) ? e.size : std::min<uint64_t>(kPiece, e.size - next_offset_);
  return in_flight_ == 0 || in_flight_ + length <= budget_;
}

// Hands out the next piece in order.
void Packer::takeLocked(Piece* piece, uint64_t* seq) {
  const PackEntry& e = entries_[next_entry_];
  piece->entry = next_entry_;
  piece->offset = next_offset_;
  piece->whole = whole(e);
  piece->length = size_t(piece->whole ? e.size : std::min<uint64_t>(kPiece, e.size - next_offset_));
  piece->last = next_offset_ + piece->length >= e.size;
  in_flight_ += piece->length;
  if (piece->last) {
    next_entry_ = firstFile(next_entry_ + 1);
    next_offset_ = 0;
  } else {
    next_offset_ += piece->length;
  }
  *seq = taken_++;
}

// Wakes the writer only when this is the piece it waits for.
void Packer::storeLocked(uint64_t seq, Slot* result) {
  Slot& slot = slots_[seq % window_];
  slot = std::move(*result);
  slot.ready = true;
  if (writer_waiting_ && seq == written_) piece_ready_.notify_one();
}

int Packer::compress(const Piece& piece, Compressors* c, std::string* out, Failure* failure) {
  const PackEntry& e = entries_[piece.entry];
  // O_NONBLOCK: a file that has become a FIFO since the scan must not hang
  // the open; the check below then refuses it.
  int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC | (options_.follow_links ? 0 : O_NOFOLLOW) |
                                    O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(failure, e.path, "cannot read", errno);
  struct stat st;
  int result = 0;
  size_t dict = size_t(std::min<uint64_t>(piece.offset, kDictionary));
  if (fstat(fd, &st) != 0) {
    result = fail(failure, e.path, "cannot read", errno);
  } else if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != e.size) {
    result = fail(failure, e.path, "changed while being packed");
  } else {
    c->in.resize(dict + piece.length);
    result = readAt(fd, c->in.data(), dict + piece.length, piece.offset - dict, e.path, failure);
  }
  close(fd);
  if (result != 0) return -1;
  if (piece.whole) {
    out->resize(libdeflate_deflate_compress_bound(c->whole, piece.length));
    size_t n =
        libdeflate_deflate_compress(c->whole, c->in.data(), piece.length, &(*out)[0], out->size());
    if (n == 0) return fail(failure, e.path, "cannot compress");
    out->resize(n);
    return 0;
  }
  out->clear();
  if (deflate_pak(&c->zs, c->in.data(), dict, c->in.data() + dict, piece.length, piece.last, out) !=
      0)
    return fail(failure, e.path, "cannot compress");
  return 0;
}

void Packer::compressPiece(const Piece& piece, Compressors* c, Slot* result) {
  result->piece = piece;
  if (piece.whole && c->whole == nullptr)
    c->whole = libdeflate_alloc_compressor(wholeLevel(options_.level));
  if (!piece.whole && !c->zs_ready)
    c->zs_ready = deflateInit_pak(&c->zs, pieceLevel(options_.level)) == 0;
  if (piece.whole ? c->whole == nullptr : !c->zs_ready)
    result->failed =
        fail(&result->failure, entries_[piece.entry].path, "cannot start compression", ENOMEM) != 0;
  else
    result->failed = compress(piece, c, &result->out, &result->failure) != 0;
}

void Packer::work() {
  Compressors c;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stop_ && next_entry_ < entries_.size() && !roomLocked()) {
      workers_waiting_++;
      work_ready_.wait(lock);
      workers_waiting_--;
    }
    if (stop_ || next_entry_ >= entries_.size()) return;
    Piece piece;
    uint64_t seq;
    takeLocked(&piece, &seq);
    lock.unlock();
    Slot result;
    compressPiece(piece, &c, &result);
    lock.lock();
    storeLocked(seq, &result);
  }
}

// The writer: takes the pieces back in order, writes them, and fills in the
// records. On one thread it compresses them itself; on more it leaves that
// to as many workers. The first failure in entry order is the one reported,
// whatever thread met it first.
int Packer::run(int data_fd, const std::string& archive, std::vector<PakItem>* items,
                uint64_t* data_size, Failure* failure) {
  items->assign(entries_.size(), PakItem());
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].directory) (*items)[i].type = ITEM_TYPE_DIRECTORY;

  const bool alone = options_.threads <= 1;
  std::vector<std::thread> threads;
  if (!alone)
    for (int i = 0; i < options_.threads; i++) threads.emplace_back([this] { work(); });
  Compressors own;

  std::string buffer;
  buffer.reserve(kWriteBuffer + kPiece);
  uint64_t total = 0;  // data area bytes so far
  uint64_t item_compressed = 0;
  uint64_t files_done = 0, bytes_done = 0;
  int result = 0;
  for (uint64_t seq = 0; seq < pieces_total_ && result == 0; seq++) {
    Slot slot;
    if (alone) {
      Piece piece;
      uint64_t taken;
      takeLocked(&piece, &taken);
      compressPiece(piece, &own, &slot);
      in_flight_ -= piece.length;
      written_++;
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      Slot& s = slots_[seq % window_];
      while (!s.ready) {
        writer_waiting_ = true;
        piece_ready_.wait(lock);
        writer_waiting_ = false;
      }
      slot = std::move(s);
      s = Slot();
      written_++;
      in_flight_ -= slot.piece.length;
      if (workers_waiting_ > 0) work_ready_.notify_all();
    }
    if (slot.failed) {
      *failure = slot.failure;
      result = -1;
      break;
    }
    const PackEntry& e = entries_[slot.piece.entry];
    PakItem& item = (*items)[slot.piece.entry];
    if (slot.piece.offset == 0) {
      if (total > options_.field_limit) {
        result = fail(failure, e.path,
                      "starts past the " + std::to_string(options_.field_limit) +
                          " bytes of data an archive can address");
        break;
      }
      item.position = uint32_t(total);
      item_compressed = 0;
    }
    item_compressed += slot.out.size();
    total += slot.out.size();
    buffer += slot.out;
    if (slot.piece.last) {
      if (item_compressed > options_.field_limit) {
        result = fail(failure, e.path,
                      "compresses to " + std::to_string(item_compressed) +
                          " bytes, more than an archive can hold (at most " +
                          std::to_string(options_.field_limit) + ")");
        break;
      }
      item.extracted_size = uint32_t(e.size);
      item.compressed_size = uint32_t(item_compressed);
      files_done++;
    }
    bytes_done += slot.piece.length;
    if (buffer.size() >= kWriteBuffer) {
      if (writeAll(data_fd, buffer.data(), buffer.size()) != 0)
        result = fail(failure, archive, "cannot write", errno);
      buffer.clear();
    }
    if (options_.progress && (slot.piece.last || slot.piece.length == kPiece))
      options_.progress(files_done, files_total_, bytes_done, bytes_total_);
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    work_ready_.notify_all();
  }
  for (std::thread& t : threads) t.join();
  if (result != 0) return -1;
  if (!buffer.empty() && writeAll(data_fd, buffer.data(), buffer.size()) != 0)
    return fail(failure, archive, "cannot write", errno);
  *data_size = total;
  return 0;
}

}  // namespace

// Level mapping, measured on the benchmark's many-files corpus: libdeflate's
// level n makes streams smaller than zlib's level n, and faster, at every n,
// so whole files keep the number; its level 12 is the smallest it makes. For
// pieces zlib 9 stands in for the best.
int pieceLevel(int level) { return level > 9 ? 9 : level; }
int wholeLevel(int level) { return level > 9 ? 12 : level; }

int deflateWhole(int level, const uint8_t* data, size_t len, std::string* out) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(wholeLevel(level));
  if (c == nullptr) return -1;
  out->resize(libdeflate_deflate_compress_bound(c, len));
  size_t n = libdeflate_deflate_compress(c, data, len, &(*out)[0], out->size());
  libdeflate_free_compressor(c);
  if (n == 0) return -1;
  out->resize(n);
  return 0;
}

int packData(const std::vector<PackEntry>& entries, const PackOptions& options, int data_fd,
             const std::string& archive, std::vector<PakItem>* items, uint64_t* data_size,
             Failure* failure) {
  Packer packer(entries, options);
  return packer.run(data_fd, archive, items, data_size, failure);
}
