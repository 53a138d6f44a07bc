// The data of a mounted archive's file items, read at any offset.
//
// Every item is inflated once from its start, in full, before any of its
// bytes are given out (checkItem): that decides whether it is sound, with
// exactly the item reader's rule (item_reader.h), and saves access points on
// the way. An item that fails gives an error for every read, so no reader
// ever sees part of an item that the extractor would refuse.
//
// Access points, as in zlib's examples/zran.c: at the first block boundary
// past every span of output the inflater's state is only its bit position
// and the last 32 KiB of output, which inflatePrime and inflateSetDictionary
// restore. A read far into an item inflates from the nearest point below it.
// A read continues a stream of its open file when that stream stands at or
// before the offset and past the nearest point, so sequential reads inflate
// each byte once.
//
// Memory. Access points and idle streams share one budget; whenever a new one
// is charged and the total passes the budget, the least recently used are
// freed (a whole item's points at a time, or one idle stream). A stream in use
// is checked out of the cache and cannot be freed, and a point being resumed
// from is held by its reader, so the total passes the budget by at most one
// stream and one point per reading thread. An item's span is chosen so that
// all its points take at most a quarter of the budget.
#ifndef PAK_CLI_MOUNT_DATA_H
#define PAK_CLI_MOUNT_DATA_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "pak.h"

constexpr size_t kMountDefaultBudget = size_t(64) << 20;

struct MountAccessPoint;
struct MountStream;
struct MountItem;

// One element of the cache's recency list: an item's points or an idle stream.
struct MountLruEntry {
  MountItem* item = nullptr;
  MountStream* stream = nullptr;
};

// What checkItem and readItem return besides 0.
enum {
  MOUNT_FAILED = -1,  // the item does not inflate within its sizes
  MOUNT_NO_MEMORY = -2,
};

// One file item and what is known of it.
struct MountItem {
  uint64_t stored_offset = 0;  // where its stored bytes begin in the archive
  uint32_t compressed_size = 0;
  uint32_t extracted_size = 0;
  uint64_t span = 0;  // output between access points

  std::mutex check_mutex;      // one check at a time
  std::atomic<int> status{0};  // 0 not checked, 1 sound, MOUNT_FAILED
  uint64_t stream_end = 0;     // set before status becomes 1: output of the stream

  // Under the cache's mutex: points[k] is the first block boundary at or past
  // (k + 1) * span; the start of the item is the implicit point 0.
  std::vector<std::shared_ptr<const MountAccessPoint>> points;
  size_t points_bytes = 0;
  std::list<MountLruEntry>::iterator lru;  // valid while points_bytes > 0
};

// The idle streams of one open file.
struct MountOpenFile {
  MountItem* item = nullptr;
  std::vector<MountStream*> idle;  // under the cache's mutex
};

class MountData {
 public:
  MountData(int fd, size_t budget) : fd_(fd), budget_(budget) {}
  ~MountData();
  MountData(const MountData&) = delete;
  MountData& operator=(const MountData&) = delete;

  // Prepares item for the stored bytes at offset.
  void setItem(MountItem* item, uint64_t stored_offset, const PakItem& record) const;
  size_t budget() const { return budget_; }

  // Decides once whether item is sound, inflating it in full. Each inflated
  // piece of output (and the zero tail) is passed to sink as it comes, if
  // given. Returns 0 when the item is sound, MOUNT_FAILED or MOUNT_NO_MEMORY
  // (the check is tried again on the next call).
  using Sink = std::function<void(uint64_t offset, const uint8_t* data, size_t len)>;
  int checkItem(MountItem* item, const Sink& sink = nullptr);

  // Reads len bytes at offset of the checked item of file into out (clipped to
  // its size); sets *got. Returns 0, MOUNT_FAILED (the item failed, or the
  // archive changed under the mount) or MOUNT_NO_MEMORY.
  int readItem(MountOpenFile* file, uint64_t offset, size_t len, uint8_t* out, size_t* got);

  // Frees the idle streams of a file being closed.
  void closeFile(MountOpenFile* file);

  size_t charged() const;  // bytes charged to the budget now

 private:
  MountStream* newStream(MountItem* item);
  MountStream* checkOut(MountOpenFile* file, uint64_t offset,
                        std::shared_ptr<const MountAccessPoint>* point);
  void checkIn(MountOpenFile* file, MountStream* stream);
  void dropStream(MountStream* stream);
  int startStream(MountStream* stream, const MountAccessPoint* point);
  int refill(MountStream* stream);
  int advance(MountStream* stream, uint8_t* out, uint64_t want, uint64_t* got, const Sink* sink);
  void savePointIfDue(MountStream* stream);
  void dropPointsLocked(MountItem* item);
  void evictLocked(std::vector<MountStream*>* freed);
  static void freeStreams(const std::vector<MountStream*>& freed);

  int fd_;
  size_t budget_;
  mutable std::mutex mutex_;
  size_t charged_ = 0;
  std::list<MountLruEntry> lru_;  // least recently used at the back
};

#endif  // PAK_CLI_MOUNT_DATA_H
