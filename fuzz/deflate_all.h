// SPDX-License-Identifier: MIT
// data as one raw deflate stream made by zlib at level, for the fuzz
// targets that build their inputs from what the fuzzer gives; empty when
// zlib cannot start.
#ifndef FUZZ_DEFLATE_ALL_H
#define FUZZ_DEFLATE_ALL_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string deflateAll(const uint8_t* data, size_t size, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, uLong(size)) + 16, '\0');
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = uInt(size);
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

#endif  // FUZZ_DEFLATE_ALL_H
