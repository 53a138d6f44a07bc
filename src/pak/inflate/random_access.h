// SPDX-License-Identifier: MIT
// File items of an archive read at any offset, as a mount reads them.
//
// Every item is inflated once from its start, in full, before any of its
// bytes are given out (checkItem_pak): the item reader (item_reader.h) does
// that inflation and decides whether the item is sound, with the bound on
// output made from zeros past the archive's end, and access points are saved
// on the way. A large item that the archive holds whole is decided on
// several threads instead (inflate_parallel.h, from its stored bytes read
// with pread as the chunks need them: nothing of the archive is mapped), as
// many as the chunks in flight, one for each and two more, leave room for
// in half the budget, to which they are charged while the check runs; one
// thread then passes through it with the fast decoder in the background to
// save its points, and reads before they are there resume at the nearest one
// saved so far. An item that fails gives an error for every read, so no reader
// ever sees bytes of an item that the extractor would refuse.
//
// Access points, as in zlib's examples/zran.c: at the start of a block the
// inflater's state is only its bit position and the last 32 KiB of output.
// The first block start seen past every span of output is kept, as the fast
// decoder passes it (or zlib, in a part the fast decoder hands over). A read
// far into an item resumes the fast decoder at the nearest point below it
// (resumeInflaterAt_pak), which hands over to zlib there as it does from the
// item's start.
// A read continues a stream of its open file when that stream stands at or
// before the offset and past the nearest point, so sequential reads inflate
// each byte once.
//
// Memory. Access points, idle streams and the checks under way share one
// budget; whenever a new one is charged and the total passes the budget, the
// least recently used are freed (a whole item's points at a time, or one idle
// stream). A stream in use is checked out of the cache and cannot be freed,
// and a point being resumed from is held by its reader, so the total passes
// the budget by at most one stream (or check) and one point per reading
// thread. An item's span is chosen so that all its points take at most
// half the budget.
//
// Every routine may be called from several threads at once, on the same or
// different items and files.
#ifndef PAK_RANDOM_ACCESS_H
#define PAK_RANDOM_ACCESS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "format.h"
#include "sink.h"

constexpr size_t PAK_RANDOM_DEFAULT_BUDGET = size_t(64) << 20;

// What checkItem_pak and readItemAt_pak return besides 0.
enum {
  PAK_RANDOM_FAILED = -1,  // the item does not inflate within its sizes
  PAK_RANDOM_NO_MEMORY = -2,
  PAK_RANDOM_STOPPED = -3,  // the check's sink stopped it
};

struct PakAccessPoint;
struct PakRandomStream;
struct PakRandomItem;

// One element of the cache's recency list: an item's points or an idle stream.
struct PakRandomLru {
  PakRandomItem* item = nullptr;
  PakRandomStream* stream = nullptr;
};

// What the check has found of an item: kChecksum, it inflates to bytes
// whose CRC-32 is not the one expected, fails as kFailed does.
enum class PakItemCheck { kNotChecked, kSound, kFailed, kChecksum };

// One file item and what is known of it.
struct PakRandomItem {
  uint64_t stored_offset = 0;  // where its stored bytes begin in the archive
  uint32_t compressed_size = 0;
  uint32_t extracted_size = 0;
  uint64_t span = 0;  // output between access points
  // The CRC-32 its bytes must have (zeros past the stream's end included),
  // checked by the check, where one is known.
  bool has_crc = false;
  uint32_t crc32 = 0;

  std::mutex check_mutex;  // one check at a time
  std::atomic<PakItemCheck> status{PakItemCheck::kNotChecked};
  uint64_t stream_end = 0;  // set before status becomes kSound: output of the stream

  // Under the cache's mutex: points[k] is the first block boundary at or past
  // (k + 1) * span; the start of the item is the implicit point 0.
  std::vector<std::shared_ptr<const PakAccessPoint>> points;
  size_t points_bytes = 0;
  std::list<PakRandomLru>::iterator lru;  // valid while points_bytes > 0
};

// An open file of an item: its idle streams, kept for the reads that follow.
struct PakRandomFile {
  PakRandomItem* item = nullptr;
  std::vector<PakRandomStream*> idle;  // under the cache's mutex
};

// The archive open at fd and the cache of its items' points and streams.
// Frees what it still holds when destroyed; the items must outlive it.
struct PakRandomAccess {
  int fd = -1;
  size_t budget = PAK_RANDOM_DEFAULT_BUDGET;
  int threads = 1;  // for the check of a large item
  std::mutex mutex;
  size_t charged = 0;           // under mutex
  std::list<PakRandomLru> lru;  // under mutex, least recently used at the back
  // The passes saving points in the background: how many run, and whether
  // they are to stop (the destructor waits for them), under mutex.
  size_t passes = 0;
  bool closing = false;
  std::condition_variable passes_done;
  PakRandomAccess() = default;
  PakRandomAccess(const PakRandomAccess&) = delete;
  PakRandomAccess& operator=(const PakRandomAccess&) = delete;
  ~PakRandomAccess();
};

// Prepares *ra for the archive open at fd, with budget bytes for its cache
// and threads for a large item's check (0: one per CPU).
void startRandomAccess_pak(PakRandomAccess* ra, int fd, size_t budget, int threads = 0);

// Prepares item for record, whose stored bytes begin at stored_offset
// (itemOffset_pak); with has_crc, the check also compares the CRC-32 of
// the item's bytes with crc.
void setRandomItem_pak(const PakRandomAccess* ra, PakRandomItem* item, uint64_t stored_offset,
                       const PakItem& record, bool has_crc = false, uint32_t crc = 0);

// Decides once whether item is sound, inflating it in full (and, where it
// has one, comparing the CRC-32 of its bytes in the same pass). Each inflated
// piece of output is passed to sink as it comes, if given (the zero tail past
// the stream's end is not): in order and from one thread at a time where
// ordered is set, else from the check's threads in any order. Returns 0 when
// the item is sound,
// PAK_RANDOM_FAILED, or, with the check tried again on the next call,
// PAK_RANDOM_NO_MEMORY or PAK_RANDOM_STOPPED (the sink returned -1).
int checkItem_pak(PakRandomAccess* ra, PakRandomItem* item, const PakDataSink& sink = nullptr,
                  bool ordered = true);

// Reads len bytes at offset of the checked item of file into out (clipped to
// its size); sets *got. Returns 0, PAK_RANDOM_FAILED (the item failed, is not
// checked, or the archive changed under the reader) or PAK_RANDOM_NO_MEMORY.
int readItemAt_pak(PakRandomAccess* ra, PakRandomFile* file, uint64_t offset, size_t len,
                   uint8_t* out, size_t* got);

// Frees the idle streams of a file being closed; *file may be used again.
void closeRandomFile_pak(PakRandomAccess* ra, PakRandomFile* file);

// The bytes charged to the budget now.
size_t chargedBytes_pak(PakRandomAccess* ra);

// Where in item's output its access points stand now, in order.
std::vector<uint64_t> pointOffsets_pak(PakRandomAccess* ra, const PakRandomItem* item);

#endif  // PAK_RANDOM_ACCESS_H
