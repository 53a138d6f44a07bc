// SPDX-License-Identifier: MIT
// mount_read FILE REFERENCE COUNT: COUNT reads of 4 KiB at random offsets
// of FILE (a file of a mounted archive), each checked against the same bytes
// of REFERENCE. The kernel's cache of the file is dropped before every read,
// so that each one is served by the mount itself. Prints the median and the
// 90th percentile in milliseconds.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s FILE REFERENCE COUNT\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  int ref = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || ref < 0 || fstat(ref, &st) != 0 || st.st_size < 4096) {
    fprintf(stderr, "mount_read: cannot open %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  int count = atoi(argv[3]);
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  std::mt19937_64 rng(1);
  std::vector<double> ms;
  char buf[4096], want[4096];
  for (int i = 0; i < count; i++) {
    off_t off = off_t(rng() % uint64_t(st.st_size - 4096));
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    double t0 = now();
    ssize_t n = pread(fd, buf, sizeof buf, off);
    ms.push_back((now() - t0) * 1000);
    if (n != ssize_t(sizeof buf) || pread(ref, want, sizeof want, off) != n ||
        memcmp(buf, want, sizeof buf) != 0) {
      fprintf(stderr, "mount_read: wrong bytes at %lld\n", static_cast<long long>(off));
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  printf("%.3f %.3f\n", ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  return 0;
}
