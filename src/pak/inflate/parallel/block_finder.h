// SPDX-License-Identifier: MIT
// The block finder of the parallel inflater: where, in a chunk of stored
// bytes whose start is not known, a block seems to begin. A candidate is a
// stored block's LEN and NLEN that agree, or a dynamic block's header whose
// first fields are in range and whose code length code is complete; it is
// taken once the chunk decoder decodes from it without a doubt.
#ifndef PAK_INFLATE_PARALLEL_BLOCK_FINDER_H
#define PAK_INFLATE_PARALLEL_BLOCK_FINDER_H

#include <cstddef>
#include <cstdint>

#include "chunk.h"

// Finds where a block seems to begin at or after byte from (and before
// until) and decodes chunk c from there to stop, with markers. c->found is
// false when no start was found.
void findAndDecodeChunk_pak(const uint8_t* in, size_t in_len, size_t from, size_t until,
                            uint64_t stop, PakChunk* c);

#endif  // PAK_INFLATE_PARALLEL_BLOCK_FINDER_H
