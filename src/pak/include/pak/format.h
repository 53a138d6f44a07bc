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
#ifndef PAK_FORMAT_H
#define PAK_FORMAT_H

#include <stdint.h>

#define PAK_HEADER_SIZE 40u
#define PAK_ITEM_SIZE 52u
#define ITEM_TYPE_DIRECTORY 16u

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
