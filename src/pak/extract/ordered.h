// SPDX-License-Identifier: MIT
// Work done on several threads and consumed on one, in order.
//
// Items are numbered 0 .. count-1 and grouped into runs of consecutive items,
// each a worker's share. Workers take the runs in order and finish their
// items in any order; one consumer awaits and releases the items in order
// 0, 1, 2, ... A worker is held back so that what is in flight stays bounded:
// at most window items past the consumer's position, a summed weight (bytes,
// say) within a budget, and nothing past a gate that the consumer opens as
// it gets ready.
//
// Each party waits only where it must and is woken only when what it waits
// for has come: with thousands of small items every needless wake-up counts.
// A worker is woken when the next run may be taken, the consumer when the
// item it awaits is finished.
#ifndef PAK_ORDERED_H
#define PAK_ORDERED_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class PakOrderedWindow {
 public:
  PakOrderedWindow() = default;
  PakOrderedWindow(const PakOrderedWindow&) = delete;
  PakOrderedWindow& operator=(const PakOrderedWindow&) = delete;

  // run_starts: where each run begins, ascending, first 0, then a final
  // entry == item count. window: at most this many items past the consumer's
  // position may be taken; it is raised to the longest run, so that every run
  // fits. weights (empty, or one per item) and weight_budget (0 = none): a run
  // may also be taken only while the summed weight of the items taken and not
  // yet released, the run's included, stays within the budget; a run alone
  // larger than the budget is still taken when nothing else is in flight.
  // Called once, before the workers start; it leaves the gate as it is.
  void start(std::vector<size_t> run_starts, size_t window, std::vector<uint64_t> weights = {},
             uint64_t weight_budget = 0);

  // Worker: takes the next run [*first, *end) once its last item lies within
  // the window, the budget allows it and the gate is open past it; blocks
  // until then. Returns false once stopped or when every run has been taken.
  bool take(size_t* first, size_t* end);
  // Worker: item i is finished; wakes the consumer only if it waits for i.
  // What the worker wrote for i before is visible to the consumer once its
  // await(i) returns.
  void finish(size_t i);

  // Consumer: waits until item i, the one after those released, is
  // finished. Returns true then, or false without waiting once stopped with
  // i unfinished (a stopped worker may leave its items).
  bool await(size_t i);
  // Consumer: the item it awaited last is consumed; the window moves on by
  // one (wakes a worker only if one waits and the next run may now be taken).
  void release();

  // The gate: runs whose last item is < upto may be taken. Open (SIZE_MAX)
  // unless closeGate() is called; openGate never narrows it. Wakes a worker
  // only if one waits and the next run may now be taken.
  void closeGate();
  void openGate(size_t upto);

  // Ends the run: take() returns false from now on and await() returns;
  // wakes everybody.
  void stop();
  // Cheap, polled by workers between pieces of work.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // What start() made of its arguments, for the consumer's own ring of
  // results: item i may use place i % window().
  size_t window() const { return window_; }
  size_t count() const { return runs_.empty() ? 0 : runs_.back(); }
  // Items released so far: the consumer's position.
  size_t released() const;

 private:
  bool takeableLocked() const;
  void wakeWorkerLocked(std::unique_lock<std::mutex>* lock);

  mutable std::mutex mutex_;
  std::condition_variable worker_cv_;    // a worker waits for the next run
  std::condition_variable consumer_cv_;  // the consumer waits for its item
  std::vector<size_t> runs_;
  std::vector<uint64_t> weights_;
  std::vector<uint64_t> run_weights_;
  std::vector<char> finished_;  // a ring of window_ flags
  uint64_t budget_ = 0;
  size_t window_ = 1;
  size_t next_run_ = 0;
  size_t released_ = 0;
  uint64_t in_flight_ = 0;  // the weight taken and not released
  size_t gate_ = SIZE_MAX;
  int workers_waiting_ = 0;
  size_t awaited_ = SIZE_MAX;  // the item the consumer waits for
  std::atomic<bool> stopped_{false};
};

#endif  // PAK_ORDERED_H
