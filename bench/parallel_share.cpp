// SPDX-License-Identifier: MIT
// parallel_share ARCHIVE.pak [THREADS...]: how the parallel inflater spends
// its time on the archive's large items. For each thread count (default 1
// and the processors online) it inflates every item the extractor would
// inflate in chunks, its output discarded as it is made, and prints the
// CPU time and wall time of that count, its CPU time over the first
// count's, the share of the output decoded as 16-bit symbols (chunks
// decoded ahead of their window), and the chunks decoded again because
// their border was not confirmed. One thread is the one-thread reader.
// PAK_BENCH_CHUNK_KIB sets the stored bytes of a chunk, to compare sizes.
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive.h"
#include "inflate_parallel.h"
#include "item_reader.h"
#include "platform.h"

namespace {

double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wallSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Inflates the item on one thread through the item reader; false if it fails.
bool inflateInOrder(const PakArchive& archive, const PakItem& item, uint8_t* piece) {
  PakItemReader reader;
  if (openItemReader_pak(&reader, archive.fd, archive.header, item) != 0) return false;
  int state;
  do {
    size_t n = 0;
    state = readItemPiece_pak(&reader, piece, PAK_PIECE_SIZE, &n);
  } while (state == PAK_ITEM_MORE);
  endInflater_pak(&reader.inflater);
  return state == PAK_ITEM_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ARCHIVE.pak [THREADS...]\n", argv[0]);
    return 2;
  }
  if (const char* kib = getenv("PAK_BENCH_CHUNK_KIB")) setItemChunk_pak(size_t(atol(kib)) << 10);
  std::vector<int> counts;
  for (int i = 2; i < argc; i++) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {1, cpuCount_pak()};
  PakArchive archive;
  PakError error;
  if (openArchive_pak(argv[1], &archive, &error) != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], describeError_pak(error).c_str());
    return 1;
  }
  std::vector<PakItem> large;
  const uint8_t* cursor = archive.index;
  uint32_t plen = archive.header.extracted_size;
  std::string name;
  PakItem item;
  while (plen > PAK_ITEM_SIZE && readItem_pak(&cursor, &plen, &item, &name) == 0)
    if (item.type != ITEM_TYPE_DIRECTORY && item.compressed_size >= PAK_PARALLEL_MIN_STORED)
      large.push_back(item);
  if (large.empty()) {
    fprintf(stderr, "%s: no item is inflated in chunks\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> piece(PAK_PIECE_SIZE);
  const PakDataSink discard = [](uint64_t, const uint8_t*, size_t) { return 0; };
  double first_cpu = 0;
  printf("threads  cpu_s  wall_s  cpu_ratio  wide_share  chunks  redecoded\n");
  for (size_t t = 0; t < counts.size(); t++) {
    PakParallelCounts& c = parallelCounts_pak();
    c.output = c.wide = c.chunks = c.redecoded = 0;
    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    for (const PakItem& it : large) {
      const uint64_t at = itemOffset_pak(archive.header, it);
      uint64_t produced = 0;
      int r = counts[t] < PAK_PARALLEL_MIN_THREADS
                  ? int(PAK_PARALLEL_UNUSED)
                  : inflateItemOnThreads_pak(archive.fd, at, it, counts[t], discard, false,
                                             &produced);
      if (r == PAK_PARALLEL_UNUSED)
        r = inflateInOrder(archive, it, piece.data()) ? int(PAK_ITEM_DONE) : int(PAK_ITEM_FAILED);
      if (r != PAK_ITEM_DONE) {
        fprintf(stderr, "%s: an item does not inflate\n", argv[1]);
        return 1;
      }
    }
    const double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0;
    if (t == 0) first_cpu = cpu;
    const double share = c.output ? double(c.wide.load()) / double(c.output.load()) : 0.0;
    printf("%7d  %5.2f  %6.3f  %9.2f  %10.3f  %6llu  %9llu\n", counts[t], cpu, wall,
           first_cpu > 0 ? cpu / first_cpu : 0.0, share, (unsigned long long)c.chunks.load(),
           (unsigned long long)c.redecoded.load());
  }
  closeArchive_pak(&archive);
  return 0;
}
