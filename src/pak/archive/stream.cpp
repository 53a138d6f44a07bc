// SPDX-License-Identifier: MIT
// Reading an archive front to back into a bounded ring, for items that take
// their bytes in index order; and spilling one whose items do not.
#include "stream.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform.h"
#include "threads.h"

namespace {

constexpr size_t kRing = PAK_STREAM_RING;
// The most one read of the pipe asks for: a pipe grown to a MiB or more
// hands over what it holds in one read.
constexpr size_t kReadPiece = size_t(1) << 20;
constexpr uint64_t kNone = UINT64_MAX;
// The least of the first item's bytes that is moved out of the ring whole.
constexpr uint64_t kMoveLeast = kRing / 8;

}  // namespace

struct PakStream {
  int fd = -1;
  PakWaker* wake = nullptr;  // ends a read waiting on the pipe
  std::unique_ptr<uint8_t[]> ring;
  std::mutex lock;
  std::condition_variable data;  // readers wait for bytes
  int data_waiters = 0;
  std::condition_variable space;  // the reading thread waits for room
  uint64_t base = 0;              // the ring holds the archive's bytes [base, filled)
  uint64_t filled = 0;
  bool ended = false;
  bool closing = false;
  std::vector<uint64_t> need;  // the next offset each item reads; kNone when done
  std::vector<uint64_t> end;   // where each item's stored bytes end
  size_t first = 0;            // the first item that still needs bytes
  // A large first item holds back every byte behind it while one thread
  // inflates it: once all of the rest of it has arrived, it is moved out of
  // the ring into a buffer of its own, so that the ring fills on behind it
  // for the other threads. One item at a time is held so.
  std::unique_ptr<uint8_t[]> moved;
  size_t moved_item = SIZE_MAX;
  uint64_t moved_from = 0;  // it holds the archive's bytes from there to its end
  uint64_t moved_total = 0;
  PakThreads reader;  // the one thread that reads the archive into the ring
};

namespace {

// Bytes before the first item that still needs any may go.
void moveBase(PakStream* s) {
  while (s->first < s->need.size() && s->need[s->first] == kNone) s->first++;
  uint64_t keep = s->first < s->need.size() ? s->need[s->first] : s->filled;
  if (keep > s->filled) keep = s->filled;
  if (keep > s->base) {
    s->base = keep;
    s->space.notify_one();
  }
}

// Reads what the pipe has, or returns -1 once the stream is closing.
long long readOrWake(PakStream* s, uint8_t* data, size_t len) {
  return readOrWake_pak(s->fd, s->wake, data, len);
}

void readAhead(PakStream* s) {
  std::unique_lock<std::mutex> guard(s->lock);
  while (!s->closing) {
    size_t used = size_t(s->filled - s->base);
    if (used == kRing) {
      s->space.wait(guard);
      continue;
    }
    size_t at = size_t(s->filled % kRing);
    size_t len = kRing - used;
    if (len > kRing - at) len = kRing - at;
    if (len > kReadPiece) len = kReadPiece;
    guard.unlock();
    long long n = readOrWake(s, s->ring.get() + at, len);
    guard.lock();
    if (n <= 0) {
      s->ended = true;  // a read error ends the archive there, as a short file does
      break;
    }
    s->filled += uint64_t(n);
    moveBase(s);
    if (s->data_waiters > 0) s->data.notify_all();
  }
  s->ended = true;
  s->data.notify_all();
}

}  // namespace

bool seekable_pak(int fd) { return seekableFd_pak(fd); }

bool rangesStream_pak(const std::vector<PakRange>& items) {
  uint64_t end = 0;
  for (const PakRange& r : items) {
    if (r.size == 0) continue;
    if (r.offset < end) return false;
    end = r.offset + r.size;
  }
  return true;
}

PakStream* openStream_pak(int fd, uint64_t at, const std::vector<PakRange>& items) {
  PakStream* s = new (std::nothrow) PakStream;
  if (s == nullptr) return nullptr;
  s->fd = fd;
  s->base = s->filled = at;
  // A larger pipe lets the writer run ahead while the reading thread waits
  // for room in the ring, and takes fewer reads; where the system refuses,
  // the pipe stays as it is.
  growPipe_pak(fd, kRing);
  s->ring.reset(new (std::nothrow) uint8_t[kRing]);
  s->wake = openWaker_pak();
  try {
    s->need.resize(items.size());
    s->end.resize(items.size());
  } catch (const std::bad_alloc&) {
    s->ring.reset();
  }
  if (!s->ring || s->wake == nullptr) {
    closeWaker_pak(s->wake);
    delete s;
    return nullptr;
  }
  for (size_t i = 0; i < items.size(); i++) {
    s->need[i] = items[i].size == 0 ? kNone : items[i].offset;
    s->end[i] = items[i].offset + items[i].size;
  }
  if (s->reader.start(1, 0, [s](size_t) { readAhead(s); }) != 1) {
    closeWaker_pak(s->wake);
    delete s;
    return nullptr;
  }
  return s;
}

namespace {

// Moves the rest of the first item, from offset on, out of the ring where
// it has all arrived and is large; under the lock. Returns whether it did.
// The bytes stay put while it copies them: the ring's base cannot pass the
// item's offset.
bool moveFirstOut(PakStream* s, size_t item, uint64_t offset,
                  std::unique_lock<std::mutex>* guard) {
  if (item != s->first || s->moved_item != SIZE_MAX || s->end[item] > s->filled ||
      offset < s->base || s->end[item] - offset < kMoveLeast)
    return false;
  const size_t n = size_t(s->end[item] - offset);
  std::unique_ptr<uint8_t[]> held(new (std::nothrow) uint8_t[n]);
  if (!held) return false;  // it is read from the ring, as any other
  guard->unlock();
  const size_t at = size_t(offset % kRing);
  const size_t first_part = n < kRing - at ? n : kRing - at;
  memcpy(held.get(), s->ring.get() + at, first_part);
  memcpy(held.get() + first_part, s->ring.get(), n - first_part);
  guard->lock();
  s->moved = std::move(held);
  s->moved_item = item;
  s->moved_from = offset;
  s->moved_total += n;
  s->need[item] = kNone;
  moveBase(s);
  return true;
}

// Reads item's bytes from its own buffer, once moved out of the ring.
size_t readMoved(PakStream* s, uint64_t offset, uint8_t* data, size_t len,
                 std::unique_lock<std::mutex>* guard) {
  const uint64_t to = s->end[s->moved_item];
  if (offset < s->moved_from || offset >= to) return 0;
  size_t n = size_t(to - offset);
  if (n > len) n = len;
  const uint8_t* from = s->moved.get() + (offset - s->moved_from);
  // Only this item's thread reads the buffer, and it goes when the item is
  // finished.
  guard->unlock();
  memcpy(data, from, n);
  return n;
}

}  // namespace

size_t readStream_pak(PakStream* s, size_t item, uint64_t offset, uint8_t* data, size_t len) {
  std::unique_lock<std::mutex> guard(s->lock);
  if (item == s->moved_item) return readMoved(s, offset, data, len, &guard);
  if (item >= s->need.size() || s->need[item] == kNone) return 0;
  s->need[item] = offset;
  if (item == s->first) moveBase(s);
  if (moveFirstOut(s, item, offset, &guard)) return readMoved(s, offset, data, len, &guard);
  while (s->filled <= offset && !s->ended) {
    s->data_waiters++;
    s->data.wait(guard);
    s->data_waiters--;
  }
  // Bytes before base are gone; only an item out of order could ask for them.
  if (offset < s->base || offset >= s->filled) return 0;
  size_t n = size_t(s->filled - offset);
  if (n > len) n = len;
  size_t at = size_t(offset % kRing);
  size_t first_part = n < kRing - at ? n : kRing - at;
  // The bytes stay put while this item still needs them (base cannot pass
  // its offset), so they are copied without holding the lock.
  guard.unlock();
  memcpy(data, s->ring.get() + at, first_part);
  memcpy(data + first_part, s->ring.get(), n - first_part);
  guard.lock();
  s->need[item] = offset + n;
  if (item == s->first) moveBase(s);
  return n;
}

void finishStreamItem_pak(PakStream* s, size_t item) {
  std::lock_guard<std::mutex> guard(s->lock);
  if (item < s->need.size()) s->need[item] = kNone;
  if (item == s->moved_item) {
    s->moved.reset();
    s->moved_item = SIZE_MAX;
  }
  moveBase(s);
}

uint64_t streamMoved_pak(PakStream* s) {
  std::lock_guard<std::mutex> guard(s->lock);
  return s->moved_total;
}

void closeStream_pak(PakStream* s) {
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->closing = true;
  }
  s->space.notify_all();
  wake_pak(s->wake);
  s->reader.join();
  closeWaker_pak(s->wake);
  delete s;
}

int spillStream_pak(int fd, uint64_t at, const char* dir,
                    const std::function<void(uint64_t)>& read_so_far) {
  int out = openScratch_pak(dir);
  if (out < 0) return -1;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kReadPiece]);
  if (!buf) {
    closeFd_pak(out);
    errno = ENOMEM;
    return -1;
  }
  uint64_t offset = at;
  for (;;) {
    long long n = readFd_pak(fd, buf.get(), kReadPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a read error: the archive ends there
    if (pwriteFully_pak(out, buf.get(), size_t(n), offset) != size_t(n)) {
      int e = errno;
      closeFd_pak(out);
      errno = e;
      return -1;
    }
    offset += uint64_t(n);
    if (read_so_far) read_so_far(offset - at);
  }
  return out;
}
