// SPDX-License-Identifier: MIT
// A chunk of the parallel inflater (inflate_parallel.h): what one decoding
// of part of the stream made, and the constants all its parts share.
//
// A chunk's output is kept as 16-bit symbols while it may hold markers: a
// value below 256 is a byte, 256 + w stands for byte w of the 32 KiB window
// before the chunk. Once the last 32 KiB made hold no marker, nothing made
// later can refer to one, and the rest of the chunk is kept as bytes.
//
// A block start is named by a key: its first bit, or, for a stored block,
// the byte where its LEN field lies and its BFINAL bit (the bits between its
// header and that byte are not read, so several first bits decode alike).
#ifndef PAK_INFLATE_PARALLEL_CHUNK_H
#define PAK_INFLATE_PARALLEL_CHUNK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr size_t kWindow = 32768;
constexpr uint64_t kStoredKey = uint64_t(1) << 63;

#if defined(__SSE2__)
// Whether any of the 8 symbols in v is a marker: its high byte is set.
inline bool markerAmong_pak(__m128i v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi16(v, 8), _mm_setzero_si128())) != 0xFFFF;
}
#endif
// A chunk whose output grows past this is left to zlib: bounded memory.
constexpr size_t kChunkOutMax = size_t(16) << 20;
// Where only the decision is wanted, a chunk keeps no more of its output
// than its last 32 KiB: its capacity, in symbols, over which that slides.
constexpr size_t kSlideCapacity = 8 * kWindow;

// A growable array whose capacity is not cleared: what the decoder has not
// written is never read.
template <typename T>
struct PakChunkBuffer {
  std::unique_ptr<T[]> p;
  size_t n = 0;    // what it holds
  size_t cap = 0;  // its capacity
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  T* data() { return p.get(); }
  const T* data() const { return p.get(); }
  const T* begin() const { return p.get(); }
  const T* end() const { return p.get() + n; }
  void clear() { n = 0; }
  // Capacity for at least want, keeping the first keep.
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

struct PakChunkDecoder;

// One chunk's decoding and what it made.
struct PakChunk {
  PakChunk();
  ~PakChunk();
  uint64_t start_key = 0;
  bool found = false;                  // a start was found (or given)
  bool error = false;                  // decoding met something for zlib to judge
  bool final = false;                  // the stream ended in it
  size_t blocks = 0;                   // blocks decoded whole
  uint64_t end_key = 0;                // the block start where it stopped, unless final
  PakChunkBuffer<uint16_t> wide;       // output [0, wide.size())
  PakChunkBuffer<uint8_t> bytes;       // output after wide
  // Where the stored bytes are read from the archive: the part this
  // decoding reads, read into a buffer of its own.
  PakChunkBuffer<uint8_t> input;
  size_t min_marker = kWindow;         // lowest window position referred to
  std::vector<uint8_t> window_before;  // set when accepted
  size_t lead = 0;  // bytes[0, lead) are the window it was decoded with, not output
  // The bytes its buffers reserve, as the scheduler counts them (while it
  // is decoded, what they reserved before).
  size_t counted = 0;
  // The most of its buffers' bytes any of its decodings wrote: the memory it
  // holds (its buffers' capacity beyond that was never written).
  size_t touched = 0;
  uint64_t offset = 0;  // where its output lies in the item, once accepted
  // Whether it keeps all of its output (to be written), or only the last
  // 32 KiB (only the decision is wanted): then dropped counts what it let go
  // of from the front.
  bool keep = true;
  size_t dropped = 0;
  // Output expected per stored byte, from the chunks accepted so far, so
  // that its buffers are reserved once rather than grown.
  size_t ratio = 4;
  // Its decoder, whose tables are large: kept with the chunk's buffers when the
  // chunk is spare. (Held by the chunk, not by the thread: a thread_local
  // one would be torn down after the thread's storage on some Windows
  // runtimes.)
  std::unique_ptr<PakChunkDecoder> decoder;
  size_t size() const { return dropped + wide.size() + bytes.size() - lead; }
};

#endif  // PAK_INFLATE_PARALLEL_CHUNK_H
