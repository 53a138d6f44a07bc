// SPDX-License-Identifier: MIT
// Marker resolution of the parallel inflater (markers.h).
#include "markers.h"

#include <algorithm>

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
void resolve(const uint16_t* wide, size_t n, const uint8_t* table, uint8_t* out) {
  for (size_t i = 0; i < n; i++) out[i] = table[wide[i]];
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
