// SPDX-License-Identifier: MIT
// Items read at any offset: the check, access points, streams and their
// budget.
//
// The check and every read inflate through the item reader's inflater, the
// check through a whole PakItemReader, so the decision on an item is the
// extractor's, and both on its fast decoder. The inflater's block hooks (the
// fast decoder's, and zlib's for a part it hands over) are where access
// points are saved; a read resumes the fast decoder at the nearest one.
// A read of a sound item feeds the stored bytes itself, with zeros for what
// the archive does not hold, as the check was fed.
#include "random_access.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "checksum.h"
#include "inflate_parallel.h"
#include "item_reader.h"
#include "metadata.h"
#include "platform.h"
#include "stream.h"
#include "threads.h"

struct PakAccessPoint {
  uint64_t out = 0;  // offset in the item's data
  uint64_t in = 0;   // stored bytes consumed
  int bits = 0;      // bits of the byte before in that are still to come
  size_t window_len = 0;
  std::unique_ptr<uint8_t[]> window;  // the output just before out, up to 32 KiB
};

namespace {

// Where the inflater's block hook saves points: the cache and the item.
struct PointTarget {
  PakRandomAccess* ra = nullptr;
  PakRandomItem* item = nullptr;
};

}  // namespace

// One inflation of an item, at inf.produced in its output. Started (and so
// resumable) while inf.started holds; the stream's end or a failure ends it.
struct PakRandomStream {
  PakItemInflater inf;
  PointTarget target;
  uint64_t fed = 0;  // stored bytes read into in so far
  std::unique_ptr<uint8_t[]> in;
  const uint8_t* in_next = nullptr;
  size_t in_len = 0;
  PakRandomFile* owner = nullptr;
  std::list<PakRandomLru>::iterator lru;  // valid while idle
};

namespace {

constexpr size_t kInSize = size_t(64) << 10;
constexpr size_t kWindow = size_t(32) << 10;
constexpr size_t kScratch = size_t(128) << 10;
constexpr uint64_t kMinSpan = uint64_t(128) << 10;
// What the fast decoder holds: its input and output, its window and tables.
constexpr size_t kFastBytes = PAK_FAST_IN_SIZE + PAK_FAST_OUT_SIZE + PAK_FAST_WINDOW + (size_t(16) << 10);
// What one stream costs: its input buffer, the fast decoder, zlib's state and window.
constexpr size_t kStreamBytes =
    kInSize + kFastBytes + kWindow + (size_t(8) << 10) + sizeof(PakRandomStream);
// What a check costs: the item reader's piece of input, the fast decoder,
// zlib's state and window.
constexpr size_t kCheckBytes =
    PAK_PIECE_SIZE + kFastBytes + kWindow + (size_t(8) << 10) + sizeof(PakItemReader);
constexpr size_t kPointBytes = kWindow + sizeof(PakAccessPoint);
// The stored bytes of a chunk of a large item's check: half the
// extractor's, so that twice the chunks are in flight in the same memory
// (measured on shared libraries: 8 threads with 128 KiB chunks took the
// time of 5 threads with 256 KiB ones, in 0.88 of the peak).
constexpr size_t kCheckChunk = PAK_PARALLEL_CHUNK / 2;
// What such a chunk costs while in flight, about: its output as 16-bit
// symbols and as bytes, its stored bytes, and its share of the buffers kept
// spare (measured there: under 3 MiB).
constexpr size_t kChunkBytes = kCheckChunk * 22;
// A file read by several threads at once (read-ahead) may keep this many.
constexpr size_t kIdlePerFile = 4;

// Where output that is skipped or only checked goes; one per thread.
uint8_t* scratch() {
  static thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) uint8_t[kScratch]);
  return buffer.get();
}

// Reads len bytes at offset; what cannot be read is zeros.
void readStored(int fd, uint64_t offset, uint8_t* data, size_t len) {
  size_t done = preadFully_pak(fd, offset, data, len);
  memset(data + done, 0, len - done);
}

void freeStreams(const std::vector<PakRandomStream*>& freed) {
  for (PakRandomStream* s : freed) {
    endInflater_pak(&s->inf);
    delete s;
  }
}

void dropPointsLocked(PakRandomAccess* ra, PakRandomItem* item) {
  if (item->points_bytes == 0) return;
  ra->lru.erase(item->lru);
  ra->charged -= item->points_bytes;
  item->points_bytes = 0;
  item->points.clear();
}

void evictLocked(PakRandomAccess* ra, std::vector<PakRandomStream*>* freed) {
  while (ra->charged > ra->budget && !ra->lru.empty()) {
    PakRandomLru e = ra->lru.back();
    if (e.item != nullptr) {
      dropPointsLocked(ra, e.item);
      continue;
    }
    ra->lru.pop_back();
    std::vector<PakRandomStream*>& idle = e.stream->owner->idle;
    idle.erase(std::find(idle.begin(), idle.end(), e.stream));
    ra->charged -= kStreamBytes;
    freed->push_back(e.stream);
  }
}

// Charges bytes, or (negative) gives them back.
void charge(PakRandomAccess* ra, ptrdiff_t bytes) {
  std::vector<PakRandomStream*> freed;
  {
    std::lock_guard<std::mutex> lock(ra->mutex);
    ra->charged += size_t(bytes);
    if (bytes > 0) evictLocked(ra, &freed);
  }
  freeStreams(freed);
}

// Whether a point at out is due: the stream has passed a span beyond the
// item's last one. *k is then the count of points there are.
bool pointDue(const PointTarget& target, uint64_t out, size_t* k) {
  PakRandomAccess* ra = target.ra;
  PakRandomItem* item = target.item;
  std::lock_guard<std::mutex> lock(ra->mutex);
  *k = item->points.size();
  uint64_t due = *k == 0 ? item->span : item->points.back()->out + item->span;
  return out >= due;
}

// A point with room for its window, or null.
std::unique_ptr<PakAccessPoint> newPoint() {
  std::unique_ptr<PakAccessPoint> p(new (std::nothrow) PakAccessPoint);
  if (p) p->window.reset(new (std::nothrow) uint8_t[kWindow]);
  if (p && !p->window) p.reset();
  return p;
}

// Adds p as the item's point k + 1, unless another stream added it first.
void addPoint(const PointTarget& target, size_t k, std::unique_ptr<PakAccessPoint> p) {
  PakRandomAccess* ra = target.ra;
  PakRandomItem* item = target.item;
  std::vector<PakRandomStream*> freed;
  {
    std::lock_guard<std::mutex> lock(ra->mutex);
    // Another stream may have saved it meanwhile.
    if (item->points.size() != k) return;
    if (item->points_bytes == 0) {
      ra->lru.push_front(PakRandomLru{item, nullptr});
      item->lru = ra->lru.begin();
    } else {
      ra->lru.splice(ra->lru.begin(), ra->lru, item->lru);
    }
    item->points.push_back(std::move(p));
    item->points_bytes += kPointBytes;
    ra->charged += kPointBytes;
    evictLocked(ra, &freed);
  }
  freeStreams(freed);
}

// The inflater's block hook in zlib's part.
void savePointIfDue(void* context, z_stream* zs, uint64_t in, uint64_t out) {
  const PointTarget& target = *static_cast<PointTarget*>(context);
  size_t k;
  if (!pointDue(target, out, &k)) return;
  std::unique_ptr<PakAccessPoint> p = newPoint();
  if (!p) return;
  uInt len = 0;
  if (inflateGetDictionary(zs, p->window.get(), &len) != Z_OK) return;
  p->window_len = len;
  p->out = out;
  p->in = in;
  p->bits = zs->data_type & 7;
  addPoint(target, k, std::move(p));
}

// The same for block starts the fast decoder passes.
void saveFastPointIfDue(void* context, uint64_t bit, uint64_t out, const uint8_t* window,
                        size_t window_len) {
  const PointTarget& target = *static_cast<PointTarget*>(context);
  size_t k;
  if (!pointDue(target, out, &k)) return;
  std::unique_ptr<PakAccessPoint> p = newPoint();
  if (!p) return;
  memcpy(p->window.get(), window, window_len);
  p->window_len = window_len;
  p->out = out;
  // As zlib counts: the bytes begun, and the bits of the last still to come.
  p->in = (bit + 7) >> 3;
  p->bits = int(p->in * 8 - bit);
  addPoint(target, k, std::move(p));
}

// Sets both hooks of inf, which save points of target.
void hookPoints(PakItemInflater* inf, PointTarget* target) {
  inf->at_block = savePointIfDue;
  inf->at_fast_block = saveFastPointIfDue;
  inf->block_context = target;
}

PakItem recordOf(const PakRandomItem& item) {
  PakItem record{};
  record.compressed_size = item.compressed_size;
  record.extracted_size = item.extracted_size;
  return record;
}

PakRandomStream* newStream(PakRandomAccess* ra, PakRandomItem* item) {
  std::unique_ptr<PakRandomStream> s(new (std::nothrow) PakRandomStream);
  if (!s) return nullptr;
  s->in.reset(new (std::nothrow) uint8_t[kInSize]);
  if (!s->in) return nullptr;
  s->target = PointTarget{ra, item};
  charge(ra, ptrdiff_t(kStreamBytes));
  return s.release();
}

void dropStream(PakRandomAccess* ra, PakRandomStream* stream) {
  charge(ra, -ptrdiff_t(kStreamBytes));
  freeStreams({stream});
}

// Starts s at the item's start, or at point, on the fast decoder.
int startStream(PakRandomStream* s, const PakAccessPoint* point) {
  PakRandomItem* item = s->target.item;
  hookPoints(&s->inf, &s->target);
  s->fed = 0;
  s->in_next = nullptr;
  s->in_len = 0;
  if (point == nullptr)
    return startInflater_pak(&s->inf, recordOf(*item)) == 0 ? 0 : int(PAK_RANDOM_NO_MEMORY);
  const uint64_t bit = point->in * 8 - uint64_t(point->bits);
  if (resumeInflaterAt_pak(&s->inf, recordOf(*item), bit, point->out, point->window.get(),
                           point->window_len) != 0)
    return PAK_RANDOM_NO_MEMORY;
  s->fed = bit >> 3;
  return 0;
}

// Inflates up to want bytes into out (or, when out is null, into scratch,
// only to pass them). Stops early only at the stream's end.
int advance(PakRandomAccess* ra, PakRandomStream* s, uint8_t* out, uint64_t want, uint64_t* got) {
  PakRandomItem* item = s->target.item;
  uint8_t* spare = out == nullptr ? scratch() : nullptr;
  if (out == nullptr && spare == nullptr) return PAK_RANDOM_NO_MEMORY;
  *got = 0;
  while (s->inf.started && *got < want) {
    if (s->in_len == 0 && s->fed < item->compressed_size) {
      size_t n = size_t(std::min<uint64_t>(kInSize, item->compressed_size - s->fed));
      readStored(ra->fd, item->stored_offset + s->fed, s->in.get(), n);
      s->in_next = s->in.get();
      s->in_len = n;
      s->fed += n;
    }
    uint64_t space = std::min<uint64_t>(want - *got, out == nullptr ? kScratch : uint64_t(1) << 30);
    uint8_t* dst = out == nullptr ? spare : out + *got;
    size_t made = 0;
    int state = inflateItem_pak(&s->inf, &s->in_next, &s->in_len, false, dst, size_t(space), &made);
    *got += made;
    if (state == PAK_ITEM_FAILED)
      return s->inf.no_memory ? PAK_RANDOM_NO_MEMORY : PAK_RANDOM_FAILED;
  }
  return 0;
}

PakRandomStream* checkOut(PakRandomAccess* ra, PakRandomFile* file, uint64_t offset,
                          std::shared_ptr<const PakAccessPoint>* point) {
  PakRandomItem* item = file->item;
  std::lock_guard<std::mutex> lock(ra->mutex);
  point->reset();
  if (item->points_bytes != 0) {
    ra->lru.splice(ra->lru.begin(), ra->lru, item->lru);
    auto it = std::upper_bound(
        item->points.begin(), item->points.end(), offset,
        [](uint64_t off, const std::shared_ptr<const PakAccessPoint>& p) { return off < p->out; });
    if (it != item->points.begin()) *point = *(it - 1);
  }
  PakRandomStream* best = nullptr;
  for (PakRandomStream* s : file->idle)
    if (s->inf.started && s->inf.produced <= offset &&
        (best == nullptr || s->inf.produced > best->inf.produced))
      best = s;
  if (best == nullptr && !file->idle.empty()) best = file->idle.front();
  if (best != nullptr) {
    file->idle.erase(std::find(file->idle.begin(), file->idle.end(), best));
    ra->lru.erase(best->lru);
  }
  return best;
}

void checkIn(PakRandomAccess* ra, PakRandomFile* file, PakRandomStream* stream) {
  std::vector<PakRandomStream*> freed;
  {
    std::lock_guard<std::mutex> lock(ra->mutex);
    if (file->idle.size() >= kIdlePerFile) {
      PakRandomStream* last = file->idle.front();
      file->idle.erase(file->idle.begin());
      ra->lru.erase(last->lru);
      ra->charged -= kStreamBytes;
      freed.push_back(last);
    }
    stream->owner = file;
    file->idle.push_back(stream);
    ra->lru.push_front(PakRandomLru{nullptr, stream});
    stream->lru = ra->lru.begin();
    evictLocked(ra, &freed);
  }
  freeStreams(freed);
}

// Inflates item from its start with the fast decoder, saving its points,
// and drops the output; the decision is made already. Ends early when the
// cache is being closed.
void passSavingPoints(PakRandomAccess* ra, PakRandomItem* item) {
  uint8_t* out = scratch();
  PointTarget target{ra, item};
  PakItemReader reader;
  if (out != nullptr && openItemReaderAt_pak(&reader, ra->fd, item->stored_offset, recordOf(*item)) == 0) {
    hookPoints(&reader.inflater, &target);
    int state;
    do {
      size_t n = 0;
      const uint8_t* piece = nullptr;
      state = readItemView_pak(&reader, out, kScratch, &piece, &n);
      std::lock_guard<std::mutex> lock(ra->mutex);
      if (ra->closing) break;
    } while (state == PAK_ITEM_MORE);
  }
  closeItemReader_pak(&reader);
}

// Starts passSavingPoints on a thread of its own, charged as a check.
void startPassSavingPoints(PakRandomAccess* ra, PakRandomItem* item) {
  {
    std::lock_guard<std::mutex> lock(ra->mutex);
    if (ra->closing) return;
    ra->passes++;
  }
  charge(ra, ptrdiff_t(kCheckBytes));
  auto pass = [ra, item] {
    passSavingPoints(ra, item);
    charge(ra, -ptrdiff_t(kCheckBytes));
    std::lock_guard<std::mutex> lock(ra->mutex);
    ra->passes--;
    ra->passes_done.notify_all();
  };
  try {
    std::thread(pass).detach();
  } catch (const std::system_error&) {
    pass();  // no thread to spare: the points are saved now
  }
}

// The check of a large item the archive holds whole, on ra->threads threads,
// its stored bytes read as the chunks need them. Returns PAK_PARALLEL_UNUSED
// (nothing done: the caller checks in order), PAK_ITEM_DONE with *produced
// and *crc (the CRC-32 of the bytes made, where item has one),
// PAK_ITEM_FAILED or PAK_PARALLEL_SINK.
int checkOnThreads(PakRandomAccess* ra, PakRandomItem* item, const PakDataSink& sink, bool ordered,
                   uint64_t* produced, uint32_t* crc) {
  // The chunks in flight, one per thread and two more, take at most half
  // the budget.
  const size_t in_flight = ra->budget / 2 / kChunkBytes;
  const int threads = int(std::min<size_t>(size_t(ra->threads), in_flight > 2 ? in_flight - 2 : 0));
  // A small item is checked in order, and so is one the archive ends inside:
  // its zeros are the item reader's to judge.
  if (threads < PAK_PARALLEL_MIN_THREADS ||
      !itemSplits_pak(ra->fd, item->stored_offset, recordOf(*item)))
    return PAK_PARALLEL_UNUSED;
  PakRangeCrc ranges;
  PakParallelOptions options;
  options.chunk = std::min(itemChunk_pak(), kCheckChunk);
  options.ordered = sink && ordered;
  options.in_flight = size_t(threads) + 2;
  PakDataSink take = [&](uint64_t offset, const uint8_t* data, size_t len) {
    if (item->has_crc) ranges.add(offset, data, len);
    return sink ? sink(offset, data, len) : 0;
  };
  // Charged as any check is, so that points and streams give way to it.
  const ptrdiff_t charged = ptrdiff_t(options.in_flight * kChunkBytes);
  charge(ra, charged);
  int r = inflateFileOnThreads_pak(ra->fd, item->stored_offset, item->compressed_size,
                                   item->extracted_size, threads, take, options, produced);
  charge(ra, -charged);
  if (r == PAK_ITEM_DONE && item->has_crc) {
    bool whole = false;
    *crc = ranges.total(*produced, &whole);
    if (!whole) *crc = ~item->crc32;  // a gap: no CRC-32 matches
  }
  return r;
}

}  // namespace

PakRandomAccess::~PakRandomAccess() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    closing = true;
    passes_done.wait(lock, [this] { return passes == 0; });
  }
  for (const PakRandomLru& e : lru)
    if (e.stream != nullptr) freeStreams({e.stream});
}

void startRandomAccess_pak(PakRandomAccess* ra, int fd, size_t budget, int threads) {
  ra->fd = fd;
  ra->budget = budget;
  ra->threads = threads > 0 ? threads : defaultThreads_pak();
}

void setRandomItem_pak(const PakRandomAccess* ra, PakRandomItem* item, uint64_t stored_offset,
                       const PakItem& record, bool has_crc, uint32_t crc) {
  item->stored_offset = stored_offset;
  item->has_crc = has_crc;
  item->crc32 = crc;
  item->compressed_size = record.compressed_size;
  item->extracted_size = record.extracted_size;
  uint64_t max_points = std::max<uint64_t>(1, ra->budget / 2 / kPointBytes);
  uint64_t span = (uint64_t(record.extracted_size) + max_points - 1) / max_points;
  item->span = std::max(span, kMinSpan);
}

size_t chargedBytes_pak(PakRandomAccess* ra) {
  std::lock_guard<std::mutex> lock(ra->mutex);
  return ra->charged;
}

std::vector<uint64_t> pointOffsets_pak(PakRandomAccess* ra, const PakRandomItem* item) {
  std::vector<uint64_t> outs;
  std::lock_guard<std::mutex> lock(ra->mutex);
  for (const std::shared_ptr<const PakAccessPoint>& p : item->points) outs.push_back(p->out);
  return outs;
}

int checkItem_pak(PakRandomAccess* ra, PakRandomItem* item, const PakDataSink& sink, bool ordered) {
  PakItemCheck status = item->status.load();
  if (status != PakItemCheck::kNotChecked)
    return status == PakItemCheck::kSound ? 0 : PAK_RANDOM_FAILED;
  std::lock_guard<std::mutex> check(item->check_mutex);
  status = item->status.load();
  if (status != PakItemCheck::kNotChecked)
    return status == PakItemCheck::kSound ? 0 : PAK_RANDOM_FAILED;
  if (item->compressed_size == 0) {
    item->stream_end = 0;
    if (item->has_crc && crc32Zeros_pak(0, item->extracted_size) != item->crc32) {
      item->status = PakItemCheck::kChecksum;
      return PAK_RANDOM_FAILED;
    }
    item->status = PakItemCheck::kSound;
    return 0;
  }
  {
    uint64_t produced = 0;
    uint32_t crc = 0;
    int r = checkOnThreads(ra, item, sink, ordered, &produced, &crc);
    if (r == PAK_ITEM_DONE && item->has_crc &&
        (produced > item->extracted_size ||
         crc32Zeros_pak(crc, item->extracted_size - produced) != item->crc32)) {
      item->status = PakItemCheck::kChecksum;
      return PAK_RANDOM_FAILED;
    }
    if (r == PAK_ITEM_DONE) {
      item->stream_end = produced;
      item->status = PakItemCheck::kSound;
      startPassSavingPoints(ra, item);
      return 0;
    }
    if (r == PAK_ITEM_FAILED) {
      item->status = PakItemCheck::kFailed;
      return PAK_RANDOM_FAILED;
    }
    if (r == PAK_PARALLEL_SINK) return PAK_RANDOM_STOPPED;
  }
  uint8_t* out = scratch();
  if (out == nullptr) return PAK_RANDOM_NO_MEMORY;
  charge(ra, ptrdiff_t(kCheckBytes));
  PointTarget target{ra, item};
  PakItemReader reader;
  int state = PAK_ITEM_FAILED;
  bool no_memory = true, stopped = false;
  uint32_t crc = 0;
  if (openItemReaderAt_pak(&reader, ra->fd, item->stored_offset, recordOf(*item)) == 0) {
    hookPoints(&reader.inflater, &target);
    do {
      size_t n = 0;
      const uint8_t* piece = nullptr;
      state = readItemView_pak(&reader, out, kScratch, &piece, &n);
      if (item->has_crc && n != 0) crc = crc32_pak(crc, piece, n);
      stopped = sink && n != 0 && sink(reader.inflater.produced - n, piece, n) != 0;
    } while (state == PAK_ITEM_MORE && !stopped);
    no_memory = state == PAK_ITEM_FAILED && reader.inflater.no_memory;
  }
  int result = 0;
  if (stopped) {
    result = PAK_RANDOM_STOPPED;
  } else if (state == PAK_ITEM_DONE && item->has_crc &&
             (reader.inflater.produced > item->extracted_size ||
              crc32Zeros_pak(crc, item->extracted_size - reader.inflater.produced) !=
                  item->crc32)) {
    result = PAK_RANDOM_FAILED;
    item->status = PakItemCheck::kChecksum;
    std::lock_guard<std::mutex> lock(ra->mutex);
    dropPointsLocked(ra, item);
  } else if (state == PAK_ITEM_DONE) {
    item->stream_end = reader.inflater.produced;
    item->status = PakItemCheck::kSound;
  } else if (no_memory) {
    result = PAK_RANDOM_NO_MEMORY;
  } else {
    result = PAK_RANDOM_FAILED;
    item->status = PakItemCheck::kFailed;
    std::lock_guard<std::mutex> lock(ra->mutex);
    dropPointsLocked(ra, item);
  }
  closeItemReader_pak(&reader);
  charge(ra, -ptrdiff_t(kCheckBytes));
  return result;
}

void closeRandomFile_pak(PakRandomAccess* ra, PakRandomFile* file) {
  std::vector<PakRandomStream*> freed;
  {
    std::lock_guard<std::mutex> lock(ra->mutex);
    for (PakRandomStream* s : file->idle) {
      ra->lru.erase(s->lru);
      ra->charged -= kStreamBytes;
      freed.push_back(s);
    }
    file->idle.clear();
  }
  freeStreams(freed);
}

int readItemAt_pak(PakRandomAccess* ra, PakRandomFile* file, uint64_t offset, size_t len,
                   uint8_t* out, size_t* got) {
  PakRandomItem* item = file->item;
  *got = 0;
  if (item->status.load() != PakItemCheck::kSound) return PAK_RANDOM_FAILED;
  if (offset >= item->extracted_size) return 0;
  len = size_t(std::min<uint64_t>(len, item->extracted_size - offset));
  uint64_t data_end = std::min<uint64_t>(offset + len, item->stream_end);
  size_t filled = 0;
  if (offset < data_end) {
    std::shared_ptr<const PakAccessPoint> point;
    PakRandomStream* s = checkOut(ra, file, offset, &point);
    if (s == nullptr) s = newStream(ra, item);
    if (s == nullptr) return PAK_RANDOM_NO_MEMORY;
    int result = 0;
    // A stream behind the offset goes on unless a point lies between them.
    bool resume = s->inf.started && s->inf.produced <= offset &&
                  (point == nullptr || s->inf.produced >= point->out);
    if (!resume) result = startStream(s, point.get());
    point.reset();
    uint64_t n = 0;
    if (result == 0 && s->inf.produced < offset) {
      result = advance(ra, s, nullptr, offset - s->inf.produced, &n);
      if (result == 0 && s->inf.produced != offset) result = PAK_RANDOM_FAILED;
    }
    if (result == 0) {
      result = advance(ra, s, out, data_end - offset, &n);
      if (result == 0 && n != data_end - offset) result = PAK_RANDOM_FAILED;
    }
    if (result != 0) {
      dropStream(ra, s);
      return result;
    }
    filled = size_t(n);
    checkIn(ra, file, s);
  }
  memset(out + filled, 0, len - filled);
  *got = len;
  return 0;
}
