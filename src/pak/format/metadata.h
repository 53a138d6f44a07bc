// SPDX-License-Identifier: MIT
// The metadata block at the head of the data area (<pak/format.h> gives its
// layout): each entry's CRC-32, mode and time, and the index's CRC-32.
#ifndef PAK_FORMAT_METADATA_H
#define PAK_FORMAT_METADATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pak/format.h>

struct PakMetadataEntry {
  uint32_t crc32 = 0;
  uint32_t mode = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

struct PakMetadata {
  uint32_t index_crc32 = 0;
  std::vector<PakMetadataEntry> entries;  // one per index entry, in index order
};

// The CRC-32 of len bytes, continuing crc (0 to start).
uint32_t crc32_pak(uint32_t crc, const uint8_t* data, size_t len);
// The CRC-32 of the bytes of one CRC-32 crc1 followed by len2 bytes of CRC-32
// crc2.
uint32_t crc32Combine_pak(uint32_t crc1, uint32_t crc2, uint64_t len2);
// The CRC-32 of len zero bytes after crc.
uint32_t crc32Zeros_pak(uint32_t crc, uint64_t len);

// The block's size for count entries.
constexpr uint64_t metadataSize_pak(uint64_t count) {
  return PAK_METADATA_HEAD_SIZE + PAK_METADATA_ENTRY_SIZE * count + 4;
}

// The block's bytes for metadata.
std::string writeMetadata_pak(const PakMetadata& metadata);

// (PAK_METADATA_BLOCK_DAMAGED is named apart from <pak/pak.h>'s
// PAK_METADATA_DAMAGED, which the API tells for it.)
enum PakMetadataState {
  PAK_METADATA_NONE = 0,       // the data area does not begin with the signature
  PAK_METADATA_SOUND,          // taken: *metadata is filled
  PAK_METADATA_BLOCK_DAMAGED,  // the signature is there and the block fails a check
};

// Whether bytes (len of them, from the head of the data area) begin with the
// signature.
bool hasMetadataSignature_pak(const uint8_t* bytes, size_t len);
// The size the block's head (its first PAK_METADATA_HEAD_SIZE bytes) declares,
// or 0 when the head is not one (no signature, another version).
uint64_t declaredMetadataSize_pak(const uint8_t* head, size_t len);

// Reads the block from bytes (len bytes from the head of the data area; fewer
// than the block's size when the archive ends inside it). count is the
// number of entries in the index, first_stored the smallest position of a
// file item with stored bytes (UINT64_MAX when there is none). Fills
// *metadata when the block is sound.
PakMetadataState readMetadata_pak(const uint8_t* bytes, size_t len, uint64_t count,
                                  uint64_t first_stored, PakMetadata* metadata);

// What the block is judged against: the index's entries and the first stored
// byte of its file items.
void indexFacts_pak(const uint8_t* index, uint32_t size, uint64_t* count, uint64_t* first_stored);

#endif  // PAK_FORMAT_METADATA_H
