// SPDX-License-Identifier: MIT
// One item's raw deflate stream inflated on several threads, with the
// decision and the bytes of a single zlib inflate call over all of it.
//
// The stored bytes are cut into chunks. The first chunk is decoded from its
// first bit; every other one from the first place inside it where a block
// seems to begin, while the 32 KiB of output before it are still unknown: a
// back-reference into them is kept as a marker naming the window position,
// and a copy of a marker is a marker. Chunks are then taken in order: a
// chunk counts only when the chunk before it ended exactly where it began
// (the border is confirmed), and its markers are replaced from the window
// the chunk before left. Any doubt (no block start found, a border not
// confirmed, a code, distance, length or size that zlib might judge
// otherwise, the end of the input inside a block) hands the rest of the
// stream, from the last confirmed border on, to zlib in order, which then
// decides. So the result never rests on a guess.
//
// Format notes, the rules on which this decoder and zlib could differ and
// how zlib's rule wins here (each one ends the chunk's speculative decoding
// as a doubt, so zlib decodes that part and decides):
// - a Huffman code that is over-subscribed, or incomplete (zlib admits an
//   incomplete literal/length or distance code only when it has a single
//   code of one bit, and a distance code with no codes at all; a code that
//   is then met unassigned is an error for both);
// - more than 286 literal/length or 30 distance codes, a code length repeat
//   with nothing before it or past the last length, a missing end-of-block
//   code;
// - literal/length codes 286 and 287 and distance codes 30 and 31 of the
//   fixed code;
// - a distance reaching before the start of the stream: checked against the
//   output made so far once it is known;
// - a stored block whose LEN and NLEN disagree, block type 3;
// - the input ending inside a block, and output past the space declared;
// - a code length code with no codes at all, which zlib takes and then
//   fails on (every length reads as 0, so end-of-block has none).
// A stream that passes all of this is inflated by zlib to the same bytes.
// The tables are those of the one-thread decoder (huffman_table.h), built by
// the rule of zlib's own table builder. Within a chunk, once the last 32 KiB
// of output hold no marker, the rest is decoded as bytes by the same rules;
// a distance must then stay within what the chunk holds (its own output, and
// the window it was decoded with where it was given one).
#ifndef PAK_INFLATE_PARALLEL_H
#define PAK_INFLATE_PARALLEL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sink.h"

// Items whose stored size is below this are inflated by one thread: below
// it splitting costs more than it gains.
constexpr uint64_t PAK_PARALLEL_MIN_STORED = uint64_t(4) << 20;

// Threads an item needs for splitting to pay: on two, one chunk decoder
// beside the item's own costs more than it saves (measured on the large
// files corpus: two threads took 1.3 times one thread's time, three 0.84).
constexpr int PAK_PARALLEL_MIN_THREADS = 3;

// Stored bytes per chunk.
constexpr size_t PAK_PARALLEL_CHUNK = size_t(256) << 10;

// The stored bytes per chunk of the items inflateItemParallel_pak splits
// (the engine's, the reader's and the whole-entry read's): PAK_PARALLEL_CHUNK,
// unless a test sets it smaller to give an item many borders (0 sets it back).
void setItemChunk_pak(size_t bytes);
size_t itemChunk_pak();

// Resolved output goes to a PakDataSink (sink.h), called from any thread,
// each range once; with ordered set, in order of offset and from one thread
// at a time. A sink that stops ends the inflation with PAK_PARALLEL_SINK.

enum { PAK_PARALLEL_SINK = -2 };

// Where the chunks of a stream begin and the 32 KiB of output before each,
// as one run over the stream found them, for a later run over the same
// bytes: with them, each of those chunks is decoded from its start as
// bytes, with no search and no markers. The chunks 0 to keys.size() - 1 in
// order, at most PAK_CHUNK_MAP_MOST of them (16 MiB of windows); those past
// are found again.
struct PakChunkMap {
  size_t chunk = 0;                           // the chunk size of the run that made it
  std::vector<uint64_t> keys;                 // where chunk k begins
  std::vector<std::vector<uint8_t>> windows;  // the output before it (at most 32 KiB)
};
constexpr size_t PAK_CHUNK_MAP_MOST = 512;

struct PakParallelOptions {
  size_t chunk = PAK_PARALLEL_CHUNK;  // stored bytes per chunk (at least 1)
  bool ordered = false;               // the sink takes its ranges in order
  // Chunks decoded ahead of the first one not yet accepted; 0: two per
  // thread and two more. The scheduler holds no more than that of all its items.
  size_t in_flight = 0;
  // When set, filled with the chunks this run accepts (record), or used for
  // those it holds (known; chunk sizes must agree).
  PakChunkMap* record = nullptr;
  const PakChunkMap* known = nullptr;
};

// What the parallel inflater's runs in this process have accepted, for
// the benchmarks: the output, the part of it decoded as 16-bit symbols
// (chunks decoded ahead, before their window was known), and the chunks
// decoded again from a border the chunk before confirmed.
struct PakParallelCounts {
  std::atomic<uint64_t> output{0};
  std::atomic<uint64_t> wide{0};
  std::atomic<uint64_t> chunks{0};
  std::atomic<uint64_t> redecoded{0};
};
PakParallelCounts& parallelCounts_pak();

struct PakChunk;       // parallel/chunk.h
struct PakInflateJob;  // parallel/scheduler.h

// The scheduler: threads that inflate chunks of the items handed to them.
// Items are posted by the threads that inflate them (inflateParallel_pak);
// other threads lend a hand with help(). Its parts are in parallel/.
class PakInflateScheduler {
 public:
  PakInflateScheduler();
  ~PakInflateScheduler();
  PakInflateScheduler(const PakInflateScheduler&) = delete;
  PakInflateScheduler& operator=(const PakInflateScheduler&) = delete;
  // Runs chunks of posted items until close() was called and no item is
  // posted any more.
  void help();
  // No further items will be posted once the running ones are done.
  void close();
  // How many threads are known to help (sizes the chunks in flight).
  size_t helpers() const;

 private:
  friend int runJob_pak(PakInflateJob* job, PakInflateScheduler* scheduler, uint64_t* produced);
  // Posts job, runs its tasks (and others') until it is finished, and takes
  // it back; returns its result.
  int runItem(PakInflateJob* job);
  bool runOne(std::unique_lock<std::mutex>* lock, PakInflateJob* only);
  void recycle(std::unique_ptr<PakChunk> chunk);  // under the lock: kept as a spare
  std::unique_ptr<PakChunk> takeSpare();          // under the lock
  void settle(PakChunk* chunk, size_t was);       // under the lock
  // Taking the lock again, waking the threads that wait for a change
  // (under it), and waiting for one (under it; it is let go meanwhile).
  void relock(std::unique_lock<std::mutex>* lock);
  void wake();
  void idle(std::unique_lock<std::mutex>* lock);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PakInflateJob*> jobs_;
  std::vector<PakChunk*> spare_;  // done with, their buffers kept for the next
  size_t helpers_ = 0;
  size_t in_flight_ = 0;  // chunks started and not yet written, of all items
  size_t reserved_ = 0;   // bytes the chunks' buffers reserve, held and spare
  bool closed_ = false;
  std::atomic<uint64_t> events_{0};  // changes made, each woken
  size_t cpus_ = 1;                  // the processors online
};

// Inflates in (in_len stored bytes, the item's whole compressed_size, all
// held) into at most out_cap bytes, through sink, on the calling thread and
// the scheduler's helpers (scheduler nullptr: the calling thread alone). Returns
// PAK_ITEM_DONE with *produced set to the bytes made, PAK_ITEM_FAILED, or
// PAK_PARALLEL_SINK; what it returns and what reaches the sink before
// PAK_ITEM_DONE are those of one zlib inflate call over in with out_cap
// bytes of space. Bytes may reach the sink before a failure is found.
int inflateParallel_pak(const uint8_t* in, uint64_t in_len, uint64_t out_cap,
                        PakInflateScheduler* scheduler, const PakDataSink& sink,
                        const PakParallelOptions& options, uint64_t* produced);

// The same on threads threads of its own (the caller's among them).
int inflateOnThreads_pak(const uint8_t* in, uint64_t in_len, uint64_t out_cap, int threads,
                         const PakDataSink& sink, const PakParallelOptions& options,
                         uint64_t* produced);

// The same with the in_len stored bytes read from the file fd at offset as
// the chunks need them (a file that ends sooner ends the stream there).
int inflateFileParallel_pak(int fd, uint64_t offset, uint64_t in_len, uint64_t out_cap,
                            PakInflateScheduler* scheduler, const PakDataSink& sink,
                            const PakParallelOptions& options, uint64_t* produced);
int inflateFileOnThreads_pak(int fd, uint64_t offset, uint64_t in_len, uint64_t out_cap,
                             int threads, const PakDataSink& sink,
                             const PakParallelOptions& options, uint64_t* produced);

// An item of the archive open at fd whose stored bytes begin at offset,
// inflated as above when it pays: its stored size is at least
// PAK_PARALLEL_MIN_STORED, the archive holds all of them, and there is a
// scheduler (whose helpers may join later). The stored bytes are read as
// the chunks need them, into buffers the scheduler keeps for its next
// chunks; an archive cut short while it is read ends where a read finds
// its end (the item then fails as a stream cut there would). Returns PAK_PARALLEL_UNUSED (nothing done: the caller
// reads the item in order) or what inflateParallel_pak returns.
enum { PAK_PARALLEL_UNUSED = -3 };
struct PakItem;
// Whether splitting the item pays, the threads aside: its stored size is at
// least PAK_PARALLEL_MIN_STORED and the archive holds all of them.
bool itemSplits_pak(int fd, uint64_t offset, const PakItem& item);
int inflateItemParallel_pak(int fd, uint64_t offset, const PakItem& item,
                            PakInflateScheduler* scheduler, const PakDataSink& sink, bool ordered,
                            uint64_t* produced, PakChunkMap* record = nullptr,
                            const PakChunkMap* known = nullptr);

// The same on threads threads of its own (the caller's among them).
int inflateItemOnThreads_pak(int fd, uint64_t offset, const PakItem& item, int threads,
                             const PakDataSink& sink, bool ordered, uint64_t* produced,
                             PakChunkMap* record = nullptr, const PakChunkMap* known = nullptr);

#endif  // PAK_INFLATE_PARALLEL_H
