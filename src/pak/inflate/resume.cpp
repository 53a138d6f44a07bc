// SPDX-License-Identifier: MIT
// A raw deflate stream resumed by zlib at a bit position with a window
// (resume.h).
#include "resume.h"

PakResumePoint resumeInByte_pak(uint8_t byte, unsigned bit) {
  PakResumePoint at;
  if (bit != 0) {
    at.bits = int(8 - bit);
    at.value = unsigned(byte) >> bit;
  }
  return at;
}

int resumeInflate_pak(z_stream* zs, const PakResumePoint& at) {
  if (at.bits != 0) {
    const int r = inflatePrime(zs, at.bits, int(at.value));
    if (r != Z_OK) return r;
  }
  if (at.window_len != 0) return inflateSetDictionary(zs, at.window, uInt(at.window_len));
  return Z_OK;
}

int startResumedInflate_pak(z_stream* zs, const PakResumePoint& at) {
  *zs = z_stream{};
  int r = inflateInit2(zs, -15);
  if (r != Z_OK) return r;
  r = resumeInflate_pak(zs, at);
  if (r != Z_OK) inflateEnd(zs);
  return r;
}
