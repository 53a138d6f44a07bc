// SPDX-License-Identifier: MIT
// ordered_test: the in-order window. Workers produce items as a function of
// their number into the consumer's ring; the consumer must see every item
// once, in order, with the same results on one worker as on several, while
// the workers check the bounds on what is in flight whenever they take a
// run. Meant to be run under ThreadSanitizer too.
#include "ordered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "threads.h"

namespace {

uint64_t produce(size_t i) {
  // Some work, more for some items than others, so that workers finish out
  // of order.
  uint64_t h = 1469598103934665603ull ^ i;
  for (size_t k = 0; k < 16 + (i * 7919) % 97 * 8; k++) h = (h ^ k) * 1099511628211ull;
  return h;
}

struct Workload {
  std::vector<size_t> runs;  // run starts, then the count
  std::vector<uint64_t> weights;
};

Workload makeWorkload(size_t count, size_t longest_run, uint64_t heaviest, uint32_t seed) {
  std::mt19937 random(seed);
  Workload w;
  for (size_t at = 0; at < count; at += 1 + random() % longest_run) w.runs.push_back(at);
  w.runs.push_back(count);
  for (size_t i = 0; i < count; i++) w.weights.push_back(heaviest == 0 ? 0 : random() % heaviest);
  return w;
}

uint64_t runWeight(const Workload& w, size_t first, size_t end) {
  uint64_t sum = 0;
  for (size_t i = first; i < end; i++) sum += w.weights[i];
  return sum;
}

// What the workers saw that they should not have.
struct Violations {
  std::atomic<int> window{0};
  std::atomic<int> budget{0};
  std::atomic<int> gate{0};
  std::atomic<int> twice{0};
  int total() const { return window + budget + gate + twice; }
};

struct Limits {
  size_t window;
  uint64_t budget;
  bool gated;  // the consumer opens the gate run by run as it goes
};

struct Outcome {
  std::vector<uint64_t> seen;  // what the consumer got, in its order
  size_t window = 0;
};

// Runs the workload on `workers` threads; with none, the consumer takes the
// runs itself, as a program does on one thread.
Outcome runWindow(const Workload& load, const Limits& limits, size_t workers, Violations* bad) {
  PakOrderedWindow w;
  if (limits.gated) w.closeGate();
  w.start(load.runs, limits.window, load.weights, limits.budget);
  const size_t count = load.runs.back();
  const size_t ring = w.window();
  std::vector<uint64_t> results(ring);
  std::vector<std::atomic<int>> taken(count);
  std::atomic<uint64_t> in_flight{0};                     // at most the window's own count
  std::atomic<size_t> gate{limits.gated ? 0 : SIZE_MAX};  // at least the window's gate

  auto takeOne = [&]() -> std::pair<size_t, size_t> {
    size_t first, end;
    if (!w.take(&first, &end)) return {0, 0};
    int before = bad->total();
    if (end - 1 >= w.released() + ring) bad->window++;
    if (end - 1 >= gate.load()) bad->gate++;
    uint64_t weight = runWeight(load, first, end);
    uint64_t now = in_flight.fetch_add(weight) + weight;
    if (limits.budget != 0 && now > limits.budget && now != weight) bad->budget++;
    for (size_t i = first; i < end; i++)
      if (taken[i].fetch_add(1) != 0) bad->twice++;
    if (bad->total() != before) {
      // Producing the run would overwrite what the consumer has yet to read.
      w.stop();
      return {0, 0};
    }
    return {first, end};
  };
  auto work = [&](size_t) {
    for (;;) {
      std::pair<size_t, size_t> run = takeOne();
      if (run.first == run.second) return;
      for (size_t i = run.first; i < run.second; i++) {
        results[i % ring] = produce(i);
        w.finish(i);
      }
    }
  };

  PakThreads threads;
  if (workers > 0) {
    EXPECT_EQ(threads.start(workers, size_t(256) << 10, work), workers);
  }
  Outcome out;
  out.window = ring;
  size_t gate_run = 0;  // the gate lets runs before this one go
  std::mt19937 random(7);
  size_t own_end = 0;  // one thread: the end of the run it took last
  for (size_t i = 0; i < count; i++) {
    if (limits.gated && i >= gate.load()) {
      gate_run = std::min(load.runs.size() - 1, gate_run + 1 + random() % 3);
      gate.store(load.runs[gate_run]);
      w.openGate(load.runs[gate_run]);
    }
    if (workers == 0 && i == own_end) {
      std::pair<size_t, size_t> run = takeOne();
      EXPECT_EQ(run.first, i);
      for (size_t k = run.first; k < run.second; k++) {
        results[k % ring] = produce(k);
        w.finish(k);
      }
      own_end = run.second;
    }
    if (!w.await(i)) break;  // stopped by a worker that saw a bound broken
    out.seen.push_back(results[i % ring]);
    in_flight.fetch_sub(load.weights[i]);
    w.release();
  }
  threads.join();
  size_t first, end;
  EXPECT_FALSE(w.take(&first, &end)) << "every run was taken";
  if (!w.stopped()) {
    for (size_t i = 0; i < count; i++) EXPECT_EQ(taken[i].load(), 1) << "item " << i;
  }
  return out;
}

TEST(OrderedWindowTest, EveryItemOnceInOrderOnAnyNumberOfWorkers) {
  struct Case {
    const char* what;
    size_t count, longest_run;
    uint64_t heaviest;
    Limits limits;
  };
  const Case cases[] = {
      {"wide window, no budget", 20000, 40, 0, {4096, 0, false}},
      {"window of a few runs", 20000, 40, 0, {64, 0, false}},
      {"window below the longest run", 5000, 40, 0, {1, 0, false}},
      {"budget of a few items", 8000, 8, 1000, {4096, 3000, false}},
      {"runs heavier than the budget", 5000, 30, 1000, {4096, 500, false}},
      {"window and budget", 8000, 16, 1000, {48, 6000, false}},
      {"gate opened run by run", 8000, 20, 0, {4096, 0, true}},
      {"gate, window and budget", 8000, 20, 1000, {40, 4000, true}},
      {"runs of one item", 20000, 1, 100, {32, 1000, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workload load = makeWorkload(c.count, c.longest_run, c.heaviest, uint32_t(c.count));
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < c.count; i++) expected.push_back(produce(i));
    for (size_t workers : {0, 1, 2, 8}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      Violations bad;
      Outcome out = runWindow(load, c.limits, workers, &bad);
      size_t longest = 0;
      for (size_t r = 0; r + 1 < load.runs.size(); r++)
        longest = std::max(longest, load.runs[r + 1] - load.runs[r]);
      EXPECT_GE(out.window, std::max(c.limits.window, longest));
      EXPECT_TRUE(out.seen == expected);
      EXPECT_EQ(bad.window.load(), 0);
      EXPECT_EQ(bad.budget.load(), 0);
      EXPECT_EQ(bad.gate.load(), 0);
      EXPECT_EQ(bad.twice.load(), 0);
    }
  }
}

// The consumer stops after some of the items; every worker then ends,
// whether it was producing, waiting for room, or waiting on the gate.
TEST(OrderedWindowTest, StopEndsEveryWorker) {
  struct Case {
    const char* what;
    size_t window;
    uint64_t budget;
    bool gated;
  };
  const Case cases[] = {
      {"waiting for room", 16, 0, false},
      {"waiting for the budget", 4096, 200, false},
      {"waiting on the gate", 4096, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t stop_at : {size_t(0), size_t(1), size_t(100), size_t(1000)}) {
      SCOPED_TRACE("stopped after " + std::to_string(stop_at));
      Workload load = makeWorkload(2000, 4, 100, 3);
      PakOrderedWindow w;
      size_t gate = SIZE_MAX;
      if (c.gated) {
        w.closeGate();
        gate = load.runs[std::min<size_t>(stop_at / 4 + 1, load.runs.size() - 1)];
      }
      w.start(load.runs, c.window, load.weights, c.budget);
      if (c.gated) w.openGate(gate);
      std::atomic<size_t> past_gate{0};
      PakThreads threads;
      ASSERT_EQ(threads.start(8, 0,
                              [&](size_t) {
                                size_t first, end;
                                while (w.take(&first, &end)) {
                                  if (end > gate) past_gate++;
                                  for (size_t i = first; i < end && !w.stopped(); i++) w.finish(i);
                                }
                              }),
                8u);
      for (size_t i = 0; i < std::min(stop_at, gate); i++) {
        ASSERT_TRUE(w.await(i));
        w.release();
      }
      w.stop();
      EXPECT_TRUE(w.stopped());
      threads.join();  // hangs here if a worker was left waiting
      size_t first, end;
      EXPECT_FALSE(w.take(&first, &end));
      EXPECT_EQ(past_gate.load(), 0u);
    }
  }
}

// A worker that stops the run before finishing its item: the consumer
// waiting for that item returns rather than waiting for ever.
TEST(OrderedWindowTest, StopWakesTheConsumer) {
  PakOrderedWindow w;
  w.start({0, 1, 2}, 4);
  PakThreads threads;
  ASSERT_EQ(threads.start(1, 0,
                          [&](size_t) {
                            size_t first, end;
                            EXPECT_TRUE(w.take(&first, &end));
                            w.finish(0);
                            EXPECT_TRUE(w.take(&first, &end));
                            w.stop();  // item 1 taken and never finished
                          }),
            1u);
  EXPECT_TRUE(w.await(0));
  w.release();
  EXPECT_FALSE(w.await(1));
  threads.join();
}

TEST(OrderedWindowTest, EmptyWorkload) {
  PakOrderedWindow w;
  w.start({0}, 8);
  size_t first, end;
  EXPECT_FALSE(w.take(&first, &end));
  EXPECT_EQ(w.count(), 0u);
}

TEST(PakThreadsTest, EveryNumberRunsOnceWithTheStackAsked) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer enlarges every stack it is asked for.
  const bool exact_stack = false;
#else
  const bool exact_stack = true;
#endif
  const size_t stack = size_t(256) << 10;
  for (size_t n : {1, 3, 16}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> ran(n);
    std::atomic<int> wrong_stack{0};
    PakThreads threads;
    ASSERT_EQ(threads.start(n, stack,
                            [&](size_t k) {
                              ran[k]++;
                              pthread_attr_t attr;
                              size_t size = 0;
                              if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                                pthread_attr_getstacksize(&attr, &size);
                                pthread_attr_destroy(&attr);
                              }
                              if (size < stack || (exact_stack && size != stack)) wrong_stack++;
                            }),
              n);
    EXPECT_EQ(threads.running(), n);
    threads.join();
    EXPECT_EQ(threads.running(), 0u);
    for (size_t k = 0; k < n; k++) EXPECT_EQ(ran[k].load(), 1) << "thread " << k;
    EXPECT_EQ(wrong_stack.load(), 0);
  }
}

}  // namespace
