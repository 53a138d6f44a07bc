// SPDX-License-Identifier: MIT
// The chunk decoder of the parallel inflater: decodes the blocks of a
// chunk from a given block start, as 16-bit symbols with markers for what
// lies before the chunk, or as bytes where the window before is known (or
// nothing comes before). Whatever zlib might judge otherwise is a doubt
// (chunk.error), which leaves that part of the stream to zlib.
#ifndef PAK_INFLATE_PARALLEL_CHUNK_DECODER_H
#define PAK_INFLATE_PARALLEL_CHUNK_DECODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunk.h"

// Clears what chunk c made, keeping its buffers' capacity.
void resetChunk_pak(PakChunk* c);

// Decodes chunk c of in (in_len stored bytes) from block start key until the
// first block that starts at or past bit stop (its key is c->end_key), or
// the end of the stream (c->final). markers: references before the chunk
// are kept as markers; else they are a doubt, beyond the window known (the
// output just before key) where one is given.
void decodeChunk_pak(const uint8_t* in, size_t in_len, uint64_t key, uint64_t stop, bool markers,
                     PakChunk* c, const std::vector<uint8_t>* known = nullptr);

#endif  // PAK_INFLATE_PARALLEL_CHUNK_DECODER_H
