// SPDX-License-Identifier: MIT
// The scheduler of the parallel inflater: threads take the tasks of the
// items posted to it, decoding chunks ahead, accepting the front chunk of
// an item in order (or handing the rest of its stream to zlib), resolving
// and writing accepted chunks, and keeping the space the chunks take within
// one bound for all items.
#include "scheduler.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "block_finder.h"
#include "chunk_decoder.h"
#include "markers.h"
#include "platform.h"
#include "resume.h"

namespace {

// How long a thread with nothing to do spins for a change (idle()).
constexpr std::chrono::microseconds kSpinning{200};

inline void spinPause() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// The bytes that chunks' buffers may reserve, those held and those kept
// spare, of all items together; past it only the chunk that is written next is decoded,
// and a chunk done with is let go rather than kept.
constexpr size_t kChunksMostBytes = size_t(64) << 20;

// The bytes a chunk's buffers hold: the most that its decodings wrote.
size_t reservedBytes(PakChunk* c) {
  const size_t now = (c->wide.size() + kWindow) * sizeof(uint16_t) + c->bytes.size() +
                     c->input.size();
  c->touched = std::max(c->touched, now);
  return c->touched;
}

// Symbols a chunk's buffers are given at once: room for the output of its
// stored bytes at a ratio few streams pass, whatever the part of the item
// it decodes, so that a buffer is not grown (a new block, faulted in anew)
// when one chunk makes more than the one before. Only what a decoding
// writes is ever faulted in; the rest of the capacity stays untouched.
size_t symbolsOnce(const PakInflateJob& job) {
  return std::min(job.chunk * size_t(16), kChunkOutMax) + (size_t(64) << 10);
}

// Gives chunk c, where all of its output is kept, its buffers' capacity
// once; a chunk kept spare has it already.
void sizeBuffers(const PakInflateJob& job, PakChunk* c) {
  if (!c->keep) return;
  const size_t symbols = symbolsOnce(job);
  if (c->wide.cap < symbols) {
    c->wide = PakChunkBuffer<uint16_t>();
    c->wide.reserve(0, symbols);
  }
  if (c->bytes.cap < symbols + kWindow) {
    c->bytes = PakChunkBuffer<uint8_t>();
    c->bytes.reserve(0, symbols + kWindow);
  }
}

// Stored bytes read past the block start a decoding stops at, for the
// block that reaches it to end: several times what the blocks zlib writes
// take (a stored block, at most 64 KiB; a dynamic one, some tens of KiB).
constexpr uint64_t kInputMargin = uint64_t(128) << 10;

// The bytes a new chunk of job is expected to reserve: its output at ratio
// as 16-bit symbols, or where only the decision is wanted its sliding
// capacity; and the stored bytes it reads, where they are read for it.
size_t expectedBytes(const PakInflateJob& job, size_t ratio) {
  const size_t input = job.in == nullptr ? job.chunk + size_t(kInputMargin) : 0;
  if (!*job.sink) return kSlideCapacity * (sizeof(uint16_t) + 1) + input;
  return std::min(job.chunk * ratio, kChunkOutMax) * sizeof(uint16_t) + input;
}

// The first stored byte a decoding from block start key reads.
uint64_t keyByte(uint64_t key) { return key & kStoredKey ? (key & ~kStoredKey) >> 1 : key / 8; }

// The stored bytes a decoding of chunk c reads, from byte from on until
// past the block start at or after bit stop where it ends: where all are
// held, the item's own; else read from the archive into c's input, which
// is kept for the chunk's next decoding. Returns where the item's byte 0
// lies (positions stay the item's) and sets *end to the end of what is
// held. Where the archive ends sooner (cut short while it is read), what
// is held ends there, and a decoding that reaches it meets the end of its
// input: a doubt, which zlib then decides.
const uint8_t* inputFor(const PakInflateJob& job, PakChunk* c, uint64_t from, uint64_t stop,
                        size_t* end) {
  if (job.in != nullptr) {
    *end = size_t(job.in_len);
    return job.in;
  }
  from = std::min(from, job.in_len);
  const uint64_t to =
      stop == UINT64_MAX ? job.in_len
                         : std::min(job.in_len, std::max(stop / 8, from) + kInputMargin);
  const size_t len = size_t(to - from);
  c->input.reserve(0, std::max<size_t>(len, 16));
  c->input.n = preadFully_pak(job.fd, job.at + from, c->input.data(), len);
  *end = size_t(from + c->input.n);
  return c->input.data() - from;
}

// The rest of the stream from key, with the window, by zlib in order; it
// decides. Returns the item's state or PAK_PARALLEL_SINK.
int zlibFrom(PakInflateJob* job, uint64_t key) {
  uint64_t at;
  PakResumePoint point;
  // Where the stored bytes are read from the archive: one piece at a time.
  std::unique_ptr<uint8_t[]> stored;
  if (job->in == nullptr) stored.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (job->in == nullptr && !stored) return PAK_PARALLEL_SINK;
  auto storedAt = [&](uint64_t offset, uint64_t most, uint64_t* got) -> const uint8_t* {
    if (job->in != nullptr) {
      *got = most;
      return job->in + offset;
    }
    *got = preadFully_pak(job->fd, job->at + offset, stored.get(),
                          size_t(std::min<uint64_t>(most, PAK_PIECE_SIZE)));
    return stored.get();
  };
  if (key & kStoredKey) {
    // The stored block's header, whose bits before LEN are not read again.
    at = (key & ~kStoredKey) >> 1;
    point.bits = 3;
    point.value = unsigned(key & 1);
  } else {
    at = key / 8;
    if (key % 8 != 0) {
      uint64_t got = 0;
      const uint8_t* b = at < job->in_len ? storedAt(at, 1, &got) : nullptr;
      if (got != 1) return PAK_ITEM_FAILED;  // the archive ends before it
      point = resumeInByte_pak(*b, unsigned(key % 8));
      at++;
    }
  }
  point.window = job->window.data();
  point.window_len = job->window.size();
  z_stream zs;
  if (startResumedInflate_pak(&zs, point) != Z_OK) return PAK_ITEM_FAILED;
  int r = Z_OK;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!piece) {
    inflateEnd(&zs);
    return PAK_PARALLEL_SINK;
  }
  uint64_t made = job->produced;
  int state = PAK_ITEM_FAILED;
  while (r == Z_OK || r == Z_BUF_ERROR) {
    if (zs.avail_in == 0 && at < job->in_len) {
      uint64_t n = 0;
      zs.next_in = const_cast<Bytef*>(
          storedAt(at, std::min<uint64_t>(job->in_len - at, uint64_t(1) << 30), &n));
      zs.avail_in = uInt(n);
      at += n;
      // The archive ends before the item does: nothing more comes.
      if (n == 0) at = job->in_len;
    }
    uint64_t space = std::min<uint64_t>(job->out_cap - made, PAK_PIECE_SIZE);
    zs.next_out = piece.get();
    zs.avail_out = uInt(space);
    uInt in0 = zs.avail_in;
    r = inflate(&zs, Z_NO_FLUSH);
    size_t got = size_t(space - zs.avail_out);
    if (got > 0 && *job->sink && (*job->sink)(made, piece.get(), got) != 0) {
      state = PAK_PARALLEL_SINK;
      break;
    }
    made += got;
    if (r == Z_STREAM_END) {
      state = PAK_ITEM_DONE;
      break;
    }
    // Input and space were refreshed: a call that moves nothing decides.
    if (got == 0 && zs.avail_in == in0) break;
  }
  inflateEnd(&zs);
  if (state == PAK_ITEM_DONE) job->produced = made;
  return state;
}

// A sink that refused, or no memory to resolve a chunk for it, ends the
// item so, whatever its stream was judged to be (under the scheduler's lock).
void stopForSink(PakInflateJob* job) {
  job->finished = true;
  job->result = PAK_PARALLEL_SINK;
}
bool stoppedForSink(const PakInflateJob& job) {
  return job.finished && job.result == PAK_PARALLEL_SINK;
}

// Writes a resolved chunk at its offset.
int writeChunk(PakInflateJob* job, PakChunk* c) {
  const uint64_t offset = c->offset;
  if (!c->wide.empty() &&
      (*job->sink)(offset, reinterpret_cast<const uint8_t*>(c->wide.data()), c->wide.size()) != 0)
    return -1;
  if (c->bytes.size() > c->lead && (*job->sink)(offset + c->wide.size(), c->bytes.data() + c->lead,
                                                c->bytes.size() - c->lead) != 0)
    return -1;
  return 0;
}

}  // namespace

// Runs one task of job (or of any posted job); false when none can run now.
bool PakInflateScheduler::runOne(std::unique_lock<std::mutex>* lock, PakInflateJob* only) {
  PakInflateJob* job = nullptr;
  bool accept = false, direct = false;
  size_t k = 0;
  // Chunks in flight, of this item and of all: one for each thread and
  // three, so that threads go on decoding while the chunk to accept next
  // takes longer than most. Each chunk made stays to the end of the run
  // (spare between its decodings), so this also bounds the chunks' memory,
  // with kChunksMostBytes.
  const size_t most = helpers_ + 3;
  auto pick = [&](PakInflateJob* j) {
    if (j->finished) return false;
    if (!j->front_busy && j->front < j->count && j->state[j->front] == PakChunkState::kDecoded) {
      job = j;
      accept = true;
      return true;
    }
    // The front chunk not started yet: its start and window are known, so
    // it is decoded in order, as bytes, and accepted at once.
    if (!j->front_busy && j->front < j->count && j->state[j->front] == PakChunkState::kWaiting &&
        in_flight_ < most) {
      in_flight_++;
      j->held++;
      job = j;
      accept = direct = true;
      k = j->next++;
      j->state[k] = PakChunkState::kDecoding;
      j->front_busy = true;
      return true;
    }
    size_t ahead = j->options->in_flight != 0 ? j->options->in_flight : most;
    if (j->next < j->count && j->next < j->front + ahead && in_flight_ < most &&
        (!spare_.empty() || reserved_ < kChunksMostBytes)) {
      in_flight_++;
      j->held++;
      job = j;
      k = j->next++;
      j->state[k] = PakChunkState::kDecoding;
      return true;
    }
    return false;
  };
  if (only != nullptr) {
    pick(only);
  } else {
    // The items with the fewest chunks under way first, so that items share
    // the threads: a file takes its writes one at a time (threads writing
    // one file spin in the kernel for it), and several files side by side.
    // Extracting two large files took 0.86 of the wall time and 0.6 of the
    // system time of taking the first item first (15 threads).
    for (size_t i = 1; i < jobs_.size(); i++)
      for (size_t j = i; j > 0 && jobs_[j]->held < jobs_[j - 1]->held; j--)
        std::swap(jobs_[j], jobs_[j - 1]);
    for (PakInflateJob* j : jobs_)
      if (pick(j)) break;
  }
  if (job == nullptr) return false;
  job->busy++;
  if (!accept || direct) {
    // Decoding chunk k: the front one in order, from where the chunk before
    // ended and with its window (direct), or one ahead from where a block
    // seems to begin in it (or where a map says one does). Its buffers are
    // reserved for a fifth more than the accepted chunks made per stored
    // byte, and no less than 4.
    const size_t ratio =
        job->front == 0
            ? 4
            : std::max<size_t>(4, size_t(job->accepted * 6 / 5 / (job->front * job->chunk)) + 1);
    std::unique_ptr<PakChunk> c = takeSpare();
    // A new chunk is counted at the bytes it is expected to reserve.
    const size_t was = c ? c->counted : expectedBytes(*job, ratio);
    if (!c) reserved_ += was;
    lock->unlock();
    try {
      if (!c) c.reset(new PakChunk);
      c->keep = static_cast<bool>(*job->sink);
      c->ratio = ratio;
      sizeBuffers(*job, c.get());
      const size_t from = k * job->chunk;
      const uint64_t stop = job->stopOf(k);
      const PakChunkMap* known = job->options->known;
      size_t end = 0;
      if (direct) {
        const uint64_t key = k == 0 ? 0 : job->end_key;
        const uint8_t* in = inputFor(*job, c.get(), keyByte(key), stop, &end);
        decodeChunk_pak(in, end, key, stop, false, c.get(), &job->window);
      } else if (k == 0) {
        const uint8_t* in = inputFor(*job, c.get(), 0, stop, &end);
        decodeChunk_pak(in, end, 0, stop, false, c.get());
      } else if (known != nullptr && known->chunk == job->chunk && k < known->keys.size()) {
        const uint8_t* in = inputFor(*job, c.get(), keyByte(known->keys[k]), stop, &end);
        decodeChunk_pak(in, end, known->keys[k], stop, false, c.get(), &known->windows[k]);
      } else {
        const uint8_t* in = inputFor(*job, c.get(), from, stop, &end);
        findAndDecodeChunk_pak(in, end, from, from + job->chunk, stop, c.get());
      }
    } catch (const std::bad_alloc&) {
      c.reset();  // left to zlib
    }
    relock(lock);
    settle(c.get(), was);
    job->chunks[k] = std::move(c);
    job->state[k] = PakChunkState::kDecoded;
    if (!direct) {
      job->busy--;
      wake();
      return true;
    }
  }

  // Accepting the front chunk: one thread at a time, in order.
  job->front_busy = true;
  k = job->front;
  PakChunk* c = job->chunks[k].get();
  lock->unlock();
  bool ok = c != nullptr;
  int verdict = PAK_ITEM_MORE;
  try {
    if (ok && k > 0 && (!c->found || c->start_key != job->end_key)) {
      // The border is not confirmed: decode from where the chunk before ended.
      parallelCounts_pak().redecoded.fetch_add(1, std::memory_order_relaxed);
      size_t end = 0;
      const uint8_t* in = inputFor(*job, c, keyByte(job->end_key), job->stopOf(k), &end);
      decodeChunk_pak(in, end, job->end_key, job->stopOf(k), false, c, &job->window);
    }
    if (ok && c->error) ok = false;
    // A marker must name a byte the stream made; the output must fit.
    if (ok && c->min_marker < kWindow - job->window.size()) ok = false;
    if (ok && c->size() > job->out_cap - job->produced) ok = false;
    if (ok) {
      PakChunkMap* record = job->options->record;
      if (record != nullptr && record->keys.size() == k && k < PAK_CHUNK_MAP_MOST) {
        record->chunk = job->chunk;
        // The window first: a map holds no key without its window.
        record->windows.push_back(job->window);
        record->keys.push_back(k == 0 ? 0 : job->end_key);
      }
      c->window_before = job->window;
      std::vector<uint8_t> after;
      if (!c->final) nextWindow_pak(c->window_before, *c, &after);
      job->window.swap(after);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    if (job->options->ordered && *job->sink) {
      // zlib's output follows what the chunks before wrote.
      relock(lock);
      while (job->write_front != k || job->writing) idle(lock);
      lock->unlock();
    }
    verdict = zlibFrom(job, k == 0 ? 0 : job->end_key);
  } else {
    c->offset = job->produced;
    job->produced += c->size();
    PakParallelCounts& counts = parallelCounts_pak();
    counts.output.fetch_add(c->size(), std::memory_order_relaxed);
    counts.wide.fetch_add(c->wide.size(), std::memory_order_relaxed);
    counts.chunks.fetch_add(1, std::memory_order_relaxed);
    job->end_key = c->end_key;
    if (c->final) verdict = PAK_ITEM_DONE;
  }
  relock(lock);
  job->front_busy = false;
  job->front = k + 1;
  job->accepted = job->produced;
  job->state[k] = PakChunkState::kAccepted;
  if ((verdict != PAK_ITEM_MORE || job->front == job->count) && !job->finished) {
    job->finished = true;
    job->result = verdict == PAK_ITEM_MORE ? PAK_ITEM_FAILED : verdict;
  }
  std::unique_ptr<PakChunk> mine = std::move(job->chunks[k]);
  wake();
  // The chunk is resolved and written while the next ones are accepted.
  const bool write = ok && *job->sink;
  if (write) {
    lock->unlock();
    bool resolved = true;
    try {
      resolveChunk_pak(mine.get());
    } catch (const std::bad_alloc&) {
      resolved = false;
    }
    const bool failed = !resolved || (!job->options->ordered && writeChunk(job, mine.get()) != 0);
    relock(lock);
    if (failed) stopForSink(job);
  }
  if (write && job->options->ordered) {
    // Written in order by one thread at a time: the one that finds the next
    // chunk to write resolved writes it and those after it that are.
    job->chunks[k] = std::move(mine);
    job->state[k] = PakChunkState::kResolved;
    if (!job->writing) {
      job->writing = true;
      while (job->write_front < job->front &&
             job->state[job->write_front] == PakChunkState::kResolved) {
        const size_t w = job->write_front;
        std::unique_ptr<PakChunk> next = std::move(job->chunks[w]);
        if (!stoppedForSink(*job)) {
          lock->unlock();
          const int r = writeChunk(job, next.get());
          relock(lock);
          if (r != 0) stopForSink(job);
        }
        job->write_front = w + 1;
        job->state[w] = PakChunkState::kAccepted;
        recycle(std::move(next));
        job->held--;
        in_flight_--;
      }
      job->writing = false;
    }
  } else {
    if (job->options->ordered) {
      job->write_front = k + 1;  // nothing of it to write
    }
    recycle(std::move(mine));
    job->held--;
    in_flight_--;
  }
  job->busy--;
  wake();
  return true;
}

void PakInflateScheduler::recycle(std::unique_ptr<PakChunk> mine) {
  if (!mine) return;
  reserved_ -= mine->counted;
  mine->counted = 0;
  // Kept whole, buffers and all, for the next chunk of any item: memory
  // taken once is written again rather than given back and faulted in
  // anew. What the spares hold stays bounded, as a chunk is made only
  // while the bytes the chunks hold are below kChunksMostBytes.
  const size_t bytes = reservedBytes(mine.get());
  try {
    spare_.push_back(mine.get());
    mine.release();
    reserved_ += spare_.back()->counted = bytes;
  } catch (const std::bad_alloc&) {
  }
}

// A spare chunk for a task, if there is one; its bytes stay counted.
std::unique_ptr<PakChunk> PakInflateScheduler::takeSpare() {
  std::unique_ptr<PakChunk> c;
  if (!spare_.empty()) {
    c.reset(spare_.back());
    spare_.pop_back();
  }
  return c;
}

// Counts the bytes reserved by chunk c (nullptr: let go of) after a decoding, which
// began with was counted for it.
void PakInflateScheduler::settle(PakChunk* c, size_t was) {
  reserved_ -= was;
  if (c != nullptr) reserved_ += c->counted = reservedBytes(c);
}

// A thread with nothing to do spins a while before it sleeps, and takes
// the lock by trying before it blocks: a chunk's tasks follow each other
// within tenths of a millisecond, while a thread put to sleep can take
// milliseconds to run again once woken (a virtual machine's idle processor
// is given back to its host). Measured on the large files on 15 threads:
// inflating both took 0.65 of the wall time of sleeping at once, for 1.15
// of the CPU time; pak cat of one, 0.71 of the wall time.
void PakInflateScheduler::relock(std::unique_lock<std::mutex>* lock) {
  for (int i = 0; i < 256; i++) {
    if (lock->try_lock()) return;
    spinPause();
  }
  lock->lock();
}

void PakInflateScheduler::wake() {
  events_.fetch_add(1, std::memory_order_relaxed);
  cv_.notify_all();
}

void PakInflateScheduler::idle(std::unique_lock<std::mutex>* lock) {
  const uint64_t seen = events_.load(std::memory_order_relaxed);
  // Where the threads outnumber the processors, a spinning one would take
  // a processor from one at work.
  const bool spin = helpers_ < cpus_;
  if (spin) {
    lock->unlock();
    const auto until = std::chrono::steady_clock::now() + kSpinning;
    while (events_.load(std::memory_order_relaxed) == seen) {
      for (int i = 0; i < 64 && events_.load(std::memory_order_relaxed) == seen; i++) spinPause();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    relock(lock);
  }
  // Every change is made and woken under the lock: none is missed.
  while (events_.load(std::memory_order_relaxed) == seen) cv_.wait(*lock);
}

PakParallelCounts& parallelCounts_pak() {
  static PakParallelCounts counts;
  return counts;
}

PakInflateScheduler::PakInflateScheduler() {
  // Chunks' buffers take a few MiB each: from the system directly, so that
  // capacity no decoding writes takes no memory, and what the run lets go
  // of at its end is given back, not kept in an arena of each thread.
  largeBlocksFromSystem_pak();
  cpus_ = size_t(std::max(1, cpuCount_pak()));
}

PakInflateScheduler::~PakInflateScheduler() {
  for (PakChunk* c : spare_) delete c;
}

void PakInflateScheduler::help() {
  std::unique_lock<std::mutex> lock(mutex_);
  helpers_++;
  for (;;) {
    if (runOne(&lock, nullptr)) continue;
    if (closed_ && jobs_.empty()) break;
    idle(&lock);
  }
  helpers_--;
}

void PakInflateScheduler::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  wake();
}

size_t PakInflateScheduler::helpers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helpers_;
}

int PakInflateScheduler::runItem(PakInflateJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.push_back(job);
  wake();
  while (!(job->finished && job->busy == 0))
    if (!runOne(&lock, job)) idle(&lock);
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
  in_flight_ -= job->held;  // decoded past the end, never written
  for (const std::unique_ptr<PakChunk>& c : job->chunks)
    if (c) reserved_ -= c->counted;
  wake();
  return job->result;
}
