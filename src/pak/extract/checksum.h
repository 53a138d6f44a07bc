// SPDX-License-Identifier: MIT
// The CRC-32 of an item's bytes as extraction writes them, taken while they
// pass: in order (a piece at a time), or as ranges at offsets in any order
// and from any thread (the parallel inflater's sink), joined in offset
// order at the end. The zeros past a stream that ends short count too.
#ifndef PAK_EXTRACT_CHECKSUM_H
#define PAK_EXTRACT_CHECKSUM_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "metadata.h"

class PakRangeCrc {
 public:
  // The bytes [offset, offset + len); each range once, ranges not overlapping.
  void add(uint64_t offset, const uint8_t* data, size_t len) {
    if (len == 0) return;
    const uint32_t crc = crc32_pak(0, data, len);
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back(Range{offset, len, crc});
  }
  // The CRC-32 of the first size bytes: the ranges from 0 on, then zeros.
  // Ranges that leave a gap or reach past size make it one no item matches
  // (*whole set false).
  uint32_t total(uint64_t size, bool* whole) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.offset < b.offset; });
    uint32_t crc = 0;
    uint64_t at = 0;
    *whole = true;
    for (const Range& r : ranges_) {
      if (r.offset != at) *whole = false;
      crc = crc32Combine_pak(crc, r.crc, r.len);
      at = r.offset + r.len;
    }
    if (at > size) *whole = false;
    else crc = crc32Zeros_pak(crc, size - at);
    return crc;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.clear();
  }

 private:
  struct Range {
    uint64_t offset;
    uint64_t len;
    uint32_t crc;
  };
  std::mutex mutex_;
  std::vector<Range> ranges_;
};

#endif  // PAK_EXTRACT_CHECKSUM_H
