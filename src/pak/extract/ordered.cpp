// SPDX-License-Identifier: MIT
// The in-order window: one mutex, one condition variable for the workers and
// one for the consumer. Workers all wait for the same thing, the next run, so
// one is woken when it may be taken, and the one that takes it wakes the next
// if the run after is takeable too.
#include "ordered.h"

#include <algorithm>
#include <utility>

void PakOrderedWindow::start(std::vector<size_t> run_starts, size_t window,
                             std::vector<uint64_t> weights, uint64_t weight_budget) {
  std::lock_guard<std::mutex> guard(mutex_);
  runs_ = std::move(run_starts);
  if (runs_.empty()) runs_.push_back(0);
  weights_ = std::move(weights);
  budget_ = weights_.empty() ? 0 : weight_budget;
  window_ = std::max<size_t>(window, 1);
  run_weights_.assign(runs_.size() - 1, 0);
  for (size_t r = 0; r + 1 < runs_.size(); r++) {
    window_ = std::max(window_, runs_[r + 1] - runs_[r]);
    if (budget_ != 0)
      for (size_t i = runs_[r]; i < runs_[r + 1]; i++) run_weights_[r] += weights_[i];
  }
  finished_.assign(window_, 0);
  next_run_ = 0;
  released_ = 0;
  in_flight_ = 0;
  workers_waiting_ = 0;
  awaited_ = SIZE_MAX;
  stopped_.store(false);
}

bool PakOrderedWindow::takeableLocked() const {
  if (next_run_ + 1 >= runs_.size()) return false;
  size_t last = runs_[next_run_ + 1] - 1;
  if (last >= released_ + window_ || last >= gate_) return false;
  return budget_ == 0 || in_flight_ == 0 || in_flight_ + run_weights_[next_run_] <= budget_;
}

bool PakOrderedWindow::take(size_t* first, size_t* end) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped() && next_run_ + 1 < runs_.size() && !takeableLocked()) {
    workers_waiting_++;
    worker_cv_.wait(lock);
    workers_waiting_--;
  }
  if (stopped() || next_run_ + 1 >= runs_.size()) return false;
  *first = runs_[next_run_];
  *end = runs_[next_run_ + 1];
  if (budget_ != 0) in_flight_ += run_weights_[next_run_];
  next_run_++;
  // The last run gone, those still waiting have nothing left to take.
  bool all = next_run_ + 1 >= runs_.size();
  bool wake = workers_waiting_ > 0 && (all || takeableLocked());
  lock.unlock();
  if (wake) {
    if (all)
      worker_cv_.notify_all();
    else
      worker_cv_.notify_one();
  }
  return true;
}

void PakOrderedWindow::finish(size_t i) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_[i % window_] = 1;
    wake = awaited_ == i;
  }
  if (wake) consumer_cv_.notify_one();
}

bool PakOrderedWindow::await(size_t i) {
  std::unique_lock<std::mutex> lock(mutex_);
  char& flag = finished_[i % window_];
  while (!flag && !stopped()) {
    awaited_ = i;
    consumer_cv_.wait(lock);
  }
  awaited_ = SIZE_MAX;
  return flag != 0;
}

void PakOrderedWindow::release() {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_[released_ % window_] = 0;
    if (budget_ != 0) in_flight_ -= weights_[released_];
    released_++;
    wake = workers_waiting_ > 0 && takeableLocked();
  }
  if (wake) worker_cv_.notify_one();
}

void PakOrderedWindow::closeGate() {
  std::lock_guard<std::mutex> guard(mutex_);
  gate_ = 0;
}

void PakOrderedWindow::openGate(size_t upto) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (upto <= gate_) return;
    gate_ = upto;
    wake = workers_waiting_ > 0 && takeableLocked();
  }
  if (wake) worker_cv_.notify_one();
}

void PakOrderedWindow::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_.store(true);
  }
  worker_cv_.notify_all();
  consumer_cv_.notify_all();
}

size_t PakOrderedWindow::released() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return released_;
}
