// SPDX-License-Identifier: MIT
// The packer: compresses the files on several threads and writes the streams
// in entry order.
//
// A file of up to whole_file_max bytes is one unit of work, compressed whole
// with libdeflate, which makes smaller streams faster than zlib. A larger
// file is cut into pieces of kPiece bytes; each piece is compressed with
// zlib on its own, primed with the 32 KiB before it, and the pieces join into
// the file's single stream (see deflate_pak), so that one large file keeps
// every thread busy. Units are handed out in entry order through an in-order
// window (ordered.h): at most kWindowPerThread units and twice
// whole_file_max bytes per thread are in flight between the threads and the
// writer, so memory stays bounded whatever the sizes of the files. Which way a file goes depends on
// its size alone: the bytes depend only on the files and the level, never on the number of threads
// or on which thread did what.
//
// With the metadata block each file's CRC-32 is taken from the bytes as they
// are compressed: a whole file's over its buffer, a piece's over the piece,
// and the writer joins the pieces' in order.
//
// The size limit was measured on the benchmark's many-files corpus: from
// 2 MiB up the CPU time on one thread is as low as it gets (below 2 MiB it
// rises by a few percent, as more files go to zlib), the archive's size
// changes by less than 0.03 % from 512 KiB to 16 MiB, and the peak memory on
// 16 threads grows with the limit.
#ifdef PAK_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "metadata.h"
#include "ordered.h"
#include "packer.h"
#include "platform.h"
#include "threads.h"

namespace {

constexpr size_t kPiece = 256 * 1024;
constexpr size_t kDictionary = 32 * 1024;
// Many units per thread may wait for the writer, so that the threads go on
// with small files while a large one holds up the order; the bytes in flight
// bound the memory.
constexpr size_t kWindowPerThread = 64;
constexpr size_t kWriteBuffer = 1 << 20;
// zlib and libdeflate keep their state on the heap; a small stack keeps many
// threads within an address-space limit.
constexpr size_t kWorkerStack = size_t(1) << 20;

#ifdef PAK_WITH_LIBDEFLATE
constexpr bool kLibdeflate = true;
#else
// A build without libdeflate compresses whole files with zlib, as one piece.
constexpr bool kLibdeflate = false;
struct libdeflate_compressor;
void libdeflate_free_compressor(libdeflate_compressor*) {}
#endif

struct Piece {
  size_t entry = 0;
  uint64_t offset = 0;  // where the piece starts in the file
  size_t length = 0;
  bool last = false;
  bool whole = false;  // the whole file, for libdeflate
};

// A piece's result, waiting for the writer in the window's ring.
struct Slot {
  Piece piece;
  std::string out;
  uint32_t crc = 0;  // of the piece's bytes, with the metadata block
  bool failed = false;
  PackFailure failure;
};

// Reads len bytes at offset; a file that ends early has changed since it
// was added.
int readAt(int fd, uint8_t* buf, size_t len, uint64_t offset, const std::string& path,
           PackFailure* failure) {
  while (len > 0) {
    long long n = preadFd_pak(fd, buf, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return packFail(failure, PAK_ERR_READ, path, "cannot read", errno);
    if (n == 0) return packFail(failure, PAK_ERR_READ, path, "changed size while being packed");
    buf += n;
    len -= size_t(n);
    offset += uint64_t(n);
  }
  return 0;
}

// A run of stored bytes taken as they are: len bytes at offset of the
// archive open at fd, the items of one or more entries that lie end to end
// there and in the data area alike.
struct StoredRun {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t len = 0;
};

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
      : entries_(entries), options_(options) {}

  int run(int data_fd, uint64_t base, const std::string& archive, std::vector<PakItem>* items,
          std::vector<uint32_t>* crcs, std::vector<DataSegment>* segments, uint64_t* data_size,
          PackFailure* failure);

 private:
  bool whole(const PackEntry& e) const { return e.size <= options_.whole_file_max; }
  void planUnits(std::vector<size_t>* runs, std::vector<uint64_t>* weights);
  Piece pieceAt(size_t unit) const;
  void work();
  void compressPiece(const Piece& piece, Compressors* c, Slot* result);
  int deflatePiece(const Piece& piece, Compressors* c, const uint8_t* in, size_t dict,
                   Slot* result);
  int compress(const Piece& piece, Compressors* c, Slot* result);

  const std::vector<PackEntry>& entries_;
  const PackOptions& options_;
  uint64_t files_total_ = 0, bytes_total_ = 0;
  std::vector<size_t> unit_entry_;  // the file each unit comes from
  std::vector<size_t> first_unit_;  // each entry's first unit
  PakOrderedWindow window_;
  std::vector<Slot> slots_;  // unit u waits in slots_[u % slots_.size()]
};

// The units in entry order, each a run of its own, weighed by its bytes of
// file data.
void Packer::planUnits(std::vector<size_t>* runs, std::vector<uint64_t>* weights) {
  first_unit_.assign(entries_.size(), 0);
  for (size_t i = 0; i < entries_.size(); i++) {
    const PackEntry& e = entries_[i];
    first_unit_[i] = unit_entry_.size();
    if (e.directory) continue;
    files_total_++;
    bytes_total_ += e.size;
    if (e.stored.fd >= 0) continue;  // copied by the writer: no work for the threads
    uint64_t pieces = whole(e) ? 1 : (e.size + kPiece - 1) / kPiece;
    for (uint64_t k = 0; k < pieces; k++) {
      runs->push_back(unit_entry_.size());
      unit_entry_.push_back(i);
      weights->push_back(whole(e) ? e.size : std::min<uint64_t>(kPiece, e.size - k * kPiece));
    }
  }
  runs->push_back(unit_entry_.size());
}

Piece Packer::pieceAt(size_t unit) const {
  Piece piece;
  piece.entry = unit_entry_[unit];
  const PackEntry& e = entries_[piece.entry];
  piece.whole = whole(e);
  piece.offset = piece.whole ? 0 : uint64_t(unit - first_unit_[piece.entry]) * kPiece;
  piece.length = size_t(piece.whole ? e.size : std::min<uint64_t>(kPiece, e.size - piece.offset));
  piece.last = piece.offset + piece.length >= e.size;
  return piece;
}

// Opens the file e names for reading, as its source says; *changed tells a
// level that has become a link or no directory since the file was added.
int openSource(const PackEntry& e, bool follow, bool* changed) {
  *changed = false;
  if (e.source.top_fd < 0) return openReadAt_pak(PAK_CWD, e.path.c_str(), follow);
  std::string name;
  int dir = openParentBelow(e.source.top_fd, e.source.below, follow, &name);
  if (dir < 0) {
    *changed = errno == ELOOP || errno == ENOTDIR;
    return -1;
  }
  int fd = openReadAt_pak(dir, name.c_str(), follow);
  int error = errno;
  closeFd_pak(dir);
  *changed = fd < 0 && !follow && error == ELOOP;
  errno = error;
  return fd;
}

int Packer::compress(const Piece& piece, Compressors* c, Slot* result) {
  const PackEntry& e = entries_[piece.entry];
  PackFailure* failure = &result->failure;
  size_t dict = size_t(std::min<uint64_t>(piece.offset, kDictionary));
  if (e.bytes != nullptr)
    return deflatePiece(piece, c, reinterpret_cast<const uint8_t*>(e.bytes->data()) +
                                      (piece.offset - dict),
                        dict, result);
  // A file that has become a FIFO since it was added must not hang the open;
  // the check below then refuses it.
  bool changed = false;
  int fd = openSource(e, options_.follow_links, &changed);
  if (fd < 0 && changed) return packFail(failure, PAK_ERR_READ, e.path, "changed while being packed");
  if (fd < 0) return packFail(failure, PAK_ERR_READ, e.path, "cannot read", errno);
  PakFileInfo st;
  int read = 0;
  if (statFd_pak(fd, &st) != 0) {
    read = packFail(failure, PAK_ERR_READ, e.path, "cannot read", errno);
  } else if (st.kind != PAK_KIND_FILE || st.size != e.size || st.device != e.source.dev ||
             st.node != e.source.ino) {
    read = packFail(failure, PAK_ERR_READ, e.path, "changed while being packed");
  } else {
    c->in.resize(dict + piece.length);
    read = readAt(fd, c->in.data(), dict + piece.length, piece.offset - dict, e.path, failure);
  }
  closeFd_pak(fd);
  if (read != 0) return -1;
  return deflatePiece(piece, c, c->in.data(), dict, result);
}

// Compresses the piece whose bytes stand at in, after dict bytes of the file
// before it, and takes their CRC-32 while they are at hand.
int Packer::deflatePiece(const Piece& piece, Compressors* c, const uint8_t* in, size_t dict,
                         Slot* result) {
  const PackEntry& e = entries_[piece.entry];
  std::string* out = &result->out;
  PackFailure* failure = &result->failure;
  result->crc = options_.metadata ? crc32_pak(0, in + dict, piece.length) : 0;
#ifdef PAK_WITH_LIBDEFLATE
  if (piece.whole) {
    out->resize(libdeflate_deflate_compress_bound(c->whole, piece.length));
    size_t n = libdeflate_deflate_compress(c->whole, in, piece.length, &(*out)[0], out->size());
    if (n == 0) return packFail(failure, PAK_ERR_MEMORY, e.path, "cannot compress");
    out->resize(n);
    return 0;
  }
#endif
  out->clear();
  if (deflate_pak(&c->zs, in, dict, in + dict, piece.length, piece.last || piece.whole, out) != 0)
    return packFail(failure, PAK_ERR_MEMORY, e.path, "cannot compress");
  return 0;
}

void Packer::compressPiece(const Piece& piece, Compressors* c, Slot* result) {
  result->piece = piece;
  const bool with_libdeflate = piece.whole && kLibdeflate;
#ifdef PAK_WITH_LIBDEFLATE
  if (with_libdeflate && c->whole == nullptr)
    c->whole = libdeflate_alloc_compressor(wholeLevel(options_.level));
#endif
  if (!with_libdeflate && !c->zs_ready)
    c->zs_ready = deflateInit_pak(&c->zs, pieceLevel(options_.level)) == 0;
  if (with_libdeflate ? c->whole == nullptr : !c->zs_ready)
    result->failed = packFail(&result->failure, PAK_ERR_MEMORY, entries_[piece.entry].path,
                              "cannot start compression", ENOMEM) != 0;
  else
    result->failed = compress(piece, c, result) != 0;
}

void Packer::work() {
  Compressors c;
  size_t first, end;
  while (window_.take(&first, &end)) {
    for (size_t unit = first; unit < end; unit++) {
      compressPiece(pieceAt(unit), &c, &slots_[unit % slots_.size()]);
      window_.finish(unit);
    }
  }
}

// The writer: takes the pieces back in order, writes them, and fills in the
// records. On one thread it compresses them itself; on more it leaves that
// to as many workers. The first failure in entry order is the one reported,
// whatever thread met it first.
int Packer::run(int data_fd, uint64_t base, const std::string& archive,
                std::vector<PakItem>* items, std::vector<uint32_t>* crcs,
                std::vector<DataSegment>* segments, uint64_t* data_size, PackFailure* failure) {
  segments->clear();
  items->assign(entries_.size(), PakItem());
  crcs->assign(options_.metadata ? entries_.size() : 0, 0);
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].directory) (*items)[i].type = ITEM_TYPE_DIRECTORY;

  const size_t threads = size_t(std::max(options_.threads, 1));
  std::vector<size_t> runs;
  std::vector<uint64_t> weights;
  planUnits(&runs, &weights);
  const size_t units = unit_entry_.size();
  window_.start(std::move(runs), kWindowPerThread * threads, std::move(weights),
                2 * std::max<uint64_t>(options_.whole_file_max, kPiece) * threads);
  slots_.resize(window_.window());
  PakThreads workers;
  // With no thread to be had the writer compresses alone, as on one thread.
  if (threads > 1) workers.start(threads, kWorkerStack, [this](size_t) { work(); });
  const bool alone = workers.running() == 0;
  Compressors own;

  std::string buffer;
  buffer.reserve(kWriteBuffer + kPiece);
  uint64_t total = base;  // data area bytes so far
  uint64_t item_compressed = 0;
  uint32_t item_crc = 0;
  uint64_t files_done = 0, bytes_done = 0;
  // Stored bytes taken as they are never pass through the data file: the
  // data area is laid out as segments, of the data file and of the archives
  // the stored bytes come from, which the output copies in order. A run of
  // items that lie end to end in their archive is one segment, so that a
  // stretch of unchanged files is one copy; what waits in the buffer is
  // written before a run begins.
  StoredRun pending;
  size_t next_entry = 0;     // the stored entries before it are placed
  uint64_t spooled = base;   // the bytes of the data file
  uint64_t segment_start = 0;  // where the data file's segment being written began
  auto flushBuffer = [&]() -> int {
    if (buffer.empty()) return 0;
    int written = writeAll(data_fd, buffer.data(), buffer.size());
    spooled += buffer.size();
    buffer.clear();
    return written != 0 ? packFail(failure, PAK_ERR_WRITE, archive, "cannot write", errno) : 0;
  };
  auto endSpooled = [&]() {
    if (spooled > segment_start) segments->push_back({-1, segment_start, spooled - segment_start});
    segment_start = spooled;
  };
  auto flushPending = [&]() -> int {
    if (pending.len == 0) return 0;
    endSpooled();
    segments->push_back({pending.fd, pending.offset, pending.len});
    pending = StoredRun();
    return 0;
  };
  auto copyStoredBefore = [&](size_t end) -> int {
    for (; next_entry < end; next_entry++) {
      const PackEntry& e = entries_[next_entry];
      if (e.directory || e.stored.fd < 0) continue;
      if (total > options_.field_limit)
        return packFail(failure, PAK_ERR_REFUSED, e.path,
                        "starts past the " + std::to_string(options_.field_limit) +
                            " bytes of data an archive can address");
      if (flushBuffer() != 0) return -1;
      if (pending.len != 0 &&
          (pending.fd != e.stored.fd || pending.offset + pending.len != e.stored.offset) &&
          flushPending() != 0)
        return -1;
      if (pending.len == 0) {
        pending.fd = e.stored.fd;
        pending.offset = e.stored.offset;
      }
      pending.len += e.stored.compressed_size;
      PakItem& item = (*items)[next_entry];
      item.position = uint32_t(total);
      item.extracted_size = uint32_t(e.size);
      item.compressed_size = uint32_t(e.stored.compressed_size);
      if (options_.metadata) (*crcs)[next_entry] = e.stored.crc;
      total += e.stored.compressed_size;
      files_done++;
      bytes_done += e.size;
      if (options_.progress) options_.progress(files_done, files_total_, bytes_done, bytes_total_);
    }
    return 0;
  };
  int result = 0;
  for (size_t seq = 0; seq < units && result == 0; seq++) {
    Slot& waiting = slots_[seq % slots_.size()];
    if (alone) {
      size_t first, end;
      window_.take(&first, &end);  // this unit: nothing else is in flight
      compressPiece(pieceAt(seq), &own, &waiting);
      window_.finish(seq);
    }
    window_.await(seq);
    Slot slot = std::move(waiting);
    waiting = Slot();
    window_.release();
    if (slot.failed) {
      *failure = slot.failure;
      result = -1;
      break;
    }
    const PackEntry& e = entries_[slot.piece.entry];
    PakItem& item = (*items)[slot.piece.entry];
    if (slot.piece.offset == 0) {
      if (copyStoredBefore(slot.piece.entry) != 0) {
        result = -1;
        break;
      }
      next_entry = slot.piece.entry + 1;
      if (total > options_.field_limit) {
        result = packFail(failure, PAK_ERR_REFUSED, e.path,
                          "starts past the " + std::to_string(options_.field_limit) +
                          " bytes of data an archive can address");
        break;
      }
      item.position = uint32_t(total);
      item_compressed = 0;
      item_crc = slot.crc;
    } else if (options_.metadata) {
      item_crc = crc32Combine_pak(item_crc, slot.crc, slot.piece.length);
    }
    if (flushPending() != 0) {
      result = -1;
      break;
    }
    item_compressed += slot.out.size();
    total += slot.out.size();
    buffer += slot.out;
    if (slot.piece.last) {
      if (item_compressed > options_.field_limit) {
        result = packFail(failure, PAK_ERR_REFUSED, e.path,
                          "compresses to " + std::to_string(item_compressed) +
                          " bytes, more than an archive can hold (at most " +
                          std::to_string(options_.field_limit) + ")");
        break;
      }
      item.extracted_size = uint32_t(e.size);
      item.compressed_size = uint32_t(item_compressed);
      if (options_.metadata) (*crcs)[slot.piece.entry] = item_crc;
      files_done++;
    }
    bytes_done += slot.piece.length;
    if (buffer.size() >= kWriteBuffer && flushBuffer() != 0) result = -1;
    if (options_.progress && (slot.piece.last || slot.piece.length == kPiece))
      options_.progress(files_done, files_total_, bytes_done, bytes_total_);
  }

  window_.stop();
  workers.join();
  if (result != 0 || copyStoredBefore(entries_.size()) != 0 || flushBuffer() != 0 ||
      flushPending() != 0)
    return -1;
  endSpooled();
  *data_size = total;
  return 0;
}

}  // namespace

int openParentBelow(int top_fd, const std::string& below, bool follow, std::string* last) {
  int dir = dupDir_pak(top_fd);
  size_t at = 0;
  for (size_t slash; dir >= 0 && (slash = below.find('/', at)) != std::string::npos;
       at = slash + 1) {
    const std::string level = below.substr(at, slash - at);
    // Followed, a level must still be a directory: the next open below it
    // fails with ENOTDIR where it is not.
    int next = follow ? openReadAt_pak(dir, level.c_str(), true) : openDirAt_pak(dir, level.c_str());
    int error = errno;
    closeFd_pak(dir);
    errno = error;
    dir = next;
  }
  if (dir >= 0) *last = below.substr(at);
  return dir;
}

// Level mapping, measured on the benchmark's many-files corpus: libdeflate's
// level n makes streams smaller than zlib's level n, and faster, at every n,
// so whole files keep the number; its level 12 is the smallest it makes. For
// pieces zlib 9 stands in for the best.
int pieceLevel(int level) { return level > 9 ? 9 : level; }
int wholeLevel(int level) { return level > 9 ? 12 : level; }

int deflateWhole(int level, const uint8_t* data, size_t len, std::string* out) {
#ifndef PAK_WITH_LIBDEFLATE
  z_stream zs;
  if (deflateInit_pak(&zs, pieceLevel(level)) != 0) return -1;
  out->clear();
  int r = deflate_pak(&zs, data, 0, data, len, true, out);
  deflateEnd(&zs);
  return r;
#else
  libdeflate_compressor* c = libdeflate_alloc_compressor(wholeLevel(level));
  if (c == nullptr) return -1;
  out->resize(libdeflate_deflate_compress_bound(c, len));
  size_t n = libdeflate_deflate_compress(c, data, len, &(*out)[0], out->size());
  libdeflate_free_compressor(c);
  if (n == 0) return -1;
  out->resize(n);
  return 0;
#endif
}

// A large index is compressed in pieces, as a large file is, on up to
// threads threads, at levels 6 to 9. Measured on the update benchmark's index
// of 1 MB: zlib's pieces of 64 KiB at level 6 come out 0.5 % smaller than
// libdeflate's whole stream, and take 0.27 of its time on 15 threads. At the
// lower levels libdeflate's stream is fast and some 9 % smaller than zlib's,
// and at --best it is the smallest: there the index stays one stream.
// Whether it is cut depends on its size and the level alone.
constexpr size_t kIndexPiece = 64 * 1024;

int deflateIndex(int level, const uint8_t* data, size_t len, int threads, std::string* out) {
  if (level < 6 || level > 9 || len <= 2 * kIndexPiece)
    return deflateWhole(level, data, len, out);
  const size_t pieces = (len + kIndexPiece - 1) / kIndexPiece;
  std::vector<std::string> parts(pieces);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto body = [&](size_t) {
    z_stream zs;
    const bool ready = deflateInit_pak(&zs, pieceLevel(level)) == 0;
    for (size_t k; !failed && (k = next.fetch_add(1)) < pieces;) {
      const size_t at = k * kIndexPiece;
      const size_t dict = std::min(at, kDictionary);
      try {
        if (!ready || deflate_pak(&zs, data + at - dict, dict, data + at,
                                  std::min(kIndexPiece, len - at), k + 1 == pieces,
                                  &parts[k]) != 0)
          failed = true;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    if (ready) deflateEnd(&zs);
  };
  PakThreads workers;
  const size_t wanted = std::min(size_t(std::max(threads, 1)), pieces);
  if (wanted < 2 || workers.start(wanted, kWorkerStack, body) == 0) body(0);
  workers.join();
  if (failed) return -1;
  size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  out->clear();
  out->reserve(total);
  for (const std::string& part : parts) *out += part;
  return 0;
}

int packData(const std::vector<PackEntry>& entries, const PackOptions& options, int data_fd,
             uint64_t base, const std::string& archive, std::vector<PakItem>* items,
             std::vector<uint32_t>* crcs, std::vector<DataSegment>* segments,
             uint64_t* data_size, PackFailure* failure) {
  Packer packer(entries, options);
  return packer.run(data_fd, base, archive, items, crcs, segments, data_size, failure);
}
