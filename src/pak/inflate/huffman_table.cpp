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
                        int kind, uint32_t* table, unsigned* bits) {
  // The lengths are read eight at a time, and eight unused symbols (length
  // 0) together are passed over: a small block's code leaves most symbols
  // unused, often in runs. The others are counted by two sets of counters
  // taking turns, so that a run of equal lengths makes two chains of
  // increments rather than one.
  alignas(8) uint8_t padded[288 + 8];
  memcpy(padded, lens, n);
  memset(padded + n, 0, 8);
  const unsigned groups = (n + 7) / 8;
  uint64_t used = 0;  // the groups with a length not 0 (at most 36)
  unsigned count_a[16] = {}, count_b[16] = {};
  for (unsigned g = 0; g < groups; g++) {
    const uint8_t* p = padded + 8 * g;
    uint64_t word;
    memcpy(&word, p, 8);
    if (word == 0) continue;
    used |= uint64_t(1) << g;
    for (unsigned k = 0; k < 8; k += 2) {
      count_a[p[k]]++;
      count_b[p[k + 1]]++;
    }
  }
  unsigned count[16];
  for (unsigned len = 0; len < 16; len++) count[len] = count_a[len] + count_b[len];
  unsigned max = 15;
  while (max > 0 && count[max] == 0) max--;
  if (bits != nullptr) {
    if (max > 0 && max < main_bits) main_bits = max;
    *bits = main_bits;
  }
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
  // Where each length's symbols go in sorted, in the order of the symbols.
  // The unused ones of the groups read (and the padding) go after all the
  // used ones, where nothing reads them.
  unsigned offs[16];
  unsigned at = 0;
  for (unsigned len = 1; len < 16; len++) {
    offs[len] = at;
    at += count[len];
  }
  offs[0] = at;
  uint16_t sorted[288 + 8];
  for (uint64_t left_groups = used; left_groups != 0; left_groups &= left_groups - 1) {
    const unsigned g = unsigned(__builtin_ctzll(left_groups));
    const uint8_t* p = padded + 8 * g;
    for (unsigned k = 0; k < 8; k++) sorted[offs[p[k]]++] = uint16_t(8 * g + k);
  }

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
