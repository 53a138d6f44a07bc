// SPDX-License-Identifier: MIT
// The decoding tables of the library's own deflate decoders (the one-thread
// decoder and the chunk decoder of the parallel inflater), and their copy of
// a match in bytes. A table has one 32-bit entry per index of the next bits
// of the input, reversed as deflate sends its codes most significant bit
// first.
//
// An entry:
//   bits 0-4   the bits to drop: the code's length (all of it, also in a
//              sub-table) plus the extra bits that follow it
//   bits 5-7   zero, so that the low byte is the count to drop: a shift by
//              the whole entry (which the processor takes modulo 64) or a
//              subtraction of it from a bit count that is read modulo 256
//              drops the right number of bits
//   bits 8-11  the code's length, where the extra bits begin; in a sub-table
//              pointer, the sub-table's index bits
//   bit 12     a sub-table pointer, its start in bits 16-31
//   bit 13     an invalid code: zlib refuses it when it comes
//   bit 14     a literal, whose byte is the value
//   bit 15     the end of the block
//   bits 16-31 the literal, the length or distance base, the sub-table start
//
// The builder refuses the sets zlib's inflate_table refuses: over-subscribed
// ones, and incomplete ones except a literal/length or distance code whose
// longest code has length 1. A set of no codes zlib takes for those two; an
// unused code then decodes as invalid. For the code-length code it refuses
// the empty set too, which zlib takes and then fails on (every length reads
// as 0, so end-of-block has none).
#ifndef PAK_HUFFMAN_TABLE_H
#define PAK_HUFFMAN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint32_t kPakHuffSub = 1u << 12, kPakHuffBad = 1u << 13, kPakHuffLit = 1u << 14,
                   kPakHuffEob = 1u << 15;

// Index bits of the main tables; longer codes go to sub-tables.
constexpr unsigned kPakLitBits = 11, kPakDistBits = 8, kPakPreBits = 7;
constexpr size_t kPakLitTable = (size_t(1) << kPakLitBits) + (size_t(288) << (15 - kPakLitBits));
constexpr size_t kPakDistTable = (size_t(1) << kPakDistBits) + (size_t(32) << (15 - kPakDistBits));

// What each symbol decodes to, with its count of extra bits in bits 8-11;
// the builder adds the code's length.
struct PakHuffSymbols {
  uint32_t litlen[288];
  uint32_t dist[32];
  uint32_t pre[19];
  PakHuffSymbols();
};
extern const PakHuffSymbols kPakHuffSymbols;

// Which code a table is for: the code-length code, literal/length, distance.
enum { PAK_HUFF_CODES, PAK_HUFF_LENS, PAK_HUFF_DISTS };

// Builds into table (kPakLitTable, kPakDistTable or 1 << kPakPreBits
// entries) the decoding table of n code lengths whose symbols decode to
// syms. Returns false where zlib refuses the code. With bits set, a code
// whose longest length is under main_bits gets a main table of that many
// index bits only (less to fill for a small block's code), which *bits
// says; its lookups mask the next bits to it. Sub-tables then come only
// with the whole main_bits.
bool buildHuffTable_pak(const uint8_t* lens, unsigned n, const uint32_t* syms, unsigned main_bits,
                        int kind, uint32_t* table, unsigned* bits = nullptr);

// The code lengths of the fixed block's codes: 288 literal/length, then 32
// distance.
void fixedLengths_pak(uint8_t lens[288 + 32]);

// The entry for the next code in table, whose main part has main_bits index
// bits, from the bit buffer bb.
inline uint32_t huffLookup_pak(const uint32_t* table, uint64_t bb, unsigned main_bits) {
  uint32_t e = table[bb & ((1u << main_bits) - 1)];
  if (e & kPakHuffSub) e = table[(e >> 16) + ((bb >> main_bits) & ((1u << ((e >> 8) & 15)) - 1))];
  return e;
}

// A length or distance of entry e: the base plus the extra bits after the
// code, from the bit buffer as it was before the entry's bits were dropped.
inline size_t huffValue_pak(uint32_t e, uint64_t saved) {
  return size_t(e >> 16) + size_t((saved & ((uint64_t(1) << (e & 31)) - 1)) >> ((e >> 8) & 15));
}

// Copies a match of len bytes (at least 3) from dist bytes back; may write
// up to 7 bytes past its end. A distance under 8 repeats a pattern of dist
// bytes: after the first 8 bytes, made one by one, the bytes a multiple of
// dist of at least 8 back are the same, and can be copied 8 at a time.
inline void copyMatch_pak(uint8_t* op, size_t dist, size_t len) {
  static constexpr uint8_t kPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};
  uint8_t* end = op + len;
  const uint8_t* src;
  if (dist >= 8) {
    src = op - dist;
  } else if (dist == 1) {
    uint64_t v = uint64_t(op[-1]) * 0x0101010101010101ull;
    do {
      memcpy(op, &v, 8);
      op += 8;
    } while (op < end);
    return;
  } else {
    for (int i = 0; i < 8; i++) op[i] = op[i - int(dist)];
    op += 8;
    src = op - kPeriod[dist];
  }
  while (op < end) {
    memcpy(op, src, 8);
    op += 8;
    src += 8;
  }
}

// The same, byte by byte, writing nothing past the match: where the space
// may end right after it (a caller's buffer).
inline void copyMatchExact_pak(uint8_t* op, size_t dist, size_t len) {
  const uint8_t* const src = op - dist;
  for (size_t i = 0; i < len; i++) op[i] = src[i];
}

// The same for the decoders' fast loops, which keep room for a whole match
// and more after it: writes up to max(len + 15, 48) bytes from op. Most
// matches are short, so the first 40 or 48 bytes go in fixed steps with no
// test of the length; only longer ones loop. Words of 16 bytes copy a match
// at least that far back, words of 8 one at least 8 back (neither reads a
// byte it has still to write); shorter distances repeat a pattern as
// copyMatch_pak does.
inline void copyMatchFast_pak(uint8_t* op, size_t dist, size_t len) {
  const uint8_t* src = op - dist;
  uint8_t* const end = op + len;
  if (dist >= 16) {
    memcpy(op, src, 16);
    memcpy(op + 16, src + 16, 16);
    memcpy(op + 32, src + 32, 16);
    if (len <= 48) return;
    op += 48;
    src += 48;
    do {
      memcpy(op, src, 16);
      op += 16;
      src += 16;
    } while (op < end);
    return;
  }
  if (dist >= 8) {
    memcpy(op, src, 8);
    memcpy(op + 8, src + 8, 8);
    memcpy(op + 16, src + 16, 8);
    memcpy(op + 24, src + 24, 8);
    memcpy(op + 32, src + 32, 8);
    if (len <= 40) return;
    op += 40;
    src += 40;
    do {
      memcpy(op, src, 8);
      op += 8;
      src += 8;
    } while (op < end);
    return;
  }
  copyMatch_pak(op, dist, len);
}

#endif  // PAK_HUFFMAN_TABLE_H
