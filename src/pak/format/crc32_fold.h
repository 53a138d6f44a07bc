// SPDX-License-Identifier: MIT
// CRC-32 over long runs by carry-less multiplication, where the processor has
// it (chosen when the program runs).
#ifndef PAK_FORMAT_CRC32_FOLD_H
#define PAK_FORMAT_CRC32_FOLD_H

#include <cstddef>
#include <cstdint>

// A CRC-32 routine of zlib's convention (crc continues a run, 0 to start).
using Crc32Tail = uint32_t (*)(uint32_t crc, const uint8_t* data, size_t len);

// The CRC-32 of len bytes after crc: whole 16-byte lanes folded, the rest
// (and everything where the processor cannot fold) through tail.
uint32_t crc32Fold_pak(uint32_t crc, const uint8_t* data, size_t len, Crc32Tail tail);

#endif
