// SPDX-License-Identifier: MIT
#include "metadata.h"

#include <zlib.h>

#include <cstring>

#ifdef PAK_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "crc32_fold.h"
#include "format.h"

namespace {

// Stores the low word first, so the eight bytes are little-endian like the format's 32-bit
// integers.
void putU64(uint8_t* p, uint64_t v) {
  putU32_pak(p, uint32_t(v));
  putU32_pak(p + 4, uint32_t(v >> 32));
}

// The high word is widened before the shift; shifting a 32-bit value by 32 would be undefined.
uint64_t getU64(const uint8_t* p) { return getU32_pak(p) | uint64_t(getU32_pak(p + 4)) << 32; }

}  // namespace

namespace {

// The table-driven CRC-32, for what folding leaves.
uint32_t crc32Table(uint32_t crc, const uint8_t* data, size_t len) {
#ifdef PAK_WITH_LIBDEFLATE
  return libdeflate_crc32(crc, data, len);
#else
  // zlib takes lengths in an unsigned int: go in steps.
  while (len > 0) {
    // A step of at most 2^30 bytes fits unsigned int, and each step continues from the crc of the
    // one before.
    size_t n = len < (size_t(1) << 30) ? len : (size_t(1) << 30);
    crc = uint32_t(crc32(crc, data, unsigned(n)));
    data += n;
    len -= n;
  }
  return crc;
#endif
}

}  // namespace

uint32_t crc32_pak(uint32_t crc, const uint8_t* data, size_t len) {
  return crc32Fold_pak(crc, data, len, crc32Table);
}

uint32_t crc32Combine_pak(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  // Joining moves crc1 past len2 bytes and adds crc2, and moving past a + b
  // bytes is moving past a, then b: so a length beyond zlib's z_off_t (32
  // bits on some systems) goes in steps, each joining nothing on.
  constexpr uint64_t kStep = uint64_t(1) << 30;
  // With len2 = 3 · 2^30 the loop runs twice and leaves 2^30 for the last call. Only that call
  // adds crc2, since crc1 must first move past all of len2.
  while (len2 > kStep) {
    crc1 = uint32_t(crc32_combine(crc1, 0, z_off_t(kStep)));
    len2 -= kStep;
  }
  return uint32_t(crc32_combine(crc1, crc2, z_off_t(len2)));
}

uint32_t crc32Zeros_pak(uint32_t crc, uint64_t len) {
  static const uint8_t zeros[4096] = {};
  if (len <= sizeof zeros) return crc32_pak(crc, zeros, size_t(len));
  // The CRC-32 of len zeros, built by doubling from one zero byte.
  uint32_t of_len = 0;  // the zeros taken so far
  // Bit k of len decides whether a piece of 2^k zeros is joined on: 5000 is 8 + 128 + 256 + 512 +
  // 4096. The order of the pieces does not matter, as every byte is zero.
  uint32_t piece = crc32_pak(0, zeros, 1);
  uint64_t piece_len = 1;
  for (uint64_t n = len; n != 0; n >>= 1) {
    if (n & 1) of_len = crc32Combine_pak(of_len, piece, piece_len);
    // Joining the piece to itself doubles it, so piece_len may change only after this call has
    // used the old length.
    piece = crc32Combine_pak(piece, piece, piece_len);
    piece_len <<= 1;
  }
  return crc32Combine_pak(crc, of_len, len);
}

std::string writeMetadata_pak(const PakMetadata& metadata) {
  const uint64_t count = metadata.entries.size();
  // Filled with zeros first, so any byte not written below has a fixed value.
  std::string out(size_t(metadataSize_pak(count)), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&out[0]);
  memcpy(p, PAK_METADATA_SIGNATURE, PAK_METADATA_SIGNATURE_SIZE);
  putU32_pak(p + 8, PAK_METADATA_VERSION);
  putU32_pak(p + 12, uint32_t(count));
  putU32_pak(p + 16, metadata.index_crc32);
  uint8_t* e = p + PAK_METADATA_HEAD_SIZE;
  for (const PakMetadataEntry& m : metadata.entries) {
    putU32_pak(e, m.crc32);
    putU32_pak(e + 4, m.mode);
    putU64(e + 8, uint64_t(m.mtime_sec));
    putU32_pak(e + 16, m.mtime_nsec);
    e += PAK_METADATA_ENTRY_SIZE;
  }
  // After the loop e stands at the last four bytes, and the CRC covers everything before them.
  putU32_pak(e, crc32_pak(0, p, size_t(e - p)));
  return out;
}

bool hasMetadataSignature_pak(const uint8_t* bytes, size_t len) {
  return len >= PAK_METADATA_SIGNATURE_SIZE &&
         memcmp(bytes, PAK_METADATA_SIGNATURE, PAK_METADATA_SIGNATURE_SIZE) == 0;
}

uint64_t declaredMetadataSize_pak(const uint8_t* head, size_t len) {
  // The length is tested first, so a short buffer is never read. 0 can stand for failure because
  // even a block of no entries has a head and a CRC.
  if (len < PAK_METADATA_HEAD_SIZE || !hasMetadataSignature_pak(head, len) ||
      getU32_pak(head + 8) != PAK_METADATA_VERSION)
    return 0;
  return metadataSize_pak(getU32_pak(head + 12));
}

PakMetadataState readMetadata_pak(const uint8_t* bytes, size_t len, uint64_t count,
                                  uint64_t first_stored, PakMetadata* metadata) {
  if (!hasMetadataSignature_pak(bytes, len)) return PAK_METADATA_NONE;
  const uint64_t size = declaredMetadataSize_pak(bytes, len);
  // The order matters: size is 0 for a short head, which keeps the count from being read past the
  // end. The block must also end at or before the first stored byte; UINT64_MAX lets any size
  // pass.
  if (size == 0 || getU32_pak(bytes + 12) != count || size > first_stored || len < size)
    return PAK_METADATA_BLOCK_DAMAGED;
  const uint8_t* end = bytes + size - 4;
  // Checked before anything is filled in, so a damaged block leaves *metadata as it was.
  if (crc32_pak(0, bytes, size_t(end - bytes)) != getU32_pak(end)) return PAK_METADATA_BLOCK_DAMAGED;
  metadata->index_crc32 = getU32_pak(bytes + 16);
  metadata->entries.resize(size_t(count));
  const uint8_t* e = bytes + PAK_METADATA_HEAD_SIZE;
  for (PakMetadataEntry& m : metadata->entries) {
    m.crc32 = getU32_pak(e);
    m.mode = getU32_pak(e + 4) & 0777;  // never set-id or sticky bits from an archive
    m.mtime_sec = int64_t(getU64(e + 8));
    m.mtime_nsec = getU32_pak(e + 16);
    e += PAK_METADATA_ENTRY_SIZE;
  }
  return PAK_METADATA_SOUND;
}

void indexFacts_pak(const uint8_t* index, uint32_t size, uint64_t* count, uint64_t* first_stored) {
  *count = 0;
  *first_stored = UINT64_MAX;
  PakItem item;
  std::string name;
  // readItem_pak moves cursor and lowers the local size, so the walk ends at the first entry that
  // cannot be taken, and count covers those before it.
  for (const uint8_t* cursor = index; readItem_pak(&cursor, &size, &item, &name) == 0;) {
    ++*count;
    // Directories and empty files store no bytes, so their positions must not lower the limit.
    if (item.type != ITEM_TYPE_DIRECTORY && item.compressed_size != 0 &&
        item.position < *first_stored)
      *first_stored = item.position;
  }
}
