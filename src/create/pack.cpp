// The packer: compresses the files in pieces on several threads and writes
// the streams in entry order.
//
// A file is cut into pieces of kPiece bytes; each piece is compressed on its
// own, primed with the 32 KiB before it, and the pieces join into the file's
// single stream (see deflate_pak). Work is handed out piece by piece in entry
// order, and at most kWindowPerThread pieces per thread are in flight between
// the threads and the writer, so memory stays bounded whatever the sizes of
// the files. The bytes depend only on the files and the level, never on the
// number of threads or on which thread did what.
#include <fcntl.h>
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
constexpr size_t kWindowPerThread = 4;
constexpr size_t kWriteBuffer = 1 << 20;

struct Piece {
  size_t entry = 0;
  uint64_t offset = 0;  // where the piece starts in the file
  size_t length = 0;
  bool last = false;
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

class Packer {
 public:
  Packer(const std::vector<PackEntry>& entries, const PackOptions& options)
      : entries_(entries), options_(options) {
    window_ = kWindowPerThread * size_t(std::max(options.threads, 1));
    slots_.resize(window_);
    next_entry_ = firstFile(0);
    for (const PackEntry& e : entries) {
      if (e.directory) continue;
      files_total_++;
      bytes_total_ += e.size;
      pieces_total_ += e.size == 0 ? 1 : (e.size + kPiece - 1) / kPiece;
    }
  }

  int run(int data_fd, const std::string& archive, std::vector<PakItem>* items, uint64_t* data_size,
          Failure* failure);

 private:
  size_t firstFile(size_t from) const {
    while (from < entries_.size() && entries_[from].directory) from++;
    return from;
  }
  bool takePiece(Piece* piece, uint64_t* seq);
  void work();
  int compress(const Piece& piece, z_stream* zs, std::vector<uint8_t>* in, std::string* out,
               Failure* failure);

  const std::vector<PackEntry>& entries_;
  const PackOptions& options_;
  size_t window_ = 0;
  uint64_t files_total_ = 0, bytes_total_ = 0, pieces_total_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;   // room in the window, or stop
  std::condition_variable piece_ready_;  // a slot was filled
  std::vector<Slot> slots_;
  size_t next_entry_ = 0;  // the file the next piece comes from
  uint64_t next_offset_ = 0;
  uint64_t taken_ = 0;    // pieces handed out
  uint64_t written_ = 0;  // pieces the writer has taken back
  bool stop_ = false;
};

// Hands out the next piece in order once the window has room for it.
bool Packer::takePiece(Piece* piece, uint64_t* seq) {
  std::unique_lock<std::mutex> lock(mutex_);
  work_ready_.wait(
      lock, [&] { return stop_ || next_entry_ >= entries_.size() || taken_ < written_ + window_; });
  if (stop_ || next_entry_ >= entries_.size()) return false;
  const PackEntry& e = entries_[next_entry_];
  piece->entry = next_entry_;
  piece->offset = next_offset_;
  piece->length = size_t(std::min<uint64_t>(kPiece, e.size - next_offset_));
  piece->last = next_offset_ + piece->length >= e.size;
  if (piece->last) {
    next_entry_ = firstFile(next_entry_ + 1);
    next_offset_ = 0;
  } else {
    next_offset_ += piece->length;
  }
  *seq = taken_++;
  return true;
}

int Packer::compress(const Piece& piece, z_stream* zs, std::vector<uint8_t>* in, std::string* out,
                     Failure* failure) {
  const PackEntry& e = entries_[piece.entry];
  // O_NONBLOCK: a file that has become a FIFO since the scan must not hang
  // the open; the check below then refuses it.
  int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(failure, e.path, "cannot read", errno);
  struct stat st;
  int result = 0;
  size_t dict = size_t(std::min<uint64_t>(piece.offset, kDictionary));
  if (fstat(fd, &st) != 0) {
    result = fail(failure, e.path, "cannot read", errno);
  } else if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != e.size) {
    result = fail(failure, e.path, "changed while being packed");
  } else {
    in->resize(dict + piece.length);
    result = readAt(fd, in->data(), dict + piece.length, piece.offset - dict, e.path, failure);
  }
  close(fd);
  if (result != 0) return -1;
  out->clear();
  if (deflate_pak(zs, in->data(), dict, in->data() + dict, piece.length, piece.last, out) != 0)
    return fail(failure, e.path, "cannot compress");
  return 0;
}

void Packer::work() {
  z_stream zs;
  Failure init_failure;
  bool ready = deflateInit_pak(&zs, options_.level) == 0;
  std::vector<uint8_t> in;
  in.reserve(kDictionary + kPiece);
  Piece piece;
  uint64_t seq;
  while (takePiece(&piece, &seq)) {
    Slot result;
    result.piece = piece;
    if (!ready)
      result.failed =
          fail(&result.failure, entries_[piece.entry].path, "cannot start compression") != 0;
    else
      result.failed = compress(piece, &zs, &in, &result.out, &result.failure) != 0;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[seq % window_];
    slot = std::move(result);
    slot.ready = true;
    piece_ready_.notify_all();
  }
  if (ready) deflateEnd(&zs);
}

// The writer: takes the pieces back in order, writes them, and fills in the
// records. The first failure in entry order is the one reported, whatever
// thread met it first.
int Packer::run(int data_fd, const std::string& archive, std::vector<PakItem>* items,
                uint64_t* data_size, Failure* failure) {
  items->assign(entries_.size(), PakItem());
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].directory) (*items)[i].type = ITEM_TYPE_DIRECTORY;

  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(options_.threads, 1); i++) threads.emplace_back([this] { work(); });

  std::string buffer;
  buffer.reserve(kWriteBuffer + kPiece);
  uint64_t total = 0;  // data area bytes so far
  uint64_t item_compressed = 0;
  uint64_t files_done = 0, bytes_done = 0;
  int result = 0;
  for (uint64_t seq = 0; seq < pieces_total_ && result == 0; seq++) {
    Slot slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      Slot& s = slots_[seq % window_];
      piece_ready_.wait(lock, [&] { return s.ready; });
      slot = std::move(s);
      s = Slot();
      written_++;
      work_ready_.notify_all();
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

int packData(const std::vector<PackEntry>& entries, const PackOptions& options, int data_fd,
             const std::string& archive, std::vector<PakItem>* items, uint64_t* data_size,
             Failure* failure) {
  Packer packer(entries, options);
  return packer.run(data_fd, archive, items, data_size, failure);
}
