// SPDX-License-Identifier: MIT
// CRC-32 (the gzip/zlib polynomial) by folding 16-byte lanes with carry-less
// multiplication, where the processor has it.
//
// The message is a polynomial over GF(2), its first bit the highest power;
// the CRC is (message · x^32) mod P. Folding replaces a 128-bit lane A that is
// followed by L more bits with A·x^L mod P, a polynomial of fewer than 96
// bits that is added to the lane L bits later. With A = H·x^64 + L0 that is
// H·(x^(L+64) mod P) + L0·(x^L mod P): two 64×33-bit carry-less products.
// In the bit-reflected order that CRC-32 uses, a lane's low half holds H, and
// a product's bits land one place and 32 places off from the lane's order, so
// the constants are x^(L+32) and x^(L-32) mod P, reflected over 33 bits.
//
// What is left after folding is one lane whose own CRC (from a zero state,
// with no final inversion) is the state after all the bytes folded; the
// table-driven routine finishes it and the tail shorter than a lane.
#include "crc32_fold.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PAK_CRC32_FOLD 1
#include <immintrin.h>
#endif

namespace {

#ifdef PAK_CRC32_FOLD

// x^n mod P, with P = x^32 + 0x04C11DB7, the powers as bits (bit d is x^d).
constexpr uint64_t powerModP(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if (r & (uint64_t(1) << 32)) r ^= 0x104C11DB7u;
  }
  return r;
}

// The constant that multiplies a lane's half: x^n mod P with its 32 bits
// reversed, one place up (the 33-bit reflected form).
constexpr uint64_t foldConstant(unsigned n) {
  uint64_t v = powerModP(n), r = 0;
  for (unsigned i = 0; i < 32; i++)
    if (v & (uint64_t(1) << i)) r |= uint64_t(1) << (31 - i);
  return r << 1;
}

// Over 4 lanes (512 bits) and over one lane (128 bits).
constexpr uint64_t kFold4Low = foldConstant(4 * 128 + 32);
constexpr uint64_t kFold4High = foldConstant(4 * 128 - 32);
constexpr uint64_t kFold1Low = foldConstant(128 + 32);
constexpr uint64_t kFold1High = foldConstant(128 - 32);
static_assert(kFold4Low == 0x154442bd4u && kFold1High == 0x0ccaa009eu,
              "the folding constants of the CRC-32 polynomial");

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i k,
                                                          __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the whole lanes of at least 64 bytes, starting from the state ~crc,
// and returns the CRC-32 after them; *used is the bytes taken.
__attribute__((target("pclmul,sse2"))) uint32_t foldLanes(uint32_t crc, const uint8_t* p,
                                                         size_t len, size_t* used,
                                                         Crc32Tail tail) {
  const uint8_t* const start = p;
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(~crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  len -= 64;
  const __m128i k4 = _mm_set_epi64x(int64_t(kFold4High), int64_t(kFold4Low));
  while (len >= 64) {
    x0 = fold(x0, k4, load(p));
    x1 = fold(x1, k4, load(p + 16));
    x2 = fold(x2, k4, load(p + 32));
    x3 = fold(x3, k4, load(p + 48));
    p += 64;
    len -= 64;
  }
  const __m128i k1 = _mm_set_epi64x(int64_t(kFold1High), int64_t(kFold1Low));
  __m128i x = fold(fold(fold(x0, k1, x1), k1, x2), k1, x3);
  while (len >= 16) {
    x = fold(x, k1, load(p));
    p += 16;
    len -= 16;
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
  *used = size_t(p - start);
  // The lane's CRC from a zero state is the state after the folded bytes:
  // the table routine starts from ~0xFFFFFFFF, which is zero.
  return tail(0xFFFFFFFFu, last, sizeof last);
}

bool haveCarrylessMultiply() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return have;
}

#endif  // PAK_CRC32_FOLD

}  // namespace

uint32_t crc32Fold_pak(uint32_t crc, const uint8_t* data, size_t len, Crc32Tail tail) {
#ifdef PAK_CRC32_FOLD
  if (len >= 64 && haveCarrylessMultiply()) {
    size_t used = 0;
    crc = foldLanes(crc, data, len, &used, tail);
    data += used;
    len -= used;
  }
#endif
  return len == 0 ? crc : tail(crc, data, len);
}
