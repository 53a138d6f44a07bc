// SPDX-License-Identifier: MIT
// The one-thread raw deflate decoder: table lookups over a 64-bit bit
// buffer, up to three literals per refill, a match decoded in one lookup for
// its length and one for its distance, and copied 8 or 16 bytes at a time.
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
// that would read past the held input, or write past the space, is taken
// back before any of its bytes count.
#include "inflate_fast.h"

#include <cstring>
#include <new>

#include "deflate_tables.h"
#include "huffman_table.h"

namespace {

enum { kHeader, kStored, kCoded, kDone };

// Input past in_end reads as zeros for this many bytes, so that the bit
// buffer can be filled eight bytes at a time and a whole dynamic header
// (at most 563 bytes) read before its end is checked.
constexpr size_t kPad = 1024;
// The output buffer's room past its size: a match that fits the space is
// written in fixed steps, up to 48 bytes from its start or 15 past its end.
constexpr size_t kOutSlack = 64;

// The table entries (huffman_table.h), by shorter names.
constexpr uint32_t kLit = kPakHuffLit, kSub = kPakHuffSub, kEob = kPakHuffEob, kBad = kPakHuffBad;
constexpr unsigned kLitBits = kPakLitBits, kDistBits = kPakDistBits, kPreBits = kPakPreBits;

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as the archive format is
}

}  // namespace

int startFast_pak(PakFastInflate* f) {
  if (!f->in) {
    f->in.reset(new (std::nothrow) uint8_t[f->in_size + kPad]);
    f->out.reset(new (std::nothrow) uint8_t[f->out_size + kOutSlack]);
    f->window.reset(new (std::nothrow) uint8_t[PAK_FAST_WINDOW]);
    f->litlen.reset(new (std::nothrow) uint32_t[kPakLitTable]);
    f->dist.reset(new (std::nothrow) uint32_t[kPakDistTable]);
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

void roomyFast_pak(PakFastInflate* f) {
  if (f->out_size != PAK_FAST_OUT_SIZE || f->in_max != PAK_FAST_IN_MAX ||
      f->in_size >= PAK_FAST_ROOMY_SIZE)
    return;
  f->in.reset();
  f->out.reset();
  f->in_size = PAK_FAST_ROOMY_SIZE < f->in_max ? PAK_FAST_ROOMY_SIZE : f->in_max;
  f->out_size = PAK_FAST_ROOMY_SIZE;
}

size_t fastSpace_pak(PakFastInflate* f) {
  // Moving the bytes from the current block's start to the front frees the
  // keep bytes before it. It is done once space is short, where it frees at
  // least as much as it moves, or where the decoder has used nearly all it
  // holds (within a dynamic header's length): then the block's own bytes
  // are all that move, and the room is needed. A buffer full of input not
  // yet decoded is left as it is.
  const size_t keep = size_t((f->block_bit >> 3) - f->in_base);
  const size_t used = size_t(f->bit >> 3);
  if (f->in_size - f->in_end < f->in_size / 4 && keep > 0 &&
      (keep >= f->in_end - keep || used + kPad >= f->in_end)) {
    memmove(f->in.get(), f->in.get() + keep, f->in_end - keep);
    f->in_end -= keep;
    f->in_base += keep;
    f->bit -= uint64_t(keep) * 8;
    memset(f->in.get() + f->in_end, 0, kPad);
  }
  if (f->in_end == f->in_size && keep == 0 && used + kPad >= f->in_end && f->in_size < f->in_max) {
    // The current block fills the buffer from its first byte, and the
    // decoder has used what it holds: the buffer doubles, up to in_max, and
    // is kept that size for the items after.
    const size_t size = f->in_size * 2 < f->in_max ? f->in_size * 2 : f->in_max;
    uint8_t* grown = new (std::nothrow) uint8_t[size + kPad];
    if (grown != nullptr) {
      memcpy(grown, f->in.get(), f->in_end);
      memset(grown + f->in_end, 0, kPad);
      f->in.reset(grown);
      f->in_size = size;
    }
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

// The registers of the fast loop, handed in and out.
struct FastRun {
  const uint8_t* ip;  // the next input byte to load
  uint8_t* op;        // the next output byte
  uint64_t bb;        // the bit buffer, bc bits held
  unsigned bc;
  uint8_t* op_limit;  // the end of the space
  uint8_t* op_end;    // the end of what may be written (op_limit and slack)
  uint32_t lit_mask;  // the main tables' index bits
  uint32_t dist_mask;
};

enum { kFastLeft, kFastEnded, kFastRefused };

// The coded block's symbols while all their bits are held and the room for
// them is there: from ip below ip_last (32 bytes before the held input's
// end: an iteration loads at most 22 bytes past its start) and op below
// op_last (8 bytes before the space's end: the three literals of an
// iteration fit), with no check but the codes themselves and each match's
// length against the space left. A match that does not fit is taken back
// (its length code undropped) for the careful loop, which stops there. A
// match is copied in fixed steps where that many bytes may be written
// before run->op_end, else byte by byte. lo is the address the stream's
// first output byte would have, so that op - lo counts the bytes a
// distance may reach back over. Returns kFastLeft where a margin is
// reached, at a symbol's start; kFastEnded after the block's end code;
// kFastRefused at a code zlib refuses (an invalid code, a distance before
// the stream's start), where the run's state is of no more use.
//
// A refill loads 8 bytes and keeps 56 to 63 bits: the main table's entries
// need 11 of them and its literals take no more, so three literals and the
// lookups between them fit in what even a literal from a sub-table leaves
// (41 bits); a length code with its extra bits and a distance code with its
// own take 20 + 28, after a refill of their own. The bit count is only ever read modulo 64
// (its low byte is exact: each entry's low byte is its count of bits, and
// subtracting the whole entry borrows only upwards), so an entry is dropped
// with no mask on the count; the next literal/length entry is looked up
// before a match's bytes are copied, so that the lookup overlaps the copy.
inline __attribute__((always_inline)) int fastSymbols(FastRun* run, const uint8_t* ip_last,
                                                      uint8_t* op_last, uintptr_t lo,
                                                      const uint32_t* lt, const uint32_t* dt) {
  const uint8_t* ip = run->ip;
  uint8_t* op = run->op;
  uint64_t bb = run->bb;
  uint32_t bc = run->bc;
  uint8_t* const op_limit = run->op_limit;
  uint8_t* const op_end = run->op_end;
  const uint32_t lit_mask = run->lit_mask, dist_mask = run->dist_mask;
  int status = kFastLeft;
#define FREFILL()                  \
  do {                             \
    bb |= load64(ip) << (bc & 63); \
    ip += 7 - ((bc >> 3) & 7);     \
    bc |= 56;                      \
  } while (0)
#define FDROP(e)   \
  do {             \
    bb >>= (e)&63; \
    bc -= (e);     \
  } while (0)
// A length or distance entry has no flag set above its code length (bits
// 8-11), save an invalid distance's, whose value goes unused: the shift by
// the code length takes bits 8-13 whole, modulo 64 as the processor does.
#define FVALUE(e, saved) \
  (size_t((e) >> 16) + size_t(((saved) & ((uint64_t(1) << ((e)&31)) - 1)) >> (((e) >> 8) & 63)))
  FREFILL();
  uint32_t e = lt[bb & lit_mask];
  while (ip < ip_last && op < op_last) {
    if (e & kLit) {
      FDROP(e);
      *op++ = uint8_t(e >> 16);
      e = lt[bb & lit_mask];
      if (e & kLit) {
        FDROP(e);
        *op++ = uint8_t(e >> 16);
        e = lt[bb & lit_mask];
        if (e & kLit) {
          FDROP(e);
          *op++ = uint8_t(e >> 16);
          FREFILL();
          e = lt[bb & lit_mask];
          continue;
        }
      }
    }
    // At least 19 bits are left, enough for e's main-table bits (11); the
    // refill keeps them.
    FREFILL();
    if (e & kSub) e = lt[(e >> 16) + ((bb >> kLitBits) & ((1u << ((e >> 8) & 15)) - 1))];
    uint64_t saved = bb;
    FDROP(e);
    if (e & kLit) {
      *op++ = uint8_t(e >> 16);
      e = lt[bb & lit_mask];
      continue;
    }
    if (e & (kEob | kBad)) {
      status = e & kBad ? kFastRefused : kFastEnded;
      break;
    }
    const size_t len = FVALUE(e, saved);
    if (len > size_t(op_limit - op)) {
      bb = saved;  // the bits as they were before the length code's drop
      bc += e;
      break;
    }
    uint32_t d = dt[bb & dist_mask];
    if (d & kSub) d = dt[(d >> 16) + ((bb >> kDistBits) & ((1u << ((d >> 8) & 15)) - 1))];
    saved = bb;
    FDROP(d);
    const size_t dist = FVALUE(d, saved);
    if ((d & kBad) || dist > size_t(uintptr_t(op) - lo)) {
      status = kFastRefused;
      break;
    }
    FREFILL();
    e = lt[bb & lit_mask];
    if (size_t(op_end - op) >= len + 48)
      copyMatchFast_pak(op, dist, len);
    else
      copyMatchExact_pak(op, dist, len);
    op += len;
  }
#undef FREFILL
#undef FDROP
#undef FVALUE
  run->ip = ip;
  run->op = op;
  run->bb = bb;
  run->bc = bc & 63;
  return status;
}

__attribute__((noinline)) int fastSymbolsPlain(FastRun* run, const uint8_t* ip_last,
                                               uint8_t* op_last, uintptr_t lo, const uint32_t* lt,
                                               const uint32_t* dt) {
  return fastSymbols(run, ip_last, op_last, lo, lt, dt);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// BMI2's shifts take their count from any register, modulo 64, with no flags,
// and its bzhi (with BMI1's andn) keeps the low bits of a value in one step.
__attribute__((noinline, target("bmi,bmi2"))) int fastSymbolsBmi2(FastRun* run,
                                                                  const uint8_t* ip_last,
                                                                  uint8_t* op_last, uintptr_t lo,
                                                                  const uint32_t* lt,
                                                                  const uint32_t* dt) {
  return fastSymbols(run, ip_last, op_last, lo, lt, dt);
}
#endif

// The decoder's body, compiled twice where the processor may have BMI2, whose
// shifts by a register count make the bit buffer cheaper.
// out is the output buffer, of out_size bytes: f->out, or the caller's for a
// whole stream (decodeFastWhole_pak), which has no slack past its end.
template <bool kBmi2>
inline __attribute__((always_inline)) int decode(PakFastInflate* f, uint8_t* const out,
                                                 size_t out_size, uint64_t out_limit,
                                                 bool input_final) {
  if (f->mode == kDone) return PAK_FAST_DONE;
  const uint8_t* const in = f->in.get();
  const uint64_t in_bits = uint64_t(f->in_end) * 8;
  const uint8_t* const in_end = in + f->in_end;
  const uint64_t out_base = f->out_base;
  uint8_t* op = out + f->made;
  const uint64_t limit_rel = out_limit - f->out_base;
  const bool declared = limit_rel <= out_size;
  uint8_t* const op_limit = out + (declared ? size_t(limit_rel) : out_size);
  // Where a symbol that does not fit leaves the decoding.
  const int no_room = declared ? PAK_FAST_ZLIB : PAK_FAST_NEED_ROOM;
  const int no_input = input_final ? PAK_FAST_ZLIB : PAK_FAST_NEED_INPUT;
  const uint32_t* const lt = f->litlen.get();
  const uint32_t* const dt = f->dist.get();
  // The fast loop's margins (fastSymbols), and where output byte 0 would be.
  const uint8_t* const ip_last = f->in_end > 32 ? in_end - 32 : in;
  uint8_t* const op_last = op_limit - out > 8 ? op_limit - 8 : out;
  // Past the space, f->out has slack to write over; the caller's has none.
  uint8_t* const op_end = op_limit + (out == f->out.get() ? kOutSlack : 0);
  const uintptr_t lo = uintptr_t(out) - uintptr_t(out_base);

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
  (size_t((e) >> 16) + size_t(((saved) & ((uint64_t(1) << ((e)&31)) - 1)) >> (((e) >> 8) & 15)))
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
          fixedLengths_pak(lens);
          unsigned lit_bits = kLitBits, dist_bits = kDistBits;
          buildHuffTable_pak(lens, 288, kPakHuffSymbols.litlen, kLitBits, PAK_HUFF_LENS,
                             f->litlen.get(), &lit_bits);
          buildHuffTable_pak(lens + 288, 32, kPakHuffSymbols.dist, kDistBits, PAK_HUFF_DISTS,
                             f->dist.get(), &dist_bits);
          f->lit_mask = (1u << lit_bits) - 1;
          f->dist_mask = (1u << dist_bits) - 1;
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
          ok = buildHuffTable_pak(pre_lens, 19, kPakHuffSymbols.pre, kPreBits, PAK_HUFF_CODES, pre);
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
        // A small block's codes are short: their main tables take as many
        // index bits as the longest code, and fill that much.
        unsigned lit_bits = kLitBits, dist_bits = kDistBits;
        ok = ok && lens[256] != 0 &&
             buildHuffTable_pak(lens, hlit, kPakHuffSymbols.litlen, kLitBits, PAK_HUFF_LENS,
                                f->litlen.get(), &lit_bits) &&
             buildHuffTable_pak(lens + hlit, hdist, kPakHuffSymbols.dist, kDistBits, PAK_HUFF_DISTS,
                                f->dist.get(), &dist_bits);
        f->lit_mask = (1u << lit_bits) - 1;
        f->dist_mask = (1u << dist_bits) - 1;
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
        size_t have = size_t(in_end - ip), space = size_t(op_limit - op);
        if (n > have) n = have;
        if (n > space) n = space;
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
    if (e_ & kSub) e_ = t[(e_ >> 16) + ((bb >> (main_bits)) & ((1u << ((e_ >> 8) & 15)) - 1))]; \
    e_;                                                                                         \
  })
      for (;;) {
        uint32_t e;
        uint64_t saved;
        if (ip < ip_last && op < op_last) {
          FastRun run{ip, op, bb, bc, op_limit, op_end, f->lit_mask, f->dist_mask};
          int r;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
          if (kBmi2)
            r = fastSymbolsBmi2(&run, ip_last, op_last, lo, lt, dt);
          else
#endif
            r = fastSymbolsPlain(&run, ip_last, op_last, lo, lt, dt);
          ip = run.ip;
          op = run.op;
          bb = run.bb;
          bc = run.bc;
          if (r == kFastRefused) return PAK_FAST_ZLIB;
          if (r == kFastEnded) break;
        }
        // Near the end of the held input or of the space: one symbol at a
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
        e = LOOKUP(lt, f->lit_mask, kLitBits);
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
        uint32_t d = LOOKUP(dt, f->dist_mask, kDistBits);
        saved = bb;
        DROP(d & 31);
        if (CONSUMED() > in_bits) TAKE_BACK(no_input);
        if (d & kBad) return PAK_FAST_ZLIB;
        size_t dist = VALUE(d, saved);
        if (dist > out_base + uint64_t(op - out)) return PAK_FAST_ZLIB;
        if (size_t(op_limit - op) < len) TAKE_BACK(no_room);
        // Near the end of the space, which may be the caller's, no byte
        // past the match is written.
        if (size_t(op_limit - op) >= len + 8)
          copyMatch_pak(op, dist, len);
        else
          copyMatchExact_pak(op, dist, len);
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

int decodePlain(PakFastInflate* f, uint8_t* out, size_t out_size, uint64_t out_limit,
                bool input_final) {
  return decode<false>(f, out, out_size, out_limit, input_final);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("bmi,bmi2"))) int decodeBmi2(PakFastInflate* f, uint8_t* out, size_t out_size,
                                                   uint64_t out_limit, bool input_final) {
  return decode<true>(f, out, out_size, out_limit, input_final);
}
const bool kHasBmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#endif

}  // namespace

namespace {

int decodeInto(PakFastInflate* f, uint8_t* out, size_t out_size, uint64_t out_limit,
               bool input_final) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHasBmi2) return decodeBmi2(f, out, out_size, out_limit, input_final);
#endif
  return decodePlain(f, out, out_size, out_limit, input_final);
}

}  // namespace

int decodeFast_pak(PakFastInflate* f, uint64_t out_limit, bool input_final) {
  return decodeInto(f, f->out.get(), f->out_size, out_limit, input_final);
}

int decodeFastWhole_pak(PakFastInflate* f, uint8_t* dst, size_t size) {
  f->out_base = 0;
  f->made = f->given = 0;
  const int r = decodeInto(f, dst, size, size, true);
  // What dst holds goes out from there: the whole stream, or what comes
  // before the block zlib goes on from, whose window f keeps.
  const uint64_t end = r == PAK_FAST_DONE ? f->made : f->block_out;
  if (r != PAK_FAST_DONE) {
    const uint64_t start = end > PAK_FAST_WINDOW ? end - PAK_FAST_WINDOW : 0;
    memcpy(f->window.get(), dst + start, size_t(end - start));
    f->window_saved = true;
  }
  f->out_base = end;
  f->made = f->given = 0;
  return r;
}
