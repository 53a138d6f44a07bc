// SPDX-License-Identifier: MIT
// Threads, the same way in every program: how many to run, and starting them.
#ifndef PAK_THREADS_H
#define PAK_THREADS_H

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <vector>

// The most threads any program runs, and the most a user may ask for.
constexpr int PAK_MAX_THREADS = 256;

// One thread per CPU this process may run on (its affinity mask; all online
// CPUs where that cannot be read), at most PAK_MAX_THREADS, and fewer under
// an address-space limit (see capThreads_pak).
int defaultThreads_pak();

// wanted, or fewer under an address-space limit: one thread per 8 MiB of
// RLIMIT_AS at most, since each takes a stack, buffers and a compressor's or
// decompressor's state. At least 1.
int capThreads_pak(int wanted);

// Reads a count the user gave (-j, PAKEXTRACT_THREADS): a whole number from
// 1 to PAK_MAX_THREADS in decimal digits alone, leading zeros allowed.
// Returns 0 with *n set, or -1 and leaves *n.
int parseThreads_pak(const char* text, int* n);

// Threads running one body, started together and joined together; the
// destructor joins those still running.
class PakThreads {
 public:
  PakThreads() = default;
  PakThreads(const PakThreads&) = delete;
  PakThreads& operator=(const PakThreads&) = delete;
  ~PakThreads() { join(); }

  // Starts up to n threads, thread k running body(k), with stacks of
  // stack_bytes (0: the system's default size). Returns how many started,
  // numbered 0 .. result-1: fewer than n when the system refuses one (no
  // memory, a limit on threads), and then no more are tried. Threads started
  // before are joined first. body must not throw.
  size_t start(size_t n, size_t stack_bytes, std::function<void(size_t)> body);
  // Waits until every started thread has ended.
  void join();
  size_t running() const { return threads_.size(); }

 private:
  struct Seat {
    PakThreads* owner;
    size_t number;
  };
  static void* enter(void* arg);

  std::function<void(size_t)> body_;
  std::vector<Seat> seats_;
  std::vector<pthread_t> threads_;
};

#endif  // PAK_THREADS_H
