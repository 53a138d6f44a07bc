// SPDX-License-Identifier: MIT
// The chunk decoder of the parallel inflater (chunk_decoder.h): a bit
// reader, the fixed tables, and the decoder that writes a chunk's symbols,
// as 16-bit symbols with markers or as bytes.
#include "chunk_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "deflate_tables.h"
#include "huffman_table.h"

namespace {

// Bits of the stored bytes, least significant first. Past the end it reads
// zeros; over() tells that it went there.
struct Bits {
  const uint8_t* in = nullptr;
  size_t len = 0;
  size_t next = 0;
  uint64_t buf = 0;
  unsigned cnt = 0;

  void seek(uint64_t bit) {
    next = size_t(bit / 8);
    buf = 0;
    cnt = 0;
    refill();
    drop(unsigned(bit % 8));
  }
  void refill() {
    if (next + 8 <= len) {
      uint64_t v;
      memcpy(&v, in + next, 8);
      buf |= v << cnt;
      next += (63 - cnt) >> 3;
      cnt |= 56;
    } else {
      while (cnt <= 56) {
        buf |= uint64_t(next < len ? in[next] : 0) << cnt;
        next++;
        cnt += 8;
      }
    }
  }
  // refill() where 8 bytes from next on are held.
  void refillFast() {
    uint64_t v;
    memcpy(&v, in + next, 8);
    buf |= v << cnt;
    next += (63 - cnt) >> 3;
    cnt |= 56;
  }
  uint64_t pos() const { return uint64_t(next) * 8 - cnt; }
  bool over() const { return pos() > uint64_t(len) * 8; }
  bool far() const { return next > len + 16; }
  void drop(unsigned n) {
    buf >>= n;
    cnt -= n;
  }
  uint32_t get(unsigned n) {
    uint32_t v = uint32_t(buf & ((uint64_t(1) << n) - 1));
    drop(n);
    return v;
  }
};

// The fixed block's tables, built once.
struct FixedTables {
  uint32_t lit[kPakLitTable];
  uint32_t dist[kPakDistTable];
  FixedTables() {
    uint8_t lens[288 + 32];
    fixedLengths_pak(lens);
    buildHuffTable_pak(lens, 288, kPakHuffSymbols.litlen, kPakLitBits, PAK_HUFF_LENS, lit);
    buildHuffTable_pak(lens + 288, 32, kPakHuffSymbols.dist, kPakDistBits, PAK_HUFF_DISTS, dist);
  }
};
const FixedTables& fixedTables() {
  static const FixedTables t;
  return t;
}

// Copies a match of len 16-bit symbols (at least 3) from dist back; may
// write up to max(len + 7, 24) symbols from op. As copyMatch_pak does for bytes, a
// short distance repeats a pattern, here made one symbol at a time.
inline void copyWideMatch(uint16_t* op, size_t dist, size_t len) {
  uint16_t* end = op + len;
  const uint16_t* src = op - dist;
  if (dist >= 8) {
    // Most matches are short: the first 24 symbols in fixed steps.
    memcpy(op, src, 16);
    memcpy(op + 8, src + 8, 16);
    memcpy(op + 16, src + 16, 16);
    if (len <= 24) return;
    op += 24;
    src += 24;
    do {
      memcpy(op, src, 16);
      op += 8;
      src += 8;
    } while (op < end);
  } else if (dist >= 4) {
    do {
      memcpy(op, src, 8);
      op += 4;
      src += 4;
    } while (op < end);
  } else if (dist == 1) {
    uint64_t v = uint64_t(op[-1]) * 0x0001000100010001ull;
    do {
      memcpy(op, &v, 8);
      op += 4;
    } while (op < end);
  } else {
    for (size_t i = 0; i < len; i++) op[i] = src[i];
  }
}

// Whether the n symbols at w end in 32 KiB that hold no marker. Markers
// copied within a chunk are not looked for as they are made: *marked is
// the last marker known (or a later position), and no marker lies in
// (*marked, *scanned). Looks at the symbols after both, from the end
// back to the first marker met, each symbol once over a chunk, and
// updates both.
bool tailFree(const uint16_t* w, size_t n, int64_t* marked, size_t* scanned) {
  if (n < kWindow || int64_t(n) - *marked <= int64_t(kWindow)) return false;
  // *marked lies before the last 32 KiB: only they can hold a later marker.
  const size_t lo = std::max(n - kWindow, *scanned);
  size_t i = n;
#if defined(__SSE2__)
  for (; i >= lo + 8; i -= 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i - 8));
    if (markerAmong_pak(v)) break;
  }
#endif
  for (; i > lo; i--) {
    if (w[i - 1] >= 256) {
      *marked = int64_t(i - 1);
      break;
    }
  }
  *scanned = n;
  return int64_t(n) - *marked > int64_t(kWindow);
}

// The outcome of one symbol, or of a block's symbols.
enum class Decoded { kGoOn, kBlockEnd, kDoubt, kNarrowed };

}  // namespace

// Decodes blocks into a chunk. The buffers are kept longer than what they
// hold (wn and bn count what they hold), so that copies may run a few
// symbols past their end.
struct PakChunkDecoder {
  Bits b;
  PakChunk* c = nullptr;
  // 16-bit symbols, references before the chunk kept as markers; else
  // bytes, where such a reference is a doubt.
  bool wide_mode = true;
  // The last marker known (or a later position) among the 16-bit symbols,
  // and where they were last looked through for one (tailFree()).
  int64_t last_marker = -1;
  size_t scanned = 0;
  size_t base = 0;           // chunk position of bytes[0]
  size_t wn = 0, bn = 0;
  uint32_t lit[kPakLitTable];
  uint32_t dist[kPakDistTable];

  PakChunkDecoder() = default;
  PakChunkDecoder(const PakChunkDecoder&) = delete;
  PakChunkDecoder& operator=(const PakChunkDecoder&) = delete;

  size_t pos() const { return wide_mode ? wn : base + bn; }

  // The data of v, with space for more symbols after its first n (kept).
  template <typename T>
  static T* withSpace(PakChunkBuffer<T>* v, size_t n, size_t more) {
    if (v->cap < n + more + 16) v->reserve(n, n + more + (size_t(64) << 10));
    return v->data();
  }

  // Changes to bytes once the last 32 KiB hold no marker.
  void maybeNarrow() {
    size_t p = wn;
    if (!tailFree(c->wide.data(), p, &last_marker, &scanned)) return;
    base = p - kWindow;
    uint8_t* o = withSpace(&c->bytes, 0, c->keep ? std::max(kWindow * 4, p) : kSlideCapacity);
    for (size_t i = 0; i < kWindow; i++) o[i] = uint8_t(c->wide.data()[base + i]);
    bn = kWindow;
    wn = base;
    wide_mode = false;
  }

  // Stored block body, its LEN at byte m.
  bool stored(size_t m) {
    if (m + 4 > b.len) return false;
    unsigned len = b.in[m] | b.in[m + 1] << 8;
    unsigned nlen = b.in[m + 2] | b.in[m + 3] << 8;
    if (len != (~nlen & 0xFFFF)) return false;
    if (m + 4 + len > b.len) return false;
    if (pos() + len > kChunkOutMax) return false;
    const uint8_t* src = b.in + m + 4;
    if (wide_mode) {
      uint16_t* o = withSpace(&c->wide, wn, len);
      for (unsigned i = 0; i < len; i++) o[wn + i] = src[i];
      wn += len;
      maybeNarrow();
    } else {
      uint8_t* o = withSpace(&c->bytes, bn, len);
      memcpy(o + bn, src, len);
      bn += len;
    }
    b.seek(uint64_t(m + 4 + len) * 8);
    return true;
  }

  // A dynamic block's header, after its first three bits: the code lengths,
  // then the block's tables in lit and dist.
  bool dynamicHeader() {
    b.refill();
    unsigned nlen = b.get(5) + 257, ndist = b.get(5) + 1, ncode = b.get(4) + 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t pre_lens[19] = {};
    for (unsigned i = 0; i < ncode; i++) {
      if (i % 16 == 0) b.refill();
      pre_lens[kPakCodeLengthOrder[i]] = uint8_t(b.get(3));
    }
    uint32_t pre[1u << kPakPreBits];
    if (!buildHuffTable_pak(pre_lens, 19, kPakHuffSymbols.pre, kPakPreBits, PAK_HUFF_CODES, pre))
      return false;
    uint8_t lens[320];
    const unsigned total = nlen + ndist;
    unsigned n = 0;
    while (n < total) {
      b.refill();
      const uint32_t e = pre[b.buf & ((1u << kPakPreBits) - 1)];
      b.drop(e & 31);
      const unsigned sym = e >> 16;
      if (sym < 16) {
        lens[n++] = uint8_t(sym);
        continue;
      }
      unsigned rep;
      uint8_t val = 0;
      if (sym == 16) {
        if (n == 0) return false;
        val = lens[n - 1];
        rep = 3 + b.get(2);
      } else if (sym == 17) {
        rep = 3 + b.get(3);
      } else {
        rep = 11 + b.get(7);
      }
      if (n + rep > total) return false;
      memset(lens + n, val, rep);
      n += rep;
    }
    if (lens[256] == 0) return false;
    if (!buildHuffTable_pak(lens, nlen, kPakHuffSymbols.litlen, kPakLitBits, PAK_HUFF_LENS, lit) ||
        !buildHuffTable_pak(lens + nlen, ndist, kPakHuffSymbols.dist, kPakDistBits, PAK_HUFF_DISTS,
                            dist))
      return false;
    return !b.far();
  }

  // One symbol into o at *p, from the bit reader r. Careful: the input may
  // end within the symbol's bits (they read as zeros, and a symbol that used
  // one is a doubt), and the output may pass limit. Otherwise the caller has
  // made sure of 16 bytes of input and of the space for a match, and up to
  // three literals are taken at once.
  template <typename T, bool Careful>
  __attribute__((always_inline)) Decoded symbol(Bits& r, T* o, size_t* p, int64_t* marked,
                                                size_t limit, const uint32_t* lt,
                                                const uint32_t* dt) {
    constexpr bool kWide = sizeof(T) == 2;
    if (Careful)
      r.refill();
    else
      r.refillFast();
    uint32_t e = huffLookup_pak(lt, r.buf, kPakLitBits);
    if (!Careful && (e & kPakHuffLit)) {
      // 56 bits hold three literal codes, or a length and a distance code
      // with their extra bits; a refill keeps the low bits, and so e.
      r.drop(e & 31);
      o[(*p)++] = T(e >> 16);
      e = huffLookup_pak(lt, r.buf, kPakLitBits);
      if (e & kPakHuffLit) {
        r.drop(e & 31);
        o[(*p)++] = T(e >> 16);
        e = huffLookup_pak(lt, r.buf, kPakLitBits);
        if (e & kPakHuffLit) {
          r.drop(e & 31);
          o[(*p)++] = T(e >> 16);
          return Decoded::kGoOn;
        }
      }
      r.refillFast();
    }
    uint64_t saved = r.buf;
    r.drop(e & 31);
    if (Careful && r.over()) return Decoded::kDoubt;
    if (e & kPakHuffLit) {
      if (Careful && *p + 1 > limit) return Decoded::kDoubt;
      o[(*p)++] = T(e >> 16);
      return Decoded::kGoOn;
    }
    if (e & (kPakHuffEob | kPakHuffBad))
      return e & kPakHuffBad ? Decoded::kDoubt : Decoded::kBlockEnd;
    const size_t len = huffValue_pak(e, saved);
    if (Careful) r.refill();
    const uint32_t d = huffLookup_pak(dt, r.buf, kPakDistBits);
    saved = r.buf;
    r.drop(d & 31);
    if (Careful && r.over()) return Decoded::kDoubt;
    if (d & kPakHuffBad) return Decoded::kDoubt;
    const size_t dist = huffValue_pak(d, saved);
    if (Careful && *p + len > limit) return Decoded::kDoubt;
    const size_t at = *p;
    *p = at + len;
    if (!kWide) {
      if (dist > at) return Decoded::kDoubt;  // before the stream, or before the window given
      if (Careful)
        copyMatch_pak(reinterpret_cast<uint8_t*>(o) + at, dist, len);
      else
        copyMatchFast_pak(reinterpret_cast<uint8_t*>(o) + at, dist, len);
      return Decoded::kGoOn;
    }
    uint16_t* w = reinterpret_cast<uint16_t*>(o);
    if (dist > at) {
      // Reaching before the chunk: markers for the window's bytes, then
      // what the chunk made (which may be markers too).
      const size_t before = dist - at;  // at most 32 KiB: distances reach no further
      const size_t wpos = kWindow - before;
      if (wpos < c->min_marker) c->min_marker = wpos;
      size_t i = 0;
      for (; i < len && i < before; i++) w[at + i] = uint16_t(256 + wpos + i);
      for (; i < len; i++) w[at + i] = w[at + i - dist];
      *marked = int64_t(at + len - 1);
    } else {
      copyWideMatch(w + at, dist, len);
    }
    // The last 32 KiB may hold no marker: the caller looks.
    if (int64_t(at + len) - *marked > int64_t(kWindow) && at + len >= kWindow)
      return Decoded::kNarrowed;
    return Decoded::kGoOn;
  }

  // Where only the decision is wanted: lets go of all but the last 32 KiB
  // of v, which holds *p symbols.
  template <typename T>
  void slide(PakChunkBuffer<T>* v, size_t* p, int64_t* marked) {
    const size_t shift = *p - kWindow;
    memmove(v->data(), v->data() + shift, kWindow * sizeof(T));
    *p = kWindow;
    *marked -= int64_t(shift);
    scanned = scanned > shift ? scanned - shift : 0;
    if (sizeof(T) == 1) {
      // The window given before the output goes first.
      const size_t window_part = std::min(shift, c->lead);
      c->lead -= window_part;
      c->dropped += shift - window_part;
    } else {
      c->dropped += shift;
    }
  }

  // The symbols of one block into the buffer of T (wide or bytes), up to
  // the block's end (Decoded::kBlockEnd), a doubt (Decoded::kDoubt), or, in wide symbols, the
  // point where the last 32 KiB hold no marker (Decoded::kNarrowed).
  template <typename T>
  Decoded blockSymbols(PakChunkBuffer<T>* v, size_t* count, size_t limit, const uint32_t* lt,
                       const uint32_t* dt) {
    Bits r = b;
    size_t p = *count;
    int64_t marked = last_marker;
    // Where symbols need no checks: 16 bytes of input held, and the space
    // and the limit for two literals, a match and the copy's overrun
    // (copyMatchFast_pak's, which passes a match of 258 by 15). The space
    // asked for keeps cap - 16 at least that.
    constexpr size_t kFastRoom = 2 + 258 + 16;
    T* o = withSpace(v, p, kFastRoom);
    const size_t in_fast = r.len >= 16 ? r.len - 16 : 0;
    size_t out_fast = std::min(v->cap - 16, limit) - kFastRoom;
    Decoded s;
    for (;;) {
      if (p <= out_fast && r.next <= in_fast) {
        s = symbol<T, false>(r, o, &p, &marked, limit, lt, dt);
      } else {
        if (p > out_fast && !c->keep && p > 2 * kWindow) {
          slide(v, &p, &marked);
          out_fast = std::min(v->cap - 16, limit) - kFastRoom;
          if (p <= out_fast && r.next <= in_fast) continue;
        }
        if (p > out_fast && v->cap < limit + 16 + kFastRoom) {
          o = withSpace(v, p, kFastRoom);
          out_fast = std::min(v->cap - 16, limit) - kFastRoom;
          if (p <= out_fast && r.next <= in_fast) continue;
        }
        if (r.far()) {
          s = Decoded::kDoubt;
          break;
        }
        o = withSpace(v, p, 258);
        s = symbol<T, true>(r, o, &p, &marked, limit, lt, dt);
      }
      if (s == Decoded::kGoOn) continue;
      if (sizeof(T) == 2 && s == Decoded::kNarrowed &&
          !tailFree(reinterpret_cast<const uint16_t*>(o), p, &marked, &scanned))
        continue;
      break;
    }
    b = r;
    *count = p;
    last_marker = marked;
    return s;
  }

  // The symbols of one block, changing to bytes where the markers end.
  // Returns true at the block's end.
  bool runSymbols(const uint32_t* lt, const uint32_t* dt) {
    if (wide_mode) {
      Decoded s = blockSymbols(&c->wide, &wn, kChunkOutMax, lt, dt);
      if (s != Decoded::kNarrowed) return s == Decoded::kBlockEnd;
      maybeNarrow();
    }
    return blockSymbols(&c->bytes, &bn, kChunkOutMax - base, lt, dt) == Decoded::kBlockEnd;
  }

  // Decodes blocks from key until the first block that starts at or past
  // stop (the end key), or the end of the stream. Returns false on a doubt.
  bool run(uint64_t key, uint64_t stop) {
    bool first = true;
    if (key & kStoredKey) {
      size_t m = size_t((key & ~kStoredKey) >> 1);
      if (!stored(m)) return false;
      if (key & 1) {
        c->final = true;
        return true;
      }
      first = false;
    } else {
      b.seek(key);
    }
    for (;;) {
      if (b.over()) return false;
      uint64_t at = b.pos();
      if (!first && at >= stop) {
        c->end_key = keyAt(at);
        return true;
      }
      b.refill();
      unsigned bfinal = unsigned(b.buf & 1), type = unsigned(b.buf >> 1) & 3;
      first = false;
      b.drop(3);
      if (type == 0) {
        if (!stored(size_t((at + 3 + 7) / 8))) return false;
      } else if (type == 1) {
        if (!runSymbols(fixedTables().lit, fixedTables().dist)) return false;
      } else if (type == 2) {
        if (!dynamicHeader() || !runSymbols(lit, dist)) return false;
      } else {
        return false;
      }
      if (b.over()) return false;
      c->blocks++;
      if (bfinal) {
        c->final = true;
        return true;
      }
    }
  }

  // The end key of a block that starts at bit at: the bit itself, or for a
  // stored block, where its LEN lies (and whether it is the last).
  uint64_t keyAt(uint64_t at) const {
    const size_t m = size_t(at / 8);
    unsigned v = m < b.len ? b.in[m] : 0;
    if (m + 1 < b.len) v |= unsigned(b.in[m + 1]) << 8;
    v >>= at % 8;
    const unsigned bfinal = v & 1, type = (v >> 1) & 3;
    return type == 0 ? (kStoredKey | (uint64_t((at + 3 + 7) / 8) << 1) | bfinal) : at;
  }
};

PakChunk::PakChunk() = default;
PakChunk::~PakChunk() = default;

void resetChunk_pak(PakChunk* c) {
  c->wide.clear();
  c->bytes.clear();
  c->error = c->final = false;
  c->lead = 0;
  c->blocks = 0;
  c->end_key = 0;
  c->min_marker = kWindow;
  c->dropped = 0;
}

void decodeChunk_pak(const uint8_t* in, size_t in_len, uint64_t key, uint64_t stop, bool markers,
                     PakChunk* c, const std::vector<uint8_t>* known) {
  resetChunk_pak(c);
  // Space for the output of a chunk of stored bytes at a common ratio.
  const uint64_t from = key & kStoredKey ? (key & ~kStoredKey) >> 1 : key / 8;
  const uint64_t to = std::min<uint64_t>(stop / 8, in_len);
  const size_t hint = c->keep ? std::min(size_t(to > from ? to - from : 0) * c->ratio, kChunkOutMax)
                              : kSlideCapacity;
  if (markers)
    c->wide.reserve(0, hint);
  else
    c->bytes.reserve(0, hint);
  c->start_key = key;
  c->found = true;
  if (!c->decoder) c->decoder.reset(new PakChunkDecoder);
  PakChunkDecoder* d = c->decoder.get();
  d->b = Bits{};
  d->b.in = in;
  d->b.len = in_len;
  d->c = c;
  d->last_marker = -1;
  d->scanned = 0;
  d->base = d->wn = d->bn = 0;
  // Where the window is known, or nothing comes before the stream: bytes
  // from the start, after the window.
  d->wide_mode = markers;
  if (known != nullptr && !known->empty()) {
    c->bytes.reserve(0, known->size() + hint);
    memcpy(c->bytes.data(), known->data(), known->size());
    d->bn = c->lead = known->size();
  }
  c->error = !d->run(key, stop);
  c->wide.resize(d->wn);
  c->bytes.resize(d->bn);
}
