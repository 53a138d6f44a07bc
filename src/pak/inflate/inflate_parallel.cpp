// One deflate stream inflated in chunks on several threads (see
// inflate_parallel.h for the method and the rules it keeps).
//
// A chunk's output is kept as 16-bit symbols while it may hold markers: a
// value below 256 is a byte, 256 + w stands for byte w of the 32 KiB window
// before the chunk. Once the last 32 KiB made hold no marker, nothing made
// later can refer to one, and the rest of the chunk is kept as bytes.
//
// A block start is named by a key: its first bit, or, for a stored block,
// the byte where its LEN field lies and its BFINAL bit (the bits between its
// header and that byte are not read, so several first bits decode alike).
#include "inflate_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "deflate_tables.h"
#include "huffman_table.h"
#include "item_reader.h"
#include "format.h"
#include "platform.h"
#include "resume.h"
#include "threads.h"

namespace {

constexpr size_t kWindow = 32768;
constexpr uint64_t kStoredKey = uint64_t(1) << 63;
// The room that chunks may take, those held and those kept spare, of all
// items together; past it only the chunk that is written next is decoded,
// and a chunk done with is let go rather than kept.
constexpr size_t kChunksRoom = size_t(64) << 20;
// A chunk whose output grows past this is left to zlib: bounded memory.
constexpr size_t kChunkOutMax = size_t(16) << 20;
// Where only the decision is wanted, a chunk keeps no more of its output
// than its last 32 KiB: its room, of symbols, which then slides.
constexpr size_t kSlideRoom = 8 * kWindow;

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
// write up to 7 symbols past its end. As copyMatch_pak does for bytes, a
// short distance repeats a pattern, here made one symbol at a time.
inline void copyWideMatch(uint16_t* op, size_t dist, size_t len) {
  uint16_t* end = op + len;
  const uint16_t* src = op - dist;
  if (dist >= 8) {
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

// A growable array whose room is not cleared: what the decoder has not
// written is never read.
template <typename T>
struct Buffer {
  std::unique_ptr<T[]> p;
  size_t n = 0;    // what it holds
  size_t cap = 0;  // its room
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T* data() { return p.get(); }
  const T* data() const { return p.get(); }
  const T* begin() const { return p.get(); }
  const T* end() const { return p.get() + n; }
  void clear() { n = 0; }
  // Room for at least want, keeping the first keep.
  void reserve(size_t keep, size_t want) {
    if (want <= cap) return;
    size_t c = std::max(want, cap + cap / 2);
    std::unique_ptr<T[]> q(new T[c]);
    if (keep > 0) memcpy(q.get(), p.get(), keep * sizeof(T));
    p.swap(q);
    cap = c;
  }
  void resize(size_t m) {
    reserve(n, m);
    n = m;
  }
};

struct Decoder;

}  // namespace

// One chunk's decoding and what it made.
struct PakInflateCrew::Chunk {
  ~Chunk();
  uint64_t start_key = 0;
  bool found = false;                  // a start was found (or given)
  bool error = false;                  // decoding met something for zlib to judge
  bool final = false;                  // the stream ended in it
  size_t blocks = 0;                   // blocks decoded whole
  uint64_t end_key = 0;                // the block start where it stopped, unless final
  Buffer<uint16_t> wide;               // output [0, wide.size())
  Buffer<uint8_t> bytes;               // output after wide
  size_t min_marker = kWindow;         // lowest window position referred to
  std::vector<uint8_t> window_before;  // set when accepted
  size_t lead = 0;     // bytes[0, lead) are the window it was decoded with, not output
  // The room it takes, as the crew counts it (while it is decoded, the room
  // it had before).
  size_t counted = 0;
  uint64_t offset = 0;  // where its output lies in the item, once accepted
  // Whether it keeps all of its output (to be written), or only the last
  // 32 KiB (only the decision is wanted): then dropped counts what it let go
  // of from the front.
  bool keep = true;
  size_t dropped = 0;
  // Output expected per stored byte, from the chunks accepted so far, so
  // that its room is reserved once rather than grown.
  size_t ratio = 4;
  // Its decoder, whose tables are large: kept with the chunk's room when the
  // chunk is spare. (Held by the chunk, not by the thread: a thread_local
  // one would be torn down after the thread's storage on some Windows
  // runtimes.)
  std::unique_ptr<Decoder> decoder;
  size_t size() const { return dropped + wide.size() + bytes.size() - lead; }
};

namespace {

using Chunk = PakInflateCrew::Chunk;

// The room a chunk's buffers take: what they reserve, which is about what
// they are written (the reserve follows the output expected).
size_t roomOf(const Chunk& c) { return c.wide.cap * sizeof(uint16_t) + c.bytes.cap; }

// The outcome of one symbol, or of a block's symbols.
enum { kGoOn, kBlockEnd, kDoubt, kNarrowed };

// Decodes blocks into a chunk. The buffers are kept longer than what they
// hold (wn and bn count what they hold), so that copies may run a few
// symbols past their end.
struct Decoder {
  Bits b;
  Chunk* c = nullptr;
  // 16-bit symbols, references before the chunk kept as markers; else
  // bytes, where such a reference is a doubt.
  bool wide_mode = true;
  int64_t last_marker = -1;  // position of the last output that may be a marker
  size_t base = 0;           // chunk position of bytes[0]
  size_t wn = 0, bn = 0;
  uint32_t lit[kPakLitTable];
  uint32_t dist[kPakDistTable];

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  size_t pos() const { return wide_mode ? wn : base + bn; }

  template <typename T>
  static T* room(Buffer<T>* v, size_t n, size_t more) {
    if (v->cap < n + more + 16) v->reserve(n, n + more + (size_t(64) << 10));
    return v->data();
  }

  // Changes to bytes once the last 32 KiB hold no marker.
  void maybeNarrow() {
    size_t p = wn;
    if (p < kWindow || int64_t(p) - last_marker <= int64_t(kWindow)) return;
    base = p - kWindow;
    uint8_t* o = room(&c->bytes, 0, c->keep ? std::max(kWindow * 4, p) : kSlideRoom);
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
      uint16_t* o = room(&c->wide, wn, len);
      for (unsigned i = 0; i < len; i++) o[wn + i] = src[i];
      wn += len;
      maybeNarrow();
    } else {
      uint8_t* o = room(&c->bytes, bn, len);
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
  // made sure of 16 bytes of input and of the room for a match, and up to
  // three literals are taken at once.
  template <typename T, bool Careful>
  __attribute__((always_inline)) int symbol(Bits& r, T* o, size_t* p, int64_t* marked,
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
          return kGoOn;
        }
      }
      r.refillFast();
    }
    uint64_t saved = r.buf;
    r.drop(e & 31);
    if (Careful && r.over()) return kDoubt;
    if (e & kPakHuffLit) {
      if (Careful && *p + 1 > limit) return kDoubt;
      o[(*p)++] = T(e >> 16);
      return kGoOn;
    }
    if (e & (kPakHuffEob | kPakHuffBad)) return e & kPakHuffBad ? kDoubt : kBlockEnd;
    const size_t len = huffValue_pak(e, saved);
    if (Careful) r.refill();
    const uint32_t d = huffLookup_pak(dt, r.buf, kPakDistBits);
    saved = r.buf;
    r.drop(d & 31);
    if (Careful && r.over()) return kDoubt;
    if (d & kPakHuffBad) return kDoubt;
    const size_t dist = huffValue_pak(d, saved);
    if (Careful && *p + len > limit) return kDoubt;
    const size_t at = *p;
    *p = at + len;
    if (!kWide) {
      if (dist > at) return kDoubt;  // before the stream, or before the window given
      copyMatch_pak(reinterpret_cast<uint8_t*>(o) + at, dist, len);
      return kGoOn;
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
      // A copy from past the last marker copies none.
      if (int64_t(at - dist) <= *marked) {
        const uint16_t* q = w + at;
        uint64_t acc = 0;
        size_t j = 0;
        for (; j + 4 <= len; j += 4) {
          uint64_t v;
          memcpy(&v, q + j, 8);
          acc |= v;
        }
        for (; j < len; j++) acc |= q[j];
        if ((acc & 0xFF00FF00FF00FF00ull) != 0) *marked = int64_t(at + len - 1);
      }
    }
    if (int64_t(at + len) - *marked > int64_t(kWindow) && at + len >= kWindow)
      return kNarrowed;
    return kGoOn;
  }

  // Where only the decision is wanted: lets go of all but the last 32 KiB
  // of v, which holds *p symbols.
  template <typename T>
  void slide(Buffer<T>* v, size_t* p, int64_t* marked) {
    const size_t shift = *p - kWindow;
    memmove(v->data(), v->data() + shift, kWindow * sizeof(T));
    *p = kWindow;
    *marked -= int64_t(shift);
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
  // the block's end (kBlockEnd), a doubt (kDoubt), or, in wide symbols, the
  // point where the last 32 KiB hold no marker (kNarrowed).
  template <typename T>
  int blockSymbols(Buffer<T>* v, size_t* count, size_t limit, const uint32_t* lt,
                   const uint32_t* dt) {
    Bits r = b;
    size_t p = *count;
    int64_t marked = last_marker;
    T* o = room(v, p, 258);
    // Where symbols need no checks: 16 bytes of input held, and the room
    // and the limit for a match and the copy's overrun.
    const size_t in_fast = r.len >= 16 ? r.len - 16 : 0;
    size_t out_fast = std::min(v->cap - 16, limit) - 258;
    int s;
    for (;;) {
      if (p <= out_fast && r.next <= in_fast) {
        s = symbol<T, false>(r, o, &p, &marked, limit, lt, dt);
      } else {
        if (p > out_fast && !c->keep && p > 2 * kWindow) {
          slide(v, &p, &marked);
          out_fast = std::min(v->cap - 16, limit) - 258;
          if (p <= out_fast && r.next <= in_fast) continue;
        }
        if (p > out_fast && v->cap < limit + 274) {
          o = room(v, p, 258);
          out_fast = std::min(v->cap - 16, limit) - 258;
          if (p <= out_fast && r.next <= in_fast) continue;
        }
        if (r.far()) {
          s = kDoubt;
          break;
        }
        o = room(v, p, 258);
        s = symbol<T, true>(r, o, &p, &marked, limit, lt, dt);
      }
      if (s != kGoOn) break;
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
      int s = blockSymbols(&c->wide, &wn, kChunkOutMax, lt, dt);
      if (s != kNarrowed) return s == kBlockEnd;
      maybeNarrow();
    }
    return blockSymbols(&c->bytes, &bn, kChunkOutMax - base, lt, dt) == kBlockEnd;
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

}  // namespace

PakInflateCrew::Chunk::~Chunk() = default;

namespace {

void resetChunk(Chunk* c) {
  c->wide.clear();
  c->bytes.clear();
  c->error = c->final = false;
  c->lead = 0;
  c->blocks = 0;
  c->end_key = 0;
  c->min_marker = kWindow;
  c->dropped = 0;
}

// Decodes chunk c from key to stop. window: references before the chunk
// are markers.
void decodeFrom(const uint8_t* in, size_t in_len, uint64_t key, uint64_t stop, bool window,
                Chunk* c, const std::vector<uint8_t>* known = nullptr) {
  resetChunk(c);
  // Room for the output of a chunk of stored bytes at a common ratio.
  const uint64_t from = key & kStoredKey ? (key & ~kStoredKey) >> 1 : key / 8;
  const uint64_t to = std::min<uint64_t>(stop / 8, in_len);
  const size_t hint =
      c->keep ? std::min(size_t(to > from ? to - from : 0) * c->ratio, kChunkOutMax) : kSlideRoom;
  if (window)
    c->wide.reserve(0, hint);
  else
    c->bytes.reserve(0, hint);
  c->start_key = key;
  c->found = true;
  if (!c->decoder) c->decoder.reset(new Decoder);
  Decoder* d = c->decoder.get();
  d->b = Bits{};
  d->b.in = in;
  d->b.len = in_len;
  d->c = c;
  d->last_marker = -1;
  d->base = d->wn = d->bn = 0;
  // Where the window is known, or nothing comes before the stream: bytes
  // from the start, after the window.
  d->wide_mode = window;
  if (known != nullptr && !known->empty()) {
    c->bytes.reserve(0, known->size() + hint);
    memcpy(c->bytes.data(), known->data(), known->size());
    d->bn = c->lead = known->size();
  }
  c->error = !d->run(key, stop);
  c->wide.resize(d->wn);
  c->bytes.resize(d->bn);
}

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

// Finds where a block seems to begin at or after byte from and decodes the
// chunk from there to stop.
void searchAndDecode(const uint8_t* in, size_t in_len, size_t from, size_t until, uint64_t stop,
                     Chunk* c) {
  const HeaderTables& tables = headerTables();
  for (size_t m = from; m < until && m < in_len; m++) {
    // A stored block's LEN and NLEN at m + 2 (its header lies in byte m + 1 or before).
    size_t s = m + 2;
    if (s + 4 <= in_len && in[s] == uint8_t(~in[s + 2]) && in[s + 1] == uint8_t(~in[s + 3])) {
      decodeFrom(in, in_len, kStoredKey | (uint64_t(s) << 1), stop, true, c);
      // LEN and NLEN alone are weak: a block must follow.
      if (!c->error && (c->blocks > 0 || c->final)) return;
    }
    for (unsigned heads = headsAt(in, in_len, m); heads != 0; heads &= heads - 1) {
      uint64_t bit = uint64_t(m) * 8 + unsigned(__builtin_ctz(heads));
      if (!dynamicCandidate(in, in_len, bit, tables)) continue;
      decodeFrom(in, in_len, bit, stop, true, c);
      if (!c->error) return;
    }
  }
  resetChunk(c);
  c->found = false;
}

// What each 16-bit symbol stands for, from window (the bytes before the
// chunk, up to 32 KiB): a byte itself, or a byte of the window, padded in
// front to 32 KiB (a marker below what it holds was refused before).
std::vector<uint8_t> symbolTable(const std::vector<uint8_t>& window) {
  std::vector<uint8_t> table(256 + kWindow - window.size(), 0);
  for (int v = 0; v < 256; v++) table[v] = uint8_t(v);
  table.insert(table.end(), window.begin(), window.end());
  return table;
}

// Replaces the markers of wide through table. out may be wide itself, as
// bytes: byte i is written after symbol i is read, and lies at or before it.
void resolve(const uint16_t* wide, size_t n, const uint8_t* table, uint8_t* out) {
  for (size_t i = 0; i < n; i++) out[i] = table[wide[i]];
}

}  // namespace

struct PakInflateCrew::Job {
  const uint8_t* in = nullptr;
  uint64_t in_len = 0;
  uint64_t out_cap = 0;
  const PakDataSink* sink = nullptr;
  const PakParallelOptions* options = nullptr;
  size_t chunk = 0;
  size_t count = 0;
  std::vector<std::unique_ptr<Chunk>> chunks;
  size_t held = 0;          // chunks started and not yet written
  // 0 waiting, 1 decoding, 2 decoded, 3 accepted, 4 resolved and waiting
  // for its turn to be written (ordered)
  std::vector<char> state;
  size_t next = 0;  // the next chunk to decode
  size_t front = 0;  // the next chunk to accept
  bool front_busy = false;
  size_t write_front = 0;  // ordered: the next chunk to write
  bool writing = false;    // ordered: a thread is writing chunks in order
  int busy = 0;
  bool finished = false;
  int result = PAK_ITEM_FAILED;
  uint64_t produced = 0;        // output accepted so far (by the accepting thread)
  uint64_t accepted = 0;        // the same, under the crew's lock
  uint64_t end_key = 0;         // where the accepted output ends
  std::vector<uint8_t> window;  // its last 32 KiB (fewer at the start)

  uint64_t stopOf(size_t k) const {
    return k + 1 < count ? uint64_t(k + 1) * chunk * 8 : UINT64_MAX;
  }
};

namespace {

using Job = PakInflateCrew::Job;

// The room a new chunk of job is expected to take: its output at ratio as
// 16-bit symbols, or where only the decision is wanted its sliding room.
size_t expectedRoom(const Job& job, size_t ratio) {
  if (!*job.sink) return kSlideRoom * (sizeof(uint16_t) + 1);
  return std::min(job.chunk * ratio, kChunkOutMax) * sizeof(uint16_t);
}

// The rest of the stream from key, with the window, by zlib in order; it
// decides. Returns the item's state or PAK_PARALLEL_SINK.
int zlibFrom(Job* job, uint64_t key) {
  uint64_t at;
  PakResumePoint point;
  if (key & kStoredKey) {
    // The stored block's header, whose bits before LEN are not read again.
    at = (key & ~kStoredKey) >> 1;
    point.bits = 3;
    point.value = unsigned(key & 1);
  } else {
    at = key / 8;
    if (key % 8 != 0) point = resumeInByte_pak(job->in[at++], unsigned(key % 8));
  }
  point.window = job->window.data();
  point.window_len = job->window.size();
  z_stream zs;
  if (startResumedInflate_pak(&zs, point) != Z_OK) return PAK_ITEM_FAILED;
  int r = Z_OK;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!piece) r = Z_MEM_ERROR;
  uint64_t made = job->produced;
  int state = PAK_ITEM_FAILED;
  while (r == Z_OK || r == Z_BUF_ERROR) {
    if (zs.avail_in == 0 && at < job->in_len) {
      uint64_t n = std::min<uint64_t>(job->in_len - at, uint64_t(1) << 30);
      zs.next_in = const_cast<Bytef*>(job->in + at);
      zs.avail_in = uInt(n);
      at += n;
    }
    uint64_t room = std::min<uint64_t>(job->out_cap - made, PAK_PIECE_SIZE);
    zs.next_out = piece.get();
    zs.avail_out = uInt(room);
    uInt in0 = zs.avail_in;
    r = inflate(&zs, Z_NO_FLUSH);
    size_t got = size_t(room - zs.avail_out);
    if (got > 0 && *job->sink && (*job->sink)(made, piece.get(), got) != 0) {
      state = PAK_PARALLEL_SINK;
      break;
    }
    made += got;
    if (r == Z_STREAM_END) {
      state = PAK_ITEM_DONE;
      break;
    }
    // Input and room were refreshed: a call that moves nothing decides.
    if (got == 0 && zs.avail_in == in0) break;
  }
  inflateEnd(&zs);
  if (state == PAK_ITEM_DONE) job->produced = made;
  return state;
}

// The window after chunk c, from the window before it.
void nextWindow(const std::vector<uint8_t>& before, const Chunk& c, std::vector<uint8_t>* after) {
  if (c.bytes.size() >= kWindow) {
    after->assign(c.bytes.end() - kWindow, c.bytes.end());
    return;
  }
  std::vector<uint8_t> joined(before);
  size_t tail = std::min(c.wide.size(), kWindow);
  size_t old = joined.size();
  joined.resize(old + tail);
  std::vector<uint8_t> table = symbolTable(before);
  resolve(c.wide.data() + c.wide.size() - tail, tail, table.data(), joined.data() + old);
  joined.insert(joined.end(), c.bytes.begin() + c.lead, c.bytes.end());
  if (joined.size() > kWindow) joined.erase(joined.begin(), joined.end() - kWindow);
  after->swap(joined);
}

// Replaces the markers of an accepted chunk from the window before it, in
// place: its 16-bit symbols become bytes at the start of their own room.
void resolveInPlace(Chunk* c) {
  if (c->wide.empty()) return;
  const std::vector<uint8_t> table = symbolTable(c->window_before);
  resolve(c->wide.data(), c->wide.size(), table.data(), reinterpret_cast<uint8_t*>(c->wide.data()));
}

// A sink that refused, or no memory to resolve a chunk for it, ends the
// item so, whatever its stream was judged to be (under the crew's lock).
void stopForSink(Job* job) {
  job->finished = true;
  job->result = PAK_PARALLEL_SINK;
}
bool stoppedForSink(const Job& job) { return job.finished && job.result == PAK_PARALLEL_SINK; }

// Writes a resolved chunk at its offset.
int writeChunk(Job* job, Chunk* c) {
  const uint64_t offset = c->offset;
  if (!c->wide.empty() &&
      (*job->sink)(offset, reinterpret_cast<const uint8_t*>(c->wide.data()), c->wide.size()) != 0)
    return -1;
  if (c->bytes.size() > c->lead && (*job->sink)(offset + c->wide.size(), c->bytes.data() + c->lead,
                                                c->bytes.size() - c->lead) != 0)
    return -1;
  return 0;
}

}  // namespace

// Runs one task of job (or of any posted job); false when none can run now.
bool PakInflateCrew::runOne(std::unique_lock<std::mutex>* lock, Job* only) {
  Job* job = nullptr;
  bool accept = false, direct = false;
  size_t k = 0;
  // Chunks in flight, of this item and of all: two for each thread and
  // two, so that threads go on decoding while the chunk to accept next
  // takes longer than most; their room is bounded apart (kChunksRoom).
  const size_t most = 2 * helpers_ + 2;
  auto pick = [&](Job* j) {
    if (j->finished) return false;
    if (!j->front_busy && j->front < j->count && j->state[j->front] == 2) {
      job = j;
      accept = true;
      return true;
    }
    // The front chunk not started yet: its start and window are known, so
    // it is decoded in order, as bytes, and accepted at once.
    if (!j->front_busy && j->front < j->count && j->state[j->front] == 0 && in_flight_ < most) {
      in_flight_++;
      j->held++;
      job = j;
      accept = direct = true;
      k = j->next++;
      j->state[k] = 1;
      j->front_busy = true;
      return true;
    }
    size_t ahead = j->options->in_flight != 0 ? j->options->in_flight : most;
    if (j->next < j->count && j->next < j->front + ahead && in_flight_ < most &&
        room_ < kChunksRoom) {
      in_flight_++;
      j->held++;
      job = j;
      k = j->next++;
      j->state[k] = 1;
      return true;
    }
    return false;
  };
  if (only != nullptr) {
    pick(only);
  } else {
    for (Job* j : jobs_)
      if (pick(j)) break;
  }
  if (job == nullptr) return false;
  job->busy++;
  if (!accept || direct) {
    // Decoding chunk k: the front one in order, from where the chunk before
    // ended and with its window (direct), or one ahead from where a block
    // seems to begin in it (or where a map says one does). Its room is
    // reserved for a fifth more than the accepted chunks made per stored
    // byte, and no less than 4.
    const size_t ratio =
        job->front == 0
            ? 4
            : std::max<size_t>(4, size_t(job->accepted * 6 / 5 / (job->front * job->chunk)) + 1);
    std::unique_ptr<Chunk> c = takeSpare();
    // A new chunk is counted at the room it is expected to take.
    const size_t was = c ? c->counted : expectedRoom(*job, ratio);
    if (!c) room_ += was;
    lock->unlock();
    try {
      if (!c) c.reset(new Chunk);
      c->keep = static_cast<bool>(*job->sink);
      c->ratio = ratio;
      const size_t from = k * job->chunk;
      const PakChunkMap* known = job->options->known;
      if (direct)
        decodeFrom(job->in, size_t(job->in_len), k == 0 ? 0 : job->end_key, job->stopOf(k), false,
                   c.get(), &job->window);
      else if (k == 0)
        decodeFrom(job->in, size_t(job->in_len), 0, job->stopOf(0), false, c.get());
      else if (known != nullptr && known->chunk == job->chunk && k < known->keys.size())
        decodeFrom(job->in, size_t(job->in_len), known->keys[k], job->stopOf(k), false, c.get(),
                   &known->windows[k]);
      else
        searchAndDecode(job->in, size_t(job->in_len), from, from + job->chunk, job->stopOf(k),
                        c.get());
    } catch (const std::bad_alloc&) {
      c.reset();  // left to zlib
    }
    lock->lock();
    settle(c.get(), was);
    job->chunks[k] = std::move(c);
    job->state[k] = 2;
    if (!direct) {
      job->busy--;
      cv_.notify_all();
      return true;
    }
  }

  // Accepting the front chunk: one thread at a time, in order.
  job->front_busy = true;
  k = job->front;
  Chunk* c = job->chunks[k].get();
  lock->unlock();
  bool ok = c != nullptr;
  int verdict = PAK_ITEM_MORE;
  try {
    if (ok && k > 0 && (!c->found || c->start_key != job->end_key)) {
      // The border is not confirmed: decode from where the chunk before ended.
      decodeFrom(job->in, size_t(job->in_len), job->end_key, job->stopOf(k), false, c,
                 &job->window);
    }
    if (ok && c->error) ok = false;
    // A marker must name a byte the stream made; the output must fit.
    if (ok && c->min_marker < kWindow - job->window.size()) ok = false;
    if (ok && c->size() > job->out_cap - job->produced) ok = false;
    if (ok) {
      PakChunkMap* record = job->options->record;
      if (record != nullptr && record->keys.size() == k && k < PAK_CHUNK_MAP_MOST) {
        record->chunk = job->chunk;
        // The window first: a map holds no key without its window.
        record->windows.push_back(job->window);
        record->keys.push_back(k == 0 ? 0 : job->end_key);
      }
      c->window_before = job->window;
      std::vector<uint8_t> after;
      if (!c->final) nextWindow(c->window_before, *c, &after);
      job->window.swap(after);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    if (job->options->ordered && *job->sink) {
      // zlib's output follows what the chunks before wrote.
      lock->lock();
      while (job->write_front != k || job->writing) cv_.wait(*lock);
      lock->unlock();
    }
    verdict = zlibFrom(job, k == 0 ? 0 : job->end_key);
  } else {
    c->offset = job->produced;
    job->produced += c->size();
    job->end_key = c->end_key;
    if (c->final) verdict = PAK_ITEM_DONE;
  }
  if (job->options->done_with && k + 1 < job->count)
    job->options->done_with(uint64_t(k) * job->chunk, job->chunk);
  lock->lock();
  job->front_busy = false;
  job->front = k + 1;
  job->accepted = job->produced;
  job->state[k] = 3;
  if ((verdict != PAK_ITEM_MORE || job->front == job->count) && !job->finished) {
    job->finished = true;
    job->result = verdict == PAK_ITEM_MORE ? PAK_ITEM_FAILED : verdict;
  }
  std::unique_ptr<Chunk> mine = std::move(job->chunks[k]);
  cv_.notify_all();
  // The chunk is resolved and written while the next ones are accepted.
  const bool write = ok && *job->sink;
  if (write) {
    lock->unlock();
    bool resolved = true;
    try {
      resolveInPlace(mine.get());
    } catch (const std::bad_alloc&) {
      resolved = false;
    }
    const bool failed = !resolved || (!job->options->ordered && writeChunk(job, mine.get()) != 0);
    lock->lock();
    if (failed) stopForSink(job);
  }
  if (write && job->options->ordered) {
    // Written in order by one thread at a time: the one that finds the next
    // chunk to write resolved writes it and those after it that are.
    job->chunks[k] = std::move(mine);
    job->state[k] = 4;
    if (!job->writing) {
      job->writing = true;
      while (job->write_front < job->front && job->state[job->write_front] == 4) {
        const size_t w = job->write_front;
        std::unique_ptr<Chunk> next = std::move(job->chunks[w]);
        if (!stoppedForSink(*job)) {
          lock->unlock();
          const int r = writeChunk(job, next.get());
          lock->lock();
          if (r != 0) stopForSink(job);
        }
        job->write_front = w + 1;
        job->state[w] = 3;
        recycle(std::move(next));
        job->held--;
        in_flight_--;
      }
      job->writing = false;
    }
  } else {
    if (job->options->ordered) {
      job->write_front = k + 1;  // nothing of it to write
    }
    recycle(std::move(mine));
    job->held--;
    in_flight_--;
  }
  job->busy--;
  cv_.notify_all();
  return true;
}

void PakInflateCrew::recycle(std::unique_ptr<Chunk> mine) {
  if (!mine) return;
  room_ -= mine->counted;
  mine->counted = 0;
  // A spare keeps only the kind of room its last chunk used, and only
  // while the chunks' room allows.
  if (mine->wide.size() < kWindow) mine->wide = Buffer<uint16_t>();
  if (mine->bytes.size() < kWindow) mine->bytes = Buffer<uint8_t>();
  const size_t room = roomOf(*mine);
  if (room_ + room > kChunksRoom) return;
  try {
    spare_.push_back(mine.get());
    mine.release();
    room_ += spare_.back()->counted = room;
  } catch (const std::bad_alloc&) {
  }
}

// A spare chunk for a task, if there is one; its room stays counted.
std::unique_ptr<Chunk> PakInflateCrew::takeSpare() {
  std::unique_ptr<Chunk> c;
  if (!spare_.empty()) {
    c.reset(spare_.back());
    spare_.pop_back();
  }
  return c;
}

// Counts the room of chunk c (nullptr: let go of) after a decoding, which
// began with was counted for it.
void PakInflateCrew::settle(Chunk* c, size_t was) {
  room_ -= was;
  if (c != nullptr) room_ += c->counted = roomOf(*c);
}

PakInflateCrew::PakInflateCrew() {
  // Chunks take a few MiB each and come and go on every thread: from the
  // system directly, so that what is let go is given back, not kept in an
  // arena of each thread.
  largeBlocksFromSystem_pak();
}

PakInflateCrew::~PakInflateCrew() {
  for (Chunk* c : spare_) delete c;
}

void PakInflateCrew::help() {
  std::unique_lock<std::mutex> lock(mutex_);
  helpers_++;
  for (;;) {
    if (runOne(&lock, nullptr)) continue;
    if (closed_ && jobs_.empty()) break;
    cv_.wait(lock);
  }
  helpers_--;
}

void PakInflateCrew::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

size_t PakInflateCrew::helpers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helpers_;
}

int inflateParallel_pak(const uint8_t* in, uint64_t in_len, uint64_t out_cap, PakInflateCrew* crew,
                        const PakDataSink& sink, const PakParallelOptions& options,
                        uint64_t* produced) {
  *produced = 0;
  PakInflateCrew alone;
  if (crew == nullptr) crew = &alone;
  Job job;
  job.in = in;
  job.in_len = in_len;
  job.out_cap = out_cap;
  job.sink = &sink;
  job.options = &options;
  job.chunk = std::max<size_t>(options.chunk, 1);
  job.count = size_t((in_len + job.chunk - 1) / job.chunk);
  if (job.count == 0) job.count = 1;
  job.chunks.resize(job.count);
  job.state.assign(job.count, 0);
  std::unique_lock<std::mutex> lock(crew->mutex_);
  crew->jobs_.push_back(&job);
  crew->cv_.notify_all();
  while (!(job.finished && job.busy == 0))
    if (!crew->runOne(&lock, &job)) crew->cv_.wait(lock);
  crew->jobs_.erase(std::find(crew->jobs_.begin(), crew->jobs_.end(), &job));
  crew->in_flight_ -= job.held;  // decoded past the end, never written
  for (const std::unique_ptr<Chunk>& c : job.chunks)
    if (c) crew->room_ -= c->counted;
  crew->cv_.notify_all();
  lock.unlock();
  if (job.result == PAK_ITEM_DONE) *produced = job.produced;
  return job.result;
}

int inflateOnThreads_pak(const uint8_t* in, uint64_t in_len, uint64_t out_cap, int threads,
                         const PakDataSink& sink, const PakParallelOptions& options,
                         uint64_t* produced) {
  PakInflateCrew crew;
  PakThreads helpers;
  if (threads > 1) helpers.start(size_t(threads - 1), 0, [&](size_t) { crew.help(); });
  int r = inflateParallel_pak(in, in_len, out_cap, &crew, sink, options, produced);
  crew.close();
  helpers.join();
  return r;
}

int inflateItemParallel_pak(int fd, uint64_t offset, const PakItem& item, PakInflateCrew* crew,
                            const PakDataSink& sink, bool ordered, uint64_t* produced,
                            PakChunkMap* record, const PakChunkMap* known) {
  *produced = 0;
  if (crew == nullptr || item.compressed_size < PAK_PARALLEL_MIN_STORED) return PAK_PARALLEL_UNUSED;
  PakFileInfo info;
  if (statFd_pak(fd, &info) != 0 || info.kind != PAK_KIND_FILE ||
      info.size < offset + item.compressed_size)
    return PAK_PARALLEL_UNUSED;
  // The stored bytes held as a view; those no chunk reads again are let go,
  // so what stays resident is bounded by the chunks in flight.
  const uint8_t* in = nullptr;
  PakFileView* view = openView_pak(fd, offset, item.compressed_size, &in);
  if (view == nullptr) return PAK_PARALLEL_UNUSED;
  PakParallelOptions options;
  options.ordered = ordered;
  options.record = record;
  options.known = known;
  options.done_with = [&](uint64_t at, uint64_t len) { dropViewRange_pak(view, at, len); };
  int r = inflateParallel_pak(in, item.compressed_size, item.extracted_size, crew, sink, options,
                              produced);
  closeView_pak(view);
  return r;
}

int inflateItemOnThreads_pak(int fd, uint64_t offset, const PakItem& item, int threads,
                             const PakDataSink& sink, bool ordered, uint64_t* produced,
                             PakChunkMap* record, const PakChunkMap* known) {
  *produced = 0;
  if (threads < PAK_PARALLEL_MIN_THREADS || item.compressed_size < PAK_PARALLEL_MIN_STORED)
    return PAK_PARALLEL_UNUSED;
  PakInflateCrew crew;
  PakThreads helpers;
  helpers.start(size_t(threads - 1), 0, [&](size_t) { crew.help(); });
  int r = helpers.running() == 0
              ? int(PAK_PARALLEL_UNUSED)
              : inflateItemParallel_pak(fd, offset, item, &crew, sink, ordered, produced, record,
                                        known);
  crew.close();
  helpers.join();
  return r;
}
