// The one-thread raw deflate decoder: table lookups over a 64-bit bit
// buffer, two literals per refill, matches copied eight bytes at a time.
//
// Format notes (RFC 1951). Bits are read from the low end of each byte. A
// block starts with BFINAL (1 bit) and BTYPE (2 bits): 0 stored (to the byte
// boundary, LEN and NLEN = ~LEN, then LEN bytes), 1 fixed codes, 2 dynamic
// codes (HLIT, HDIST, HCLEN, then the code-length code's lengths in a fixed
// order, then the literal/length and distance code lengths coded with it,
// with 16 repeating the previous length, 17 and 18 runs of zeros). Huffman
// codes are canonical and sent most significant bit first, so the tables
// are indexed by the code's bits reversed. A match's distance may reach up
// to 32768 bytes back, never before the first byte of the stream.
//
// Every stop is at a symbol's start: the bit position and the bytes made
// are all that a resumed call needs, besides the block's tables. A symbol
// that would read past the held input, or write past the room, is taken
// back before any of its bytes count.
#include "inflate_fast.h"

#include <cstring>
#include <new>

#include "deflate_tables.h"

namespace {

enum { kHeader, kStored, kCoded, kDone };

// Input past in_end reads as zeros for this many bytes, so that the bit
// buffer can be filled eight bytes at a time and a whole dynamic header
// (at most 563 bytes) read before its end is checked.
constexpr size_t kPad = 1024;
// Matches are written in eight-byte steps and may pass their end by 7.
constexpr size_t kOutSlack = 64;

// A table entry:
//   bits 0-4   the bits to drop: the code's length (all of it, also in a
//              sub-table) plus the extra bits that follow it
//   bit 5      a literal, whose byte is the value
//   bit 6      a sub-table: bits 8-12 its index bits, the value its start
//   bit 7      the end of the block
//   bits 8-12  the code's length, where the extra bits begin
//   bit 13     an invalid code: zlib refuses it when it comes
//   bits 16-31 the literal, the length or distance base, the sub-table start
constexpr uint32_t kLit = 1u << 5, kSub = 1u << 6, kEob = 1u << 7, kBad = 1u << 13;

constexpr unsigned kLitBits = 11, kDistBits = 8, kPreBits = 7;
constexpr unsigned kLitMask = (1u << kLitBits) - 1, kDistMask = (1u << kDistBits) - 1;
constexpr size_t kLitTable = (size_t(1) << kLitBits) + (size_t(288) << (15 - kLitBits));
constexpr size_t kDistTable = (size_t(1) << kDistBits) + (size_t(32) << (15 - kDistBits));

// What each symbol decodes to, with its count of extra bits in bits 8-12;
// buildTable adds the code's length.
struct SymbolEntries {
  uint32_t litlen[288];
  uint32_t dist[32];
  uint32_t pre[19];
  SymbolEntries() {
    for (unsigned s = 0; s < 256; s++) litlen[s] = kLit | (s << 16);
    litlen[256] = kEob;
    for (unsigned s = 257; s < 286; s++)
      litlen[s] = (uint32_t(kPakLenBase[s - 257]) << 16) | (uint32_t(kPakLenExtra[s - 257]) << 8);
    litlen[286] = litlen[287] = kBad;  // only in fixed blocks; zlib refuses them
    for (unsigned s = 0; s < 30; s++)
      dist[s] = (uint32_t(kPakDistBase[s]) << 16) | (uint32_t(kPakDistExtra[s]) << 8);
    dist[30] = dist[31] = kBad;  // likewise
    for (unsigned s = 0; s < 19; s++) pre[s] = s << 16;
  }
};
const SymbolEntries kSymbols;

enum { kCodes, kLens, kDists };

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

// Builds the decoding table of n code lengths. Refuses the sets zlib's
// inflate_table refuses: over-subscribed ones, and incomplete ones except a
// literal/length or distance code whose longest code has length 1. A set of
// no codes zlib takes for those two; an unused code then decodes as
// invalid. For the code-length code this refuses the empty set too, which
// zlib takes and then fails on (every length reads as 0, so end-of-block
// has none).
bool buildTable(const uint8_t* lens, unsigned n, const uint32_t* syms, unsigned main_bits, int kind,
                uint32_t* table) {
  unsigned count[16] = {};
  for (unsigned s = 0; s < n; s++) count[lens[s]]++;
  unsigned max = 15;
  while (max > 0 && count[max] == 0) max--;
  const unsigned main_size = 1u << main_bits;
  if (max == 0) {
    if (kind == kCodes) return false;
    for (unsigned i = 0; i < main_size; i++) table[i] = kBad | 1;
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= 15; len++) {
    left <<= 1;
    left -= int(count[len]);
    if (left < 0) return false;
  }
  if (left > 0 && (kind == kCodes || max != 1)) return false;
  unsigned offs[16];
  offs[1] = 0;
  for (unsigned len = 1; len < 15; len++) offs[len + 1] = offs[len] + count[len];
  uint16_t sorted[288];
  for (unsigned s = 0; s < n; s++)
    if (lens[s] != 0) sorted[offs[lens[s]]++] = uint16_t(s);

  // Codes up to main_bits long: each is placed in a table of 2^len entries
  // (its reversed code is below that), which then doubles by a copy of
  // itself, until it has 2^main_bits entries. Longer codes go to
  // sub-tables of 2^(max - main_bits) entries, one per distinct prefix.
  const unsigned sub_bits = max > main_bits ? max - main_bits : 0;
  unsigned code = 0, idx = 0;
  if (left > 0) table[0] = table[1] = kBad | 1;
  for (unsigned len = 1; len <= main_bits; len++, code <<= 1) {
    for (unsigned k = len <= max ? count[len] : 0; k > 0; k--, code++) {
      uint32_t sym = syms[sorted[idx++]];
      table[reverse(code, len)] = (sym & ~0x1f00u) | (len + ((sym >> 8) & 31)) | (len << 8);
    }
    if (len < main_bits) memcpy(table + (1u << len), table, sizeof(uint32_t) << len);
  }
  unsigned next_sub = main_size, prefix = ~0u, sub_start = 0;
  for (unsigned len = main_bits + 1; len <= max; len++, code <<= 1) {
    for (unsigned k = 0; k < count[len]; k++, code++) {
      uint32_t sym = syms[sorted[idx++]];
      uint32_t e = (sym & ~0x1f00u) | (len + ((sym >> 8) & 31)) | (len << 8);
      unsigned rev = reverse(code, len);
      unsigned p = code >> (len - main_bits);
      if (p != prefix) {
        prefix = p;
        sub_start = next_sub;
        next_sub += 1u << sub_bits;
        table[rev & (main_size - 1)] = kSub | (sub_bits << 8) | (sub_start << 16);
      }
      for (unsigned i = rev >> main_bits; i < (1u << sub_bits); i += 1u << (len - main_bits))
        table[sub_start + i] = e;
    }
  }
  return true;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as the archive format is
}

// Copies a match of len bytes (at least 3) from dist bytes back; may write
// up to 7 bytes past its end. A distance under 8 repeats a pattern of dist
// bytes: after the first 8 bytes, made one by one, the bytes a multiple of
// dist of at least 8 back are the same, and can be copied 8 at a time.
inline void copyMatch(uint8_t* op, size_t dist, size_t len) {
  static const uint8_t kPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};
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

}  // namespace

int startFast_pak(PakFastInflate* f) {
  if (!f->in) {
    f->in.reset(new (std::nothrow) uint8_t[f->in_size + kPad]);
    f->out.reset(new (std::nothrow) uint8_t[f->out_size + kOutSlack]);
    f->window.reset(new (std::nothrow) uint8_t[PAK_FAST_WINDOW]);
    f->litlen.reset(new (std::nothrow) uint32_t[kLitTable]);
    f->dist.reset(new (std::nothrow) uint32_t[kDistTable]);
    f->fixed_loaded = false;
    if (!f->in || !f->out || !f->window || !f->litlen || !f->dist) {
      f->in.reset();
      return -1;
    }
  }
  memset(f->in.get(), 0, kPad);
  f->in_base = 0;
  f->in_end = 0;
  f->bit = 0;
  f->out_base = 0;
  f->made = 0;
  f->given = 0;
  f->block_bit = 0;
  f->block_out = 0;
  f->window_saved = false;
  f->mode = kHeader;
  f->last = false;
  f->stored_left = 0;
  return 0;
}

size_t fastRoom_pak(PakFastInflate* f) {
  size_t keep = size_t((f->block_bit >> 3) - f->in_base);
  if (f->in_size - f->in_end < f->in_size / 4 && keep > 0) {
    memmove(f->in.get(), f->in.get() + keep, f->in_end - keep);
    f->in_end -= keep;
    f->in_base += keep;
    f->bit -= uint64_t(keep) * 8;
    memset(f->in.get() + f->in_end, 0, kPad);
  }
  return f->in_size - f->in_end;
}

void feedFast_pak(PakFastInflate* f, const uint8_t* data, size_t n) {
  memcpy(f->in.get() + f->in_end, data, n);
  fedFast_pak(f, n);
}

void fedFast_pak(PakFastInflate* f, size_t n) {
  f->in_end += n;
  memset(f->in.get() + f->in_end, 0, kPad);
}

void slideFast_pak(PakFastInflate* f) {
  size_t from = f->made > PAK_FAST_WINDOW ? f->made - PAK_FAST_WINDOW : 0;
  if (f->given < from) from = f->given;
  if (from == 0) return;
  // The window before the block's start goes to its own buffer before the
  // first slide that would drop part of it; until then out still holds it.
  if (!f->window_saved) {
    uint64_t start = f->block_out > PAK_FAST_WINDOW ? f->block_out - PAK_FAST_WINDOW : 0;
    if (start < f->out_base + from) {
      memcpy(f->window.get(), f->out.get() + (start - f->out_base), size_t(f->block_out - start));
      f->window_saved = true;
    }
  }
  memmove(f->out.get(), f->out.get() + from, f->made - from);
  f->out_base += from;
  f->made -= from;
  f->given -= from;
}

const uint8_t* fastWindow_pak(const PakFastInflate* f, size_t* len) {
  uint64_t start = f->block_out > PAK_FAST_WINDOW ? f->block_out - PAK_FAST_WINDOW : 0;
  *len = size_t(f->block_out - start);
  if (f->window_saved) return f->window.get();
  return f->out.get() + (start - f->out_base);
}

namespace {

// The decoder's body, compiled twice where the processor may have BMI2, whose
// shifts by a register count make the bit buffer cheaper.
inline __attribute__((always_inline)) int decode(PakFastInflate* f, uint64_t out_limit,
                                                 bool input_final) {
  if (f->mode == kDone) return PAK_FAST_DONE;
  const uint8_t* const in = f->in.get();
  const uint64_t in_bits = uint64_t(f->in_end) * 8;
  const uint8_t* const in_end = in + f->in_end;
  uint8_t* const out = f->out.get();
  const uint64_t out_base = f->out_base;
  uint8_t* op = out + f->made;
  const uint64_t limit_rel = out_limit - f->out_base;
  const bool declared = limit_rel <= f->out_size;
  uint8_t* const op_limit = out + (declared ? size_t(limit_rel) : f->out_size);
  // Where a symbol that does not fit leaves the decoding.
  const int no_room = declared ? PAK_FAST_ZLIB : PAK_FAST_NEED_ROOM;
  const int no_input = input_final ? PAK_FAST_ZLIB : PAK_FAST_NEED_INPUT;
  const uint32_t* const lt = f->litlen.get();
  const uint32_t* const dt = f->dist.get();

  const uint8_t* ip = in + (f->bit >> 3);
  uint64_t bb = 0;
  unsigned bc = 0;

#define REFILL()            \
  do {                      \
    bb |= load64(ip) << bc; \
    ip += (63 - bc) >> 3;   \
    bc |= 56;               \
  } while (0)
#define DROP(n)        \
  do {                 \
    bb >>= (n);        \
    bc -= unsigned(n); \
  } while (0)
#define BITS(n) (bb & ((uint64_t(1) << (n)) - 1))
// A length or distance: the base plus the extra bits after the code, from
// the bit buffer as it was before the entry's bits were dropped.
#define VALUE(e, saved) \
  (size_t((e) >> 16) + size_t(((saved) & ((uint64_t(1) << ((e)&31)) - 1)) >> (((e) >> 8) & 31)))
#define CONSUMED() (uint64_t(ip - in) * 8 - bc)
#define SAVE()                                                        \
  do {                                                                \
    f->bit = f->mode == kStored ? uint64_t(ip - in) * 8 : CONSUMED(); \
    f->made = size_t(op - out);                                       \
  } while (0)

  if (f->mode != kStored) {
    REFILL();
    DROP(f->bit & 7);
  }

  for (;;) {
    if (f->mode == kHeader) {
      const uint64_t start = CONSUMED();
      f->block_bit = f->in_base * 8 + start;
      f->block_out = f->out_base + uint64_t(op - out);
      f->window_saved = false;
      REFILL();
      f->last = bb & 1;
      unsigned type = unsigned(bb >> 1) & 3;
      DROP(3);
      if (CONSUMED() > in_bits) {
        f->bit = start;
        f->made = size_t(op - out);
        return no_input;
      }
      bool ok = true;
      if (type == 0) {
        DROP(bc & 7);
        uint32_t len = uint32_t(bb & 0xffff), nlen = uint32_t((bb >> 16) & 0xffff);
        DROP(32);
        ok = len == (~nlen & 0xffff);
        if (CONSUMED() > in_bits) {
          f->bit = start;
          f->made = size_t(op - out);
          return no_input;
        }
        if (!ok) return PAK_FAST_ZLIB;
        ip = in + CONSUMED() / 8;
        bb = 0;
        bc = 0;
        f->stored_left = len;
        f->mode = kStored;
      } else if (type == 1) {
        if (!f->fixed_loaded) {
          uint8_t lens[288 + 32];
          memset(lens, 8, 144);
          memset(lens + 144, 9, 112);
          memset(lens + 256, 7, 24);
          memset(lens + 280, 8, 8);
          memset(lens + 288, 5, 32);
          buildTable(lens, 288, kSymbols.litlen, kLitBits, kLens, f->litlen.get());
          buildTable(lens + 288, 32, kSymbols.dist, kDistBits, kDists, f->dist.get());
          f->fixed_loaded = true;
        }
        f->mode = kCoded;
      } else if (type == 2) {
        unsigned hlit = unsigned(BITS(5)) + 257;
        DROP(5);
        unsigned hdist = unsigned(BITS(5)) + 1;
        DROP(5);
        unsigned hclen = unsigned(BITS(4)) + 4;
        DROP(4);
        uint8_t lens[288 + 32];
        uint32_t pre[1u << kPreBits];
        ok = hlit <= 286 && hdist <= 30;
        if (ok) {
          uint8_t pre_lens[19] = {};
          for (unsigned i = 0; i < hclen; i++) {
            REFILL();
            pre_lens[kPakCodeLengthOrder[i]] = uint8_t(BITS(3));
            DROP(3);
          }
          ok = buildTable(pre_lens, 19, kSymbols.pre, kPreBits, kCodes, pre);
        }
        const unsigned total = hlit + hdist;
        unsigned n = 0;
        while (ok && n < total) {
          REFILL();
          uint32_t e = pre[BITS(kPreBits)];
          DROP(e & 31);
          unsigned sym = e >> 16;
          if (sym < 16) {
            lens[n++] = uint8_t(sym);
            continue;
          }
          unsigned rep;
          uint8_t v = 0;
          if (sym == 16) {
            if (n == 0) {
              ok = false;
              break;
            }
            v = lens[n - 1];
            rep = 3 + unsigned(BITS(2));
            DROP(2);
          } else if (sym == 17) {
            rep = 3 + unsigned(BITS(3));
            DROP(3);
          } else {
            rep = 11 + unsigned(BITS(7));
            DROP(7);
          }
          if (n + rep > total) {
            ok = false;
            break;
          }
          memset(lens + n, v, rep);
          n += rep;
        }
        ok = ok && lens[256] != 0 &&
             buildTable(lens, hlit, kSymbols.litlen, kLitBits, kLens, f->litlen.get()) &&
             buildTable(lens + hlit, hdist, kSymbols.dist, kDistBits, kDists, f->dist.get());
        f->fixed_loaded = false;
        if (CONSUMED() > in_bits) {
          f->bit = start;
          f->made = size_t(op - out);
          return no_input;
        }
        if (!ok) return PAK_FAST_ZLIB;
        f->mode = kCoded;
      } else {
        return PAK_FAST_ZLIB;
      }
    }

    if (f->mode == kStored) {
      while (f->stored_left > 0) {
        size_t n = f->stored_left;
        size_t have = size_t(in_end - ip), room = size_t(op_limit - op);
        if (n > have) n = have;
        if (n > room) n = room;
        memcpy(op, ip, n);
        op += n;
        ip += n;
        f->stored_left -= uint32_t(n);
        if (f->stored_left == 0) break;
        SAVE();
        return n == have ? no_input : no_room;
      }
    } else {
      // A coded block, up to its end.
#define LOOKUP(t, mask, main_bits)                                                              \
  ({                                                                                            \
    uint32_t e_ = t[bb & (mask)];                                                               \
    if (e_ & kSub) e_ = t[(e_ >> 16) + ((bb >> (main_bits)) & ((1u << ((e_ >> 8) & 31)) - 1))]; \
    e_;                                                                                         \
  })
      for (;;) {
        uint32_t e;
        uint64_t saved;
        if (in_end - ip >= 16 && op_limit - op >= 264) {
          // All the bits a symbol and its match can take are held, and the
          // room for both: no check but the codes themselves. Up to three
          // literals per refill; a refill keeps the low bits, and so the
          // entry looked up before it.
          REFILL();
          e = LOOKUP(lt, kLitMask, kLitBits);
          if (e & kLit) {
            DROP(e & 31);
            *op++ = uint8_t(e >> 16);
            e = LOOKUP(lt, kLitMask, kLitBits);
            if (e & kLit) {
              DROP(e & 31);
              *op++ = uint8_t(e >> 16);
              e = LOOKUP(lt, kLitMask, kLitBits);
              if (e & kLit) {
                DROP(e & 31);
                *op++ = uint8_t(e >> 16);
                continue;
              }
            }
            REFILL();
          }
          saved = bb;
          DROP(e & 31);
          if (e & (kEob | kBad)) {
            if (e & kBad) return PAK_FAST_ZLIB;
            break;
          }
          size_t len = VALUE(e, saved);
          uint32_t d = LOOKUP(dt, kDistMask, kDistBits);
          saved = bb;
          DROP(d & 31);
          if (d & kBad) return PAK_FAST_ZLIB;
          size_t dist = VALUE(d, saved);
          if (dist > out_base + uint64_t(op - out)) return PAK_FAST_ZLIB;
          copyMatch(op, dist, len);
          op += len;
          continue;
        }
        // Near the end of the held input or of the room: one symbol at a
        // time, taken back when it reads past the input or does not fit.
        const uint8_t* s_ip = ip;
        uint64_t s_bb = bb;
        unsigned s_bc = bc;
#define TAKE_BACK(status) \
  do {                    \
    ip = s_ip;            \
    bb = s_bb;            \
    bc = s_bc;            \
    SAVE();               \
    return status;        \
  } while (0)
        REFILL();
        e = LOOKUP(lt, kLitMask, kLitBits);
        saved = bb;
        DROP(e & 31);
        if (CONSUMED() > in_bits) TAKE_BACK(no_input);
        if (e & kLit) {
          if (op >= op_limit) TAKE_BACK(no_room);
          *op++ = uint8_t(e >> 16);
          continue;
        }
        if (e & (kEob | kBad)) {
          if (e & kBad) return PAK_FAST_ZLIB;
          break;
        }
        size_t len = VALUE(e, saved);
        REFILL();
        uint32_t d = LOOKUP(dt, kDistMask, kDistBits);
        saved = bb;
        DROP(d & 31);
        if (CONSUMED() > in_bits) TAKE_BACK(no_input);
        if (d & kBad) return PAK_FAST_ZLIB;
        size_t dist = VALUE(d, saved);
        if (dist > out_base + uint64_t(op - out)) return PAK_FAST_ZLIB;
        if (size_t(op_limit - op) < len) TAKE_BACK(no_room);
        copyMatch(op, dist, len);
        op += len;
      }
    }
    // The block has ended.
    if (f->last) {
      f->mode = kDone;
      SAVE();
      return PAK_FAST_DONE;
    }
    f->mode = kHeader;
  }
#undef REFILL
#undef DROP
#undef BITS
#undef CONSUMED
#undef SAVE
#undef LOOKUP
#undef VALUE
#undef TAKE_BACK
}

int decodePlain(PakFastInflate* f, uint64_t out_limit, bool input_final) {
  return decode(f, out_limit, input_final);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("bmi2"))) int decodeBmi2(PakFastInflate* f, uint64_t out_limit,
                                               bool input_final) {
  return decode(f, out_limit, input_final);
}
const bool kHasBmi2 = __builtin_cpu_supports("bmi2");
#endif

}  // namespace

int decodeFast_pak(PakFastInflate* f, uint64_t out_limit, bool input_final) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHasBmi2) return decodeBmi2(f, out_limit, input_final);
#endif
  return decodePlain(f, out_limit, input_final);
}
