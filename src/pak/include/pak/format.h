// SPDX-License-Identifier: MIT
// The PAK archive format: its layout and its records.
//
// An archive is one file holding a directory tree. All integers are unsigned
// 32-bit little-endian values; nothing is aligned.
//
//   offset 0                          PakHeader (40 bytes)
//   offset 40                         the index, raw deflate (no zlib or gzip
//                                     wrapper, no checksum), header
//                                     compressed_size bytes that inflate to
//                                     header extracted_size bytes
//   offset 40 + compressed_size       the data area: each file item's raw
//                                     deflate stream, at item position bytes
//                                     into the data area
//
// PakHeader:
//   0   4 bytes  magic "PAK\0"
//   4  24 bytes  not interpreted
//   28  u32      extracted_size   size of the index after inflation
//   32  u32      compressed_size  size of the index as stored
//   36  4 bytes  not interpreted
//
// The inflated index is a plain run of entries with no count and no
// terminator: a 52-byte PakItem record, then the item's name as a
// NUL-terminated byte string, then the next entry. An entry therefore takes at
// least 53 bytes. Names are bytes used exactly as stored; no character set is
// assumed.
//
// PakItem, thirteen u32 values:
//   0 position         offset of the item's data within the data area
//   4 V0               not interpreted
//   8 extracted_size   size of the item's data after inflation
//  12 V1               not interpreted
//  16 compressed_size  size of the item's data as stored
//  20 V2               not interpreted
//  24 type             16 marks a directory, any other value a file
//  28..48 V3..V8       not interpreted
//
// Format notes:
// - The type test is an equality: 17 and 48 are files.
// - The index carries no parent links. Where an item lands follows from the
//   order of the entries alone (see the extractor's walk).
// - A directory item's position and sizes mean nothing.
//
// The metadata block. An archive may begin its data area with a block that
// no item references (the first file item's data then start at or after the
// block's end): pakcreate writes one unless told not to. Readers that know
// only the layout above never read it, so such an archive extracts to the
// same tree with or without it. Its integers are little-endian as well:
//
//   0   8 bytes  signature 87 50 41 4B 4D 45 54 41 ("\x87PAKMETA"); 0x87
//                begins a deflate block of the reserved type 3, so no
//                deflate stream begins with it
//   8   u32      version, 1
//   12  u32      entries, the number of entries in the index
//   16  u32      the CRC-32 of the inflated index (all extracted_size bytes)
//   20  entries times 20 bytes, one for each index entry in index order:
//         0  u32  the CRC-32 of the bytes extraction writes for a file item
//                 (zeros past a stream that ends short included); 0 for a
//                 directory
//         4  u32  mode: the permission bits (0777) of what was packed
//         8  u64  modification time, seconds since 1970-01-01 UTC (signed)
//         16 u32  nanoseconds
//   20 + 20 * entries  u32  the CRC-32 of all the block's bytes before it
//
// The CRC-32 is zlib's (the polynomial of gzip and ZIP). A reader takes the
// block only when the data area begins with the signature, the block ends
// at or before the first stored byte of every file item with stored bytes,
// its entry count is the index's and its own CRC-32 holds; a block whose
// signature is there and that fails any of these is damaged, and the
// archive then reads as one without a block. The header's uninterpreted
// bytes and the records' V0 to V8 stay zero in an archive with a block.
#ifndef PAK_FORMAT_H
#define PAK_FORMAT_H

#include <stdint.h>

#define PAK_HEADER_SIZE 40u
#define PAK_ITEM_SIZE 52u
#define ITEM_TYPE_DIRECTORY 16u

#define PAK_METADATA_SIGNATURE "\x87PAKMETA"
#define PAK_METADATA_SIGNATURE_SIZE 8u
#define PAK_METADATA_VERSION 1u
#define PAK_METADATA_HEAD_SIZE 20u  /* signature, version, entries, index CRC-32 */
#define PAK_METADATA_ENTRY_SIZE 20u

typedef struct PakHeader {
  uint8_t magic[4];
  uint32_t extracted_size;
  uint32_t compressed_size;
} PakHeader;

typedef struct PakItem {
  uint32_t position;
  uint32_t V0;
  uint32_t extracted_size;
  uint32_t V1;
  uint32_t compressed_size;
  uint32_t V2;
  uint32_t type;
  uint32_t V3;
  uint32_t V4;
  uint32_t V5;
  uint32_t V6;
  uint32_t V7;
  uint32_t V8;
} PakItem;

#endif /* PAK_FORMAT_H */
