// SPDX-License-Identifier: MIT
// The parallel inflater's entry points (inflate_parallel.h): one item posted
// to a scheduler, on the calling thread and the scheduler's helpers. The
// parts are in parallel/: the chunk (chunk.h), the chunk decoder, the block
// finder, marker resolution and the scheduler.
#include "inflate_parallel.h"

#include <algorithm>
#include <atomic>

#include "format.h"
#include "parallel/scheduler.h"
#include "platform.h"
#include "threads.h"

namespace {
// Atomic because a setter and running readers may be on different threads; relaxed order is
// enough, as the value guards no other memory. inflateItemParallel_pak reads it once per item, so
// a change takes effect from the next item on.
std::atomic<size_t> item_chunk{PAK_PARALLEL_CHUNK};
}  // namespace

void setItemChunk_pak(size_t bytes) {
  item_chunk.store(bytes == 0 ? PAK_PARALLEL_CHUNK : bytes, std::memory_order_relaxed);
}
size_t itemChunk_pak() { return item_chunk.load(std::memory_order_relaxed); }

// Runs job, whose stored bytes and sink are set, on scheduler (nullptr: the
// calling thread alone).
int runJob_pak(PakInflateJob* job, PakInflateScheduler* scheduler, uint64_t* produced) {
  *produced = 0;
  // Lives to the end of the function, so the pointer taken below stays good for the whole run.
  PakInflateScheduler alone;
  if (scheduler == nullptr) scheduler = &alone;
  // A chunk size of 0 would divide by zero in the next step.
  job->chunk = std::max<size_t>(job->options->chunk, 1);
  // Rounds up, so the last chunk may be short: with 256 KiB chunks, 1 MiB and one byte make 5
  // chunks, the last of one byte.
  job->count = size_t((job->in_len + job->chunk - 1) / job->chunk);
  // An empty input rounds to 0 chunks; with one, chunks and state are never empty.
  if (job->count == 0) job->count = 1;
  // Both vectors get their full size before the job is posted, since helpers may work on it from
  // then on and a later resize could move the elements under them.
  job->chunks.resize(job->count);
  job->state.assign(job->count, PakChunkState::kWaiting);
  const int result = scheduler->runItem(job);
  // After a failure or a stopped sink *produced stays 0, even if bytes have already reached the
  // sink.
  if (result == PAK_ITEM_DONE) *produced = job->produced;
  return result;
}

int inflateParallel_pak(const uint8_t* in, uint64_t in_len, uint64_t out_cap,
                        PakInflateScheduler* scheduler, const PakDataSink& sink,
                        const PakParallelOptions& options, uint64_t* produced) {
  // The job and the sink and options it points to need only outlive this call: runItem returns
  // once the job is finished and taken back.
  PakInflateJob job;
  job.in = in;
  job.in_len = in_len;
  job.out_cap = out_cap;
  job.sink = &sink;
  job.options = &options;
  return runJob_pak(&job, scheduler, produced);
}

int inflateFileParallel_pak(int fd, uint64_t offset, uint64_t in_len, uint64_t out_cap,
                            PakInflateScheduler* scheduler, const PakDataSink& sink,
                            const PakParallelOptions& options, uint64_t* produced) {
  PakInflateJob job;
  job.fd = fd;
  job.at = offset;
  job.in_len = in_len;
  job.out_cap = out_cap;
  job.sink = &sink;
  job.options = &options;
  return runJob_pak(&job, scheduler, produced);
}

int inflateFileOnThreads_pak(int fd, uint64_t offset, uint64_t in_len, uint64_t out_cap,
                             int threads, const PakDataSink& sink,
                             const PakParallelOptions& options, uint64_t* produced) {
  PakInflateScheduler scheduler;
  PakThreads helpers;
  // The calling thread works too, so 4 threads start 3 helpers; at 1 or less none start, which
  // also keeps a negative count out of the cast.
  if (threads > 1) helpers.start(size_t(threads - 1), 0, [&](size_t) { scheduler.help(); });
  int r = inflateFileParallel_pak(fd, offset, in_len, out_cap, &scheduler, sink, options, produced);
  // Must come before join: help() returns only after close(), so joining first would wait forever.
  scheduler.close();
  helpers.join();
  return r;
}

int inflateOnThreads_pak(const uint8_t* in, uint64_t in_len, uint64_t out_cap, int threads,
                         const PakDataSink& sink, const PakParallelOptions& options,
                         uint64_t* produced) {
  PakInflateScheduler scheduler;
  PakThreads helpers;
  if (threads > 1) helpers.start(size_t(threads - 1), 0, [&](size_t) { scheduler.help(); });
  int r = inflateParallel_pak(in, in_len, out_cap, &scheduler, sink, options, produced);
  scheduler.close();
  helpers.join();
  return r;
}

bool itemSplits_pak(int fd, uint64_t offset, const PakItem& item) {
  if (item.compressed_size < PAK_PARALLEL_MIN_STORED) return false;
  PakFileInfo info;
  // A file that ends early must not be split: the in-order reader puts zeros in place of missing
  // bytes, while a run here ends the stream there.
  return statFd_pak(fd, &info) == 0 && info.kind == PAK_KIND_FILE &&
         info.size >= offset + item.compressed_size;
}

int inflateItemParallel_pak(int fd, uint64_t offset, const PakItem& item,
                            PakInflateScheduler* scheduler, const PakDataSink& sink, bool ordered,
                            uint64_t* produced, PakChunkMap* record, const PakChunkMap* known) {
  *produced = 0;
  // Decided before the sink is touched, so the caller can still read the item in order from its
  // start.
  if (scheduler == nullptr || !itemSplits_pak(fd, offset, item)) return PAK_PARALLEL_UNUSED;
  PakParallelOptions options;
  options.chunk = itemChunk_pak();
  options.ordered = ordered;
  options.record = record;
  options.known = known;
  return inflateFileParallel_pak(fd, offset, item.compressed_size, item.extracted_size, scheduler,
                                 sink, options, produced);
}

int inflateItemOnThreads_pak(int fd, uint64_t offset, const PakItem& item, int threads,
                             const PakDataSink& sink, bool ordered, uint64_t* produced,
                             PakChunkMap* record, const PakChunkMap* known) {
  *produced = 0;
  // This also makes threads - 1 at least 2, so the start below needs no guard.
  if (threads < PAK_PARALLEL_MIN_THREADS || item.compressed_size < PAK_PARALLEL_MIN_STORED)
    return PAK_PARALLEL_UNUSED;
  PakInflateScheduler scheduler;
  PakThreads helpers;
  helpers.start(size_t(threads - 1), 0, [&](size_t) { scheduler.help(); });
  // Where no helper came up, the item is left to the in-order path; close and join still run on
  // either outcome.
  int r = helpers.running() == 0 ? int(PAK_PARALLEL_UNUSED)
                                 : inflateItemParallel_pak(fd, offset, item, &scheduler, sink,
                                                           ordered, produced, record, known);
  scheduler.close();
  helpers.join();
  return r;
}
