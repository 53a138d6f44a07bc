// SPDX-License-Identifier: MIT
// One item being inflated by the parallel inflater's threads
// (inflate_parallel.h): its chunks and how far they have come.
#ifndef PAK_INFLATE_PARALLEL_SCHEDULER_H
#define PAK_INFLATE_PARALLEL_SCHEDULER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chunk.h"
#include "inflate_parallel.h"
#include "item_reader.h"

// Where each chunk of an item stands.
enum class PakChunkState : char {
  kWaiting,
  kDecoding,
  kDecoded,
  kAccepted,
  kResolved,  // ordered: resolved and waiting for its turn to be written
};

struct PakInflateJob {
  // The stored bytes: all held at in, or, where in is nullptr, read from
  // the archive fd at offset at as each chunk needs them.
  const uint8_t* in = nullptr;
  int fd = -1;
  uint64_t at = 0;
  uint64_t in_len = 0;
  uint64_t out_cap = 0;
  const PakDataSink* sink = nullptr;
  const PakParallelOptions* options = nullptr;
  size_t chunk = 0;
  size_t count = 0;
  std::vector<std::unique_ptr<PakChunk>> chunks;
  size_t held = 0;  // chunks started and not yet written
  std::vector<PakChunkState> state;
  size_t next = 0;   // the next chunk to decode
  size_t front = 0;  // the next chunk to accept
  bool front_busy = false;
  size_t write_front = 0;  // ordered: the next chunk to write
  bool writing = false;    // ordered: a thread is writing chunks in order
  int busy = 0;
  bool finished = false;
  int result = PAK_ITEM_FAILED;
  uint64_t produced = 0;        // output accepted so far (by the accepting thread)
  uint64_t accepted = 0;        // the same, under the scheduler's lock
  uint64_t end_key = 0;         // where the accepted output ends
  std::vector<uint8_t> window;  // its last 32 KiB (fewer at the start)

  uint64_t stopOf(size_t k) const {
    return k + 1 < count ? uint64_t(k + 1) * chunk * 8 : UINT64_MAX;
  }
};

// Runs job, whose stored bytes, sink and options are set, on scheduler
// (nullptr: the calling thread alone); as inflateParallel_pak returns.
int runJob_pak(PakInflateJob* job, PakInflateScheduler* scheduler, uint64_t* produced);

#endif  // PAK_INFLATE_PARALLEL_SCHEDULER_H
