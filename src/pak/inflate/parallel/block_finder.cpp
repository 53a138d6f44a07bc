// SPDX-License-Identifier: MIT
// The block finder of the parallel inflater (block_finder.h).
#include "block_finder.h"

#include <cstring>

#include "chunk_decoder.h"

namespace {

// Tables for the search of a dynamic block header. The first 13 bits of a
// header: BFINAL, BTYPE (2 for dynamic), HLIT and HDIST (at most 29 each:
// 286 literal/length and 30 distance codes at most, as zlib admits).
struct HeaderTables {
  bool head[1 << 13];
  // The Kraft sum, in 128ths, of four 3-bit code length code lengths.
  uint16_t kraft[1 << 12];
  HeaderTables() {
    for (unsigned v = 0; v < (1u << 13); v++)
      head[v] = ((v >> 1) & 3) == 2 && ((v >> 3) & 31) <= 29 && ((v >> 8) & 31) <= 29;
    for (unsigned v = 0; v < (1u << 12); v++) {
      unsigned sum = 0;
      for (unsigned i = 0; i < 4; i++) {
        unsigned len = (v >> (3 * i)) & 7;
        if (len != 0) sum += 128u >> len;
      }
      kraft[v] = uint16_t(sum);
    }
  }
};

const HeaderTables& headerTables() {
  static const HeaderTables tables;
  return tables;
}

// Whether a dynamic block header seems to start at bit: its first fields
// are in range and its code length code is complete, as zlib wants it.
bool dynamicCandidate(const uint8_t* in, size_t in_len, uint64_t bit, const HeaderTables& t) {
  // The header and the code length code's lengths take at most 74 bits.
  size_t at = size_t(bit / 8);
  if (at + 16 > in_len) return false;
  uint64_t v0, v1;
  memcpy(&v0, in + at, 8);
  unsigned sh = unsigned(bit % 8);
  uint64_t lo = sh != 0 ? (v0 >> sh | uint64_t(in[at + 8]) << (64 - sh)) : v0;
  if (!t.head[lo & 0x1FFF]) return false;
  memcpy(&v1, in + at + 8, 8);
  if (sh != 0) lo = v0 >> sh | v1 << (64 - sh);
  const uint64_t hi = v1 >> sh;
  // The 4 + HCLEN lengths of 3 bits from bit 17 on (57 bits at most).
  const unsigned ncode = unsigned((lo >> 13) & 15) + 4;
  uint64_t f = lo >> 17 | hi << 47;
  f &= (uint64_t(1) << (3 * ncode)) - 1;
  unsigned kraft = 0;
  for (unsigned g = 0; g < 5; g++) kraft += t.kraft[(f >> (12 * g)) & 0xFFF];
  return kraft == 128;
}

// Which of the 8 bits of byte m may begin a dynamic block header, as a mask
// (bit k for bit k of the byte): BTYPE is 2, and neither HLIT nor HDIST is
// 30 or 31 (their upper four bits all set). The fields of all 8 are tested
// at once on the 64 bits from byte m on.
unsigned headsAt(const uint8_t* in, size_t in_len, size_t m) {
  if (m + 8 > in_len) return 0xFF;  // left to dynamicCandidate
  uint64_t x;
  memcpy(&x, in + m, 8);
  const uint64_t dynamic = ~(x >> 1) & (x >> 2);
  const uint64_t hlit_high = (x >> 4) & (x >> 5) & (x >> 6) & (x >> 7);
  const uint64_t hdist_high = (x >> 9) & (x >> 10) & (x >> 11) & (x >> 12);
  return unsigned(dynamic & ~hlit_high & ~hdist_high & 0xFF);
}

}  // namespace

void findAndDecodeChunk_pak(const uint8_t* in, size_t in_len, size_t from, size_t until,
                            uint64_t stop, PakChunk* c) {
  const HeaderTables& tables = headerTables();
  for (size_t m = from; m < until && m < in_len; m++) {
    // A stored block's LEN and NLEN at m + 2 (its header lies in byte m + 1 or before).
    size_t s = m + 2;
    if (s + 4 <= in_len && in[s] == uint8_t(~in[s + 2]) && in[s + 1] == uint8_t(~in[s + 3])) {
      decodeChunk_pak(in, in_len, kStoredKey | (uint64_t(s) << 1), stop, true, c);
      // LEN and NLEN alone are weak: a block must follow.
      if (!c->error && (c->blocks > 0 || c->final)) return;
    }
    for (unsigned heads = headsAt(in, in_len, m); heads != 0; heads &= heads - 1) {
      uint64_t bit = uint64_t(m) * 8 + unsigned(__builtin_ctz(heads));
      if (!dynamicCandidate(in, in_len, bit, tables)) continue;
      decodeChunk_pak(in, in_len, bit, stop, true, c);
      if (!c->error) return;
    }
  }
  resetChunk_pak(c);
  c->found = false;
}
