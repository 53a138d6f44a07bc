// SPDX-License-Identifier: MIT
// The scheduler of the parallel inflater: threads take the tasks of the
// items posted to it, decoding chunks ahead, accepting the front chunk of
// an item in order (or handing the rest of its stream to zlib), resolving
// and writing accepted chunks, and keeping the space the chunks take within
// one bound for all items.
#include "scheduler.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "block_finder.h"
#include "chunk_decoder.h"
#include "markers.h"
#include "platform.h"
#include "resume.h"

namespace {

// The bytes that chunks' buffers may reserve, those held and those kept
// spare, of all items together; past it only the chunk that is written next is decoded,
// and a chunk done with is let go rather than kept.
constexpr size_t kChunksMostBytes = size_t(64) << 20;

// The bytes a chunk's buffers reserve, which is about what they are
// written (the reserve follows the output expected).
size_t reservedBytes(const PakChunk& c) { return c.wide.cap * sizeof(uint16_t) + c.bytes.cap; }

// The bytes a new chunk of job is expected to reserve: its output at ratio
// as 16-bit symbols, or where only the decision is wanted its sliding
// capacity.
size_t expectedBytes(const PakInflateJob& job, size_t ratio) {
  if (!*job.sink) return kSlideCapacity * (sizeof(uint16_t) + 1);
  return std::min(job.chunk * ratio, kChunkOutMax) * sizeof(uint16_t);
}

// The rest of the stream from key, with the window, by zlib in order; it
// decides. Returns the item's state or PAK_PARALLEL_SINK.
int zlibFrom(PakInflateJob* job, uint64_t key) {
  uint64_t at;
  PakResumePoint point;
  if (key & kStoredKey) {
    // The stored block's header, whose bits before LEN are not read again.
    at = (key & ~kStoredKey) >> 1;
    point.bits = 3;
    point.value = unsigned(key & 1);
  } else {
    at = key / 8;
    if (key % 8 != 0) point = resumeInByte_pak(job->in[at++], unsigned(key % 8));
  }
  point.window = job->window.data();
  point.window_len = job->window.size();
  z_stream zs;
  if (startResumedInflate_pak(&zs, point) != Z_OK) return PAK_ITEM_FAILED;
  int r = Z_OK;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!piece) r = Z_MEM_ERROR;
  uint64_t made = job->produced;
  int state = PAK_ITEM_FAILED;
  while (r == Z_OK || r == Z_BUF_ERROR) {
    if (zs.avail_in == 0 && at < job->in_len) {
      uint64_t n = std::min<uint64_t>(job->in_len - at, uint64_t(1) << 30);
      zs.next_in = const_cast<Bytef*>(job->in + at);
      zs.avail_in = uInt(n);
      at += n;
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
  // Chunks in flight, of this item and of all: two for each thread and
  // two, so that threads go on decoding while the chunk to accept next
  // takes longer than most; the bytes they reserve are bounded apart
  // (kChunksMostBytes).
  const size_t most = 2 * helpers_ + 2;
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
        reserved_ < kChunksMostBytes) {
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
      const size_t from = k * job->chunk;
      const PakChunkMap* known = job->options->known;
      if (direct)
        decodeChunk_pak(job->in, size_t(job->in_len), k == 0 ? 0 : job->end_key, job->stopOf(k),
                        false, c.get(), &job->window);
      else if (k == 0)
        decodeChunk_pak(job->in, size_t(job->in_len), 0, job->stopOf(0), false, c.get());
      else if (known != nullptr && known->chunk == job->chunk && k < known->keys.size())
        decodeChunk_pak(job->in, size_t(job->in_len), known->keys[k], job->stopOf(k), false,
                        c.get(), &known->windows[k]);
      else
        findAndDecodeChunk_pak(job->in, size_t(job->in_len), from, from + job->chunk,
                               job->stopOf(k), c.get());
    } catch (const std::bad_alloc&) {
      c.reset();  // left to zlib
    }
    lock->lock();
    settle(c.get(), was);
    job->chunks[k] = std::move(c);
    job->state[k] = PakChunkState::kDecoded;
    if (!direct) {
      job->busy--;
      cv_.notify_all();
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
      decodeChunk_pak(job->in, size_t(job->in_len), job->end_key, job->stopOf(k), false, c,
                      &job->window);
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
      lock->lock();
      while (job->write_front != k || job->writing) cv_.wait(*lock);
      lock->unlock();
    }
    verdict = zlibFrom(job, k == 0 ? 0 : job->end_key);
  } else {
    c->offset = job->produced;
    job->produced += c->size();
    job->end_key = c->end_key;
    if (c->final) verdict = PAK_ITEM_DONE;
  }
  if (job->options->done_with && k + 1 < job->count)
    job->options->done_with(uint64_t(k) * job->chunk, job->chunk);
  lock->lock();
  job->front_busy = false;
  job->front = k + 1;
  job->accepted = job->produced;
  job->state[k] = PakChunkState::kAccepted;
  if ((verdict != PAK_ITEM_MORE || job->front == job->count) && !job->finished) {
    job->finished = true;
    job->result = verdict == PAK_ITEM_MORE ? PAK_ITEM_FAILED : verdict;
  }
  std::unique_ptr<PakChunk> mine = std::move(job->chunks[k]);
  cv_.notify_all();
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
    lock->lock();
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
          lock->lock();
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
  cv_.notify_all();
  return true;
}

void PakInflateScheduler::recycle(std::unique_ptr<PakChunk> mine) {
  if (!mine) return;
  reserved_ -= mine->counted;
  mine->counted = 0;
  // A spare keeps only the kind of buffer its last chunk used, and only
  // while the bytes the chunks reserve allow.
  if (mine->wide.size() < kWindow) mine->wide = PakChunkBuffer<uint16_t>();
  if (mine->bytes.size() < kWindow) mine->bytes = PakChunkBuffer<uint8_t>();
  const size_t bytes = reservedBytes(*mine);
  if (reserved_ + bytes > kChunksMostBytes) return;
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
  if (c != nullptr) reserved_ += c->counted = reservedBytes(*c);
}

PakInflateScheduler::PakInflateScheduler() {
  // Chunks take a few MiB each and come and go on every thread: from the
  // system directly, so that what is let go is given back, not kept in an
  // arena of each thread.
  largeBlocksFromSystem_pak();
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
    cv_.wait(lock);
  }
  helpers_--;
}

void PakInflateScheduler::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

size_t PakInflateScheduler::helpers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helpers_;
}

int PakInflateScheduler::runItem(PakInflateJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.push_back(job);
  cv_.notify_all();
  while (!(job->finished && job->busy == 0))
    if (!runOne(&lock, job)) cv_.wait(lock);
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
  in_flight_ -= job->held;  // decoded past the end, never written
  for (const std::unique_ptr<PakChunk>& c : job->chunks)
    if (c) reserved_ -= c->counted;
  cv_.notify_all();
  return job->result;
}
