// SPDX-License-Identifier: MIT
// The decoding tables of the library's deflate decoders (see huffman_table.h).
//
// Format notes (RFC 1951, 3.2.2): the codes are canonical. Codes of one
// length are consecutive, in the order of their symbols, and shorter codes
// come before longer ones.
#include "huffman_table.h"

#include <cstring>

#include "deflate_tables.h"

PakHuffSymbols::PakHuffSymbols() {
  for (unsigned s = 0; s < 256; s++) litlen[s] = kPakHuffLit | (s << 16);
  litlen[256] = kPakHuffEob;
  for (unsigned s = 257; s < 286; s++)
    litlen[s] = (uint32_t(kPakLenBase[s - 257]) << 16) | (uint32_t(kPakLenExtra[s - 257]) << 8);
  litlen[286] = litlen[287] = kPakHuffBad;  // only in fixed blocks; zlib refuses them
  for (unsigned s = 0; s < 30; s++)
    dist[s] = (uint32_t(kPakDistBase[s]) << 16) | (uint32_t(kPakDistExtra[s]) << 8);
  dist[30] = dist[31] = kPakHuffBad;  // likewise
  for (unsigned s = 0; s < 19; s++) pre[s] = s << 16;
}

const PakHuffSymbols kPakHuffSymbols;

namespace {

struct Reversed {
  uint8_t byte[256];
  Reversed() {
    for (unsigned i = 0; i < 256; i++) {
      unsigned r = 0;
      for (unsigned b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
      byte[i] = uint8_t(r);
    }
  }
};
const Reversed kReversed;

// The low len bits of code, in reverse order.
inline unsigned reverse(unsigned code, unsigned len) {
  unsigned r = unsigned(kReversed.byte[code & 0xff]) << 8 | kReversed.byte[(code >> 8) & 0xff];
  return r >> (16 - len);
}

}  // namespace

bool buildHuffTable_pak(const uint8_t* lens, unsigned n, const uint32_t* syms, unsigned main_bits,
                        int kind, uint32_t* table) {
  // The lengths are counted, and the symbols sorted by length, in two
  // halves side by side, each with counters of its own: one run of equal
  // lengths then makes two chains of increments rather than one.
  const unsigned half = n / 2;
  unsigned count_a[16] = {}, count_b[16] = {};
  for (unsigned s = 0; s < half; s++) {
    count_a[lens[s]]++;
    count_b[lens[half + s]]++;
  }
  if (n & 1) count_b[lens[n - 1]]++;
  unsigned count[16];
  for (unsigned len = 0; len < 16; len++) count[len] = count_a[len] + count_b[len];
  unsigned max = 15;
  while (max > 0 && count[max] == 0) max--;
  const unsigned main_size = 1u << main_bits;
  if (max == 0) {
    if (kind == PAK_HUFF_CODES) return false;
    for (unsigned i = 0; i < main_size; i++) table[i] = kPakHuffBad | 1;
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= 15; len++) {
    left <<= 1;
    left -= int(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (kind == PAK_HUFF_CODES || max != 1)) return false;
  // Where each length's symbols go in sorted: the first half's from its
  // length's start, the second half's after them. Unused symbols (length
  // 0) go after all the used ones, where nothing reads them.
  unsigned offs_a[16], offs_b[16];
  unsigned at = 0;
  for (unsigned len = 1; len < 16; len++) {
    offs_a[len] = at;
    offs_b[len] = at + count_a[len];
    at += count[len];
  }
  offs_a[0] = at;
  offs_b[0] = at + count_a[0];
  uint16_t sorted[288];
  for (unsigned s = 0; s < half; s++) {
    sorted[offs_a[lens[s]]++] = uint16_t(s);
    sorted[offs_b[lens[half + s]]++] = uint16_t(half + s);
  }
  if (n & 1) sorted[offs_b[lens[n - 1]]++] = uint16_t(n - 1);

  // Codes up to main_bits long: each is placed in a table of 2^len entries
  // (its reversed code is below that), which then doubles by a copy of
  // itself, until it has 2^main_bits entries. Longer codes go to
  // sub-tables, one per distinct prefix of main_bits bits, each as large as
  // the longest code under its prefix needs.
  unsigned code = 0, idx = 0;
  if (left > 0) table[0] = table[1] = kPakHuffBad | 1;
  for (unsigned len = 1; len <= main_bits; len++, code <<= 1) {
    for (unsigned k = len <= max ? count[len] : 0; k > 0; k--, code++) {
      uint32_t sym = syms[sorted[idx++]];
      table[reverse(code, len)] = (sym & ~0x0f00u) | (len + ((sym >> 8) & 15)) | (len << 8);
    }
    if (len < main_bits) memcpy(table + (1u << len), table, sizeof(uint32_t) << len);
  }
  unsigned next_sub = main_size, prefix = ~0u, sub_start = 0, sub_bits = 0;
  for (unsigned len = main_bits + 1; len <= max; len++, code <<= 1) {
    for (unsigned k = count[len]; k > 0; k--, code++) {
      uint32_t sym = syms[sorted[idx++]];
      uint32_t e = (sym & ~0x0f00u) | (len + ((sym >> 8) & 15)) | (len << 8);
      unsigned rev = reverse(code, len);
      unsigned p = code >> (len - main_bits);
      if (p != prefix) {
        // The codes fill the prefix's space in order, shortest first, and
        // the code is complete (an incomplete one has no code this long):
        // its sub-table needs the fewest bits whose codes, k of this length
        // still to place and all the longer ones, cover 2^bits entries.
        prefix = p;
        sub_bits = len - main_bits;
        unsigned used = k;
        while (used < (1u << sub_bits)) {
          sub_bits++;
          used = (used << 1) + count[main_bits + sub_bits];
        }
        sub_start = next_sub;
        next_sub += 1u << sub_bits;
        table[rev & (main_size - 1)] = kPakHuffSub | (sub_bits << 8) | (sub_start << 16);
      }
      for (unsigned i = rev >> main_bits; i < (1u << sub_bits); i += 1u << (len - main_bits))
        table[sub_start + i] = e;
    }
  }
  return true;
}

void fixedLengths_pak(uint8_t lens[288 + 32]) {
  memset(lens, 8, 144);
  memset(lens + 144, 9, 112);
  memset(lens + 256, 7, 24);
  memset(lens + 280, 8, 8);
  memset(lens + 288, 5, 32);
}
