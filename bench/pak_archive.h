// Loads a whole PAK archive into memory for the benchmark's helper programs
// and lists its items with the paths the extractor gives them.
#ifndef BENCH_PAK_ARCHIVE_H
#define BENCH_PAK_ARCHIVE_H

#include <cstdint>
#include <string>
#include <vector>

#include "pak.h"

struct BenchItem {
  PakItem record;
  bool directory;
  std::string path;  // resolved, relative; "" for the top
};

struct BenchArchive {
  std::vector<uint8_t> bytes;  // the whole archive file
  PakHeader header;
  std::vector<BenchItem> items;
  // The stored bytes of a file item, or nullptr when they lie past the end.
  const uint8_t* stored(const PakItem& item) const;
};

// Reads path into *archive, inflates its index and walks it the way the
// extractor does. Returns 0, or -1 with a message on standard error.
int loadArchive(const char* path, BenchArchive* archive);

#endif  // BENCH_PAK_ARCHIVE_H
