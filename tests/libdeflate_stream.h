// SPDX-License-Identifier: MIT
// A raw deflate stream made by libdeflate, for the decoders' differential
// tables (libdeflate's blocks and codes differ from zlib's). A build without
// libdeflate (Windows) leaves those streams out.
#ifndef TESTS_LIBDEFLATE_STREAM_H
#define TESTS_LIBDEFLATE_STREAM_H
#ifndef PAK_TESTS_WITHOUT_LIBDEFLATE

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>

inline std::string libdeflateStream(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), &out[0], out.size());
  libdeflate_free_compressor(c);
  EXPECT_GT(n, 0u);
  out.resize(n);
  return out;
}

#endif  // PAK_TESTS_WITHOUT_LIBDEFLATE
#endif  // TESTS_LIBDEFLATE_STREAM_H
