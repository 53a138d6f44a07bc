// SPDX-License-Identifier: MIT
#include "threads.h"

#include <limits.h>

#include <algorithm>
#include <new>

#include "platform.h"

#ifndef PTHREAD_STACK_MIN
// Settles how many threads to run and runs them on pthreads. The default count passes through
// capThreads_pak(), while parseThreads_pak() checks only digits and range. PakThreads::start()
// gives each thread a Seat with its owner and number, from which enter() calls the shared body.
#define PTHREAD_STACK_MIN 16384  // where the system names no floor
#endif

namespace {

constexpr uint64_t kBytesPerThread = uint64_t(8) << 20;

}  // namespace

int capThreads_pak(int wanted) {
  if (wanted < 1) wanted = 1;
  uint64_t limit = addressSpaceLimit_pak();
  if (limit != 0) {
    uint64_t fit = limit / kBytesPerThread;
    // With a 64 MiB limit, 16 wanted threads become 8; below 8 MiB fit is 0 and one thread
    // remains.
    if (fit < uint64_t(wanted)) wanted = fit < 1 ? 1 : int(fit);
  }
  return wanted;
}

int defaultThreads_pak() { return capThreads_pak(std::min(cpuCount_pak(), PAK_MAX_THREADS)); }

int parseThreads_pak(const char* text, int* n) {
  if (text == nullptr || *text == '\0') return -1;
  int value = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > PAK_MAX_THREADS) return -1;  // also keeps the sum from overflowing
  }
  if (value < 1) return -1;
  *n = value;
  return 0;
}

void* PakThreads::enter(void* arg) {
  Seat* seat = static_cast<Seat*>(arg);
  seat->owner->body_(seat->number);
  return nullptr;
}

size_t PakThreads::start(size_t n, size_t stack_bytes, std::function<void(size_t)> body) {
  // Earlier threads use body_ and their seats, so they must end before either is replaced.
  join();
  try {
    seats_.reserve(n);  // the seats must not move while threads read them
    threads_.reserve(n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  body_ = std::move(body);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  if (stack_bytes != 0)
    (void)pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  for (size_t k = 0; k < n; k++) {
    seats_.push_back(Seat{this, k});
    pthread_t thread;
    if (pthread_create(&thread, &attr, enter, &seats_.back()) != 0) {
      // No thread took this seat; dropping it keeps seats_ and threads_ the same length.
      seats_.pop_back();
      break;
    }
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  return threads_.size();
}

void PakThreads::join() {
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
  seats_.clear();
}
