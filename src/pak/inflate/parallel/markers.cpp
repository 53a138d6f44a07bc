// SPDX-License-Identifier: MIT
// Marker resolution of the parallel inflater (markers.h).
#include "markers.h"

#include <algorithm>
#include <cstring>

namespace {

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
// Most symbols are bytes: 16 at a time are narrowed at once where none of
// them is a marker (every high byte zero), each 16 read before any is
// written, which keeps the rule for out == wide.
void resolve(const uint16_t* wide, size_t n, const uint8_t* table, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wide + i + 8));
    if (!markerAmong_pak(_mm_or_si128(a, b))) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    } else {
      uint16_t held[16];
      memcpy(held, wide + i, sizeof held);
      for (size_t j = 0; j < 16; j++) out[i + j] = table[held[j]];
    }
  }
#endif
  for (; i < n; i++) out[i] = table[wide[i]];
}

}  // namespace

void nextWindow_pak(const std::vector<uint8_t>& before, const PakChunk& c,
                    std::vector<uint8_t>* after) {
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

void resolveChunk_pak(PakChunk* c) {
  if (c->wide.empty()) return;
  const std::vector<uint8_t> table = symbolTable(c->window_before);
  resolve(c->wide.data(), c->wide.size(), table.data(), reinterpret_cast<uint8_t*>(c->wide.data()));
}
