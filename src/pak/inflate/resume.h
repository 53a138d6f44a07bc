// SPDX-License-Identifier: MIT
// A raw deflate stream resumed by zlib part way through: at a block start
// that need not lie on a byte, with the output before it as the window.
//
// zlib's state between two blocks is only its bit position and the last
// 32 KiB of output. inflatePrime gives it the bits of a byte that are still
// to come, inflateSetDictionary the window, so that distances reach as far
// back as that output and no further (a window shorter than 32 KiB keeps a
// distance past the stream's start refused). The input then goes on from the
// byte after the primed bits.
#ifndef PAK_INFLATE_RESUME_H
#define PAK_INFLATE_RESUME_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>

// Where a stream is resumed.
struct PakResumePoint {
  int bits = 0;                     // bits to come before the next whole byte of input (0 to 8)
  unsigned value = 0;               // those bits, the first to come lowest
  const uint8_t* window = nullptr;  // the output just before (up to 32 KiB)
  size_t window_len = 0;
};

// The point at bit `bit` (0 to 7) of byte `byte`: its bits from there on
// are still to come.
PakResumePoint resumeInByte_pak(uint8_t byte, unsigned bit);

// Sets zs, a raw inflater (inflateInit2 with -15) started and not yet fed,
// to go on from at. Returns Z_OK, or zlib's error (Z_MEM_ERROR: no memory
// for the window).
int resumeInflate_pak(z_stream* zs, const PakResumePoint& at);

// Starts zs as a raw inflater and resumes it at at. Returns Z_OK, or zlib's
// error with zs left ended.
int startResumedInflate_pak(z_stream* zs, const PakResumePoint& at);

#endif  // PAK_INFLATE_RESUME_H
