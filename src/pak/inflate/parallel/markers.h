// SPDX-License-Identifier: MIT
// Marker resolution of the parallel inflater: once the window before a
// chunk is known (the last 32 KiB of the output before it), its markers are
// replaced by the bytes they stand for, and the window after it follows.
#ifndef PAK_INFLATE_PARALLEL_MARKERS_H
#define PAK_INFLATE_PARALLEL_MARKERS_H

#include <cstdint>
#include <vector>

#include "chunk.h"

// The window after chunk c, from the window before it.
void nextWindow_pak(const std::vector<uint8_t>& before, const PakChunk& c,
                    std::vector<uint8_t>* after);

// Replaces the markers of an accepted chunk from the window before it, in
// place: its 16-bit symbols become bytes at the start of their own space.
void resolveChunk_pak(PakChunk* c);

#endif  // PAK_INFLATE_PARALLEL_MARKERS_H
