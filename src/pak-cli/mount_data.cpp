// Items of a mounted archive read at any offset: the check, access points,
// streams and their budget.
//
// Format notes, for the check. zlib's output does not depend on how its input
// and room are cut into pieces, so inflating in pieces with Z_BLOCK reaches
// the decision of one call over the whole item, provided a piece stops the
// check only when no further input or room could change the outcome:
// - Z_STREAM_END: sound (an exact fit of extracted_size included);
// - a data error: refused, as one call would be;
// - no progress (Z_BUF_ERROR) while not at a block boundary: all the declared
//   input is in, or the room of extracted_size is used up, so nothing more can
//   come. At a block boundary Z_BLOCK may report no progress although a whole
//   block was decoded from bits already held, so that is not a decision.
// Declared input past the archive's end, or that cannot be read, is zeros.
#include "mount_data.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "stream.h"

struct MountAccessPoint {
  uint64_t out = 0;  // offset in the item's data
  uint64_t in = 0;   // stored bytes consumed
  int bits = 0;      // bits of the byte before in that are still to come
  size_t window_len = 0;
  std::unique_ptr<uint8_t[]> window;  // the output just before out, up to 32 KiB
};

struct MountStream {
  z_stream zs{};
  bool started = false;  // inflateInit2 has run
  MountItem* item = nullptr;
  uint64_t out_pos = 0;  // offset in the item of the next byte out
  uint64_t fed = 0;      // stored bytes handed to zlib so far
  bool ended = false;
  std::unique_ptr<uint8_t[]> in;
  MountOpenFile* owner = nullptr;
  std::list<MountLruEntry>::iterator lru;  // valid while idle
};

namespace {

constexpr size_t kInSize = size_t(64) << 10;
constexpr size_t kWindow = size_t(32) << 10;
constexpr size_t kScratch = size_t(128) << 10;
constexpr uint64_t kMinSpan = uint64_t(1) << 20;
// What one stream costs: its input buffer, zlib's state and window.
constexpr size_t kStreamBytes = kInSize + kWindow + (size_t(8) << 10) + sizeof(MountStream);
constexpr size_t kPointBytes = kWindow + sizeof(MountAccessPoint);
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

}  // namespace

MountData::~MountData() {
  for (const MountLruEntry& e : lru_)
    if (e.stream != nullptr) {
      if (e.stream->started) inflateEnd(&e.stream->zs);
      delete e.stream;
    }
}

void MountData::setItem(MountItem* item, uint64_t stored_offset, const PakItem& record) const {
  item->stored_offset = stored_offset;
  item->compressed_size = record.compressed_size;
  item->extracted_size = record.extracted_size;
  uint64_t max_points = std::max<uint64_t>(1, budget_ / 4 / kPointBytes);
  uint64_t span = (uint64_t(record.extracted_size) + max_points - 1) / max_points;
  item->span = std::max(span, kMinSpan);
}

size_t MountData::charged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return charged_;
}

void MountData::freeStreams(const std::vector<MountStream*>& freed) {
  for (MountStream* s : freed) {
    if (s->started) inflateEnd(&s->zs);
    delete s;
  }
}

void MountData::dropPointsLocked(MountItem* item) {
  if (item->points_bytes == 0) return;
  lru_.erase(item->lru);
  charged_ -= item->points_bytes;
  item->points_bytes = 0;
  item->points.clear();
}

void MountData::evictLocked(std::vector<MountStream*>* freed) {
  while (charged_ > budget_ && !lru_.empty()) {
    MountLruEntry e = lru_.back();
    if (e.item != nullptr) {
      dropPointsLocked(e.item);
      continue;
    }
    lru_.pop_back();
    std::vector<MountStream*>& idle = e.stream->owner->idle;
    idle.erase(std::find(idle.begin(), idle.end(), e.stream));
    charged_ -= kStreamBytes;
    freed->push_back(e.stream);
  }
}

MountStream* MountData::newStream(MountItem* item) {
  std::unique_ptr<MountStream> s(new (std::nothrow) MountStream);
  if (!s) return nullptr;
  s->in.reset(new (std::nothrow) uint8_t[kInSize]);
  if (!s->in) return nullptr;
  s->item = item;
  std::vector<MountStream*> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    charged_ += kStreamBytes;
    evictLocked(&freed);
  }
  freeStreams(freed);
  return s.release();
}

void MountData::dropStream(MountStream* stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    charged_ -= kStreamBytes;
  }
  freeStreams({stream});
}

int MountData::startStream(MountStream* s, const MountAccessPoint* point) {
  if (!s->started) {
    s->zs = z_stream{};
    if (inflateInit2(&s->zs, -15) != Z_OK) return MOUNT_NO_MEMORY;
    s->started = true;
  } else if (inflateReset(&s->zs) != Z_OK) {
    return MOUNT_NO_MEMORY;
  }
  s->zs.next_in = s->in.get();
  s->zs.avail_in = 0;
  s->ended = false;
  s->out_pos = 0;
  s->fed = 0;
  if (point == nullptr) return 0;
  s->out_pos = point->out;
  s->fed = point->in;
  if (point->bits != 0) {
    uint8_t byte;
    readStored(fd_, s->item->stored_offset + point->in - 1, &byte, 1);
    if (inflatePrime(&s->zs, point->bits, byte >> (8 - point->bits)) != Z_OK) return MOUNT_FAILED;
  }
  if (point->window_len != 0 &&
      inflateSetDictionary(&s->zs, point->window.get(), uInt(point->window_len)) != Z_OK)
    return MOUNT_FAILED;
  return 0;
}

int MountData::refill(MountStream* s) {
  size_t want = size_t(std::min<uint64_t>(kInSize, s->item->compressed_size - s->fed));
  readStored(fd_, s->item->stored_offset + s->fed, s->in.get(), want);
  s->zs.next_in = s->in.get();
  s->zs.avail_in = uInt(want);
  s->fed += want;
  return 0;
}

void MountData::savePointIfDue(MountStream* s) {
  MountItem* item = s->item;
  size_t k;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    k = item->points.size();
    uint64_t due = k == 0 ? item->span : item->points.back()->out + item->span;
    if (s->out_pos < due) return;
  }
  std::unique_ptr<MountAccessPoint> p(new (std::nothrow) MountAccessPoint);
  if (!p) return;
  p->window.reset(new (std::nothrow) uint8_t[kWindow]);
  if (!p->window) return;
  uInt len = 0;
  if (inflateGetDictionary(&s->zs, p->window.get(), &len) != Z_OK) return;
  p->window_len = len;
  p->out = s->out_pos;
  p->in = s->fed - s->zs.avail_in;
  p->bits = s->zs.data_type & 7;

  std::vector<MountStream*> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another stream may have saved it meanwhile.
    if (item->points.size() != k) return;
    if (item->points_bytes == 0) {
      lru_.push_front(MountLruEntry{item, nullptr});
      item->lru = lru_.begin();
    } else {
      lru_.splice(lru_.begin(), lru_, item->lru);
    }
    item->points.push_back(std::move(p));
    item->points_bytes += kPointBytes;
    charged_ += kPointBytes;
    evictLocked(&freed);
  }
  freeStreams(freed);
}

// Inflates up to want bytes into out (or, when out is null, into scratch,
// where they are only passed to sink). Stops early only at the stream's end.
int MountData::advance(MountStream* s, uint8_t* out, uint64_t want, uint64_t* got,
                       const Sink* sink) {
  MountItem* item = s->item;
  uint8_t* spare = out == nullptr ? scratch() : nullptr;
  if (out == nullptr && spare == nullptr) return MOUNT_NO_MEMORY;
  *got = 0;
  z_stream& zs = s->zs;
  while (!s->ended && *got < want) {
    if (zs.avail_in == 0 && s->fed < item->compressed_size) refill(s);
    uint64_t room = std::min<uint64_t>(want - *got, item->extracted_size - s->out_pos);
    room = std::min<uint64_t>(room, out == nullptr ? kScratch : uint64_t(1) << 30);
    uint8_t* dst = out == nullptr ? spare : out + *got;
    zs.next_out = dst;
    zs.avail_out = uInt(room);
    int ret = inflate(&zs, Z_BLOCK);
    size_t made = size_t(room - zs.avail_out);
    if (sink != nullptr && made != 0) (*sink)(s->out_pos, dst, made);
    s->out_pos += made;
    *got += made;
    if (ret == Z_STREAM_END) {
      s->ended = true;
      break;
    }
    if (ret == Z_MEM_ERROR) return MOUNT_NO_MEMORY;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return MOUNT_FAILED;
    bool boundary = (zs.data_type & 128) != 0;
    if (boundary && (zs.data_type & 64) == 0) savePointIfDue(s);
    if (ret == Z_BUF_ERROR && !boundary) return MOUNT_FAILED;
  }
  return 0;
}

int MountData::checkItem(MountItem* item, const Sink& sink) {
  int status = item->status.load();
  if (status != 0) return status == 1 ? 0 : MOUNT_FAILED;
  std::lock_guard<std::mutex> check(item->check_mutex);
  status = item->status.load();
  if (status != 0) return status == 1 ? 0 : MOUNT_FAILED;
  if (item->compressed_size == 0) {
    item->stream_end = 0;
    item->status = 1;
    return 0;
  }
  MountStream* s = newStream(item);
  if (s == nullptr) return MOUNT_NO_MEMORY;
  int result = startStream(s, nullptr);
  uint64_t got = 0;
  if (result == 0) result = advance(s, nullptr, UINT64_MAX, &got, sink ? &sink : nullptr);
  if (result == 0 && !s->ended) result = MOUNT_FAILED;
  if (result == 0) {
    item->stream_end = s->out_pos;
    item->status = 1;
  } else if (result == MOUNT_FAILED) {
    item->status = MOUNT_FAILED;
    std::lock_guard<std::mutex> lock(mutex_);
    dropPointsLocked(item);
  }
  dropStream(s);
  return result;
}

MountStream* MountData::checkOut(MountOpenFile* file, uint64_t offset,
                                 std::shared_ptr<const MountAccessPoint>* point) {
  MountItem* item = file->item;
  std::lock_guard<std::mutex> lock(mutex_);
  point->reset();
  if (item->points_bytes != 0) {
    lru_.splice(lru_.begin(), lru_, item->lru);
    auto it = std::upper_bound(item->points.begin(), item->points.end(), offset,
                               [](uint64_t off, const std::shared_ptr<const MountAccessPoint>& p) {
                                 return off < p->out;
                               });
    if (it != item->points.begin()) *point = *(it - 1);
  }
  MountStream* best = nullptr;
  for (MountStream* s : file->idle)
    if (!s->ended && s->out_pos <= offset && (best == nullptr || s->out_pos > best->out_pos))
      best = s;
  if (best == nullptr && !file->idle.empty()) best = file->idle.front();
  if (best != nullptr) {
    file->idle.erase(std::find(file->idle.begin(), file->idle.end(), best));
    lru_.erase(best->lru);
  }
  return best;
}

void MountData::checkIn(MountOpenFile* file, MountStream* stream) {
  std::vector<MountStream*> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file->idle.size() >= kIdlePerFile) {
      MountStream* last = file->idle.front();
      file->idle.erase(file->idle.begin());
      lru_.erase(last->lru);
      charged_ -= kStreamBytes;
      freed.push_back(last);
    }
    stream->owner = file;
    file->idle.push_back(stream);
    lru_.push_front(MountLruEntry{nullptr, stream});
    stream->lru = lru_.begin();
    evictLocked(&freed);
  }
  freeStreams(freed);
}

void MountData::closeFile(MountOpenFile* file) {
  std::vector<MountStream*> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MountStream* s : file->idle) {
      lru_.erase(s->lru);
      charged_ -= kStreamBytes;
      freed.push_back(s);
    }
    file->idle.clear();
  }
  freeStreams(freed);
}

int MountData::readItem(MountOpenFile* file, uint64_t offset, size_t len, uint8_t* out,
                        size_t* got) {
  MountItem* item = file->item;
  *got = 0;
  if (item->status.load() != 1) return MOUNT_FAILED;
  if (offset >= item->extracted_size) return 0;
  len = size_t(std::min<uint64_t>(len, item->extracted_size - offset));
  uint64_t data_end = std::min<uint64_t>(offset + len, item->stream_end);
  size_t filled = 0;
  if (offset < data_end) {
    std::shared_ptr<const MountAccessPoint> point;
    MountStream* s = checkOut(file, offset, &point);
    if (s == nullptr) s = newStream(item);
    if (s == nullptr) return MOUNT_NO_MEMORY;
    int result = 0;
    // A stream behind the offset goes on unless a point lies between them.
    bool resume = s->started && !s->ended && s->out_pos <= offset &&
                  (point == nullptr || s->out_pos >= point->out);
    if (!resume) result = startStream(s, point.get());
    point.reset();
    uint64_t n = 0;
    if (result == 0 && s->out_pos < offset) {
      result = advance(s, nullptr, offset - s->out_pos, &n, nullptr);
      if (result == 0 && s->out_pos != offset) result = MOUNT_FAILED;
    }
    if (result == 0) {
      result = advance(s, out, data_end - offset, &n, nullptr);
      if (result == 0 && n != data_end - offset) result = MOUNT_FAILED;
    }
    if (result != 0) {
      dropStream(s);
      return result;
    }
    filled = size_t(n);
    checkIn(file, s);
  }
  memset(out + filled, 0, len - filled);
  *got = len;
  return 0;
}
