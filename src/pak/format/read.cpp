// SPDX-License-Identifier: MIT
// Reading the archive's header and the entries of its inflated index.
#include <cstring>

#include "format.h"

uint32_t getU32_pak(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putU32_pak(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Format notes: only the magic is checked, all four bytes of it; the two sizes
// are taken as they stand and the uninterpreted bytes are not kept.
int parseHeader_pak(const uint8_t* bytes, size_t len, PakHeader* header) {
  if (len < PAK_HEADER_SIZE) return -1;
  static const uint8_t kMagic[4] = {0x50, 0x41, 0x4B, 0x00};
  if (memcmp(bytes, kMagic, sizeof kMagic) != 0) return -1;
  memcpy(header->magic, bytes, sizeof header->magic);
  header->extracted_size = getU32_pak(bytes + 28);
  header->compressed_size = getU32_pak(bytes + 32);
  return 0;
}

// Format notes: an entry is a record and a NUL-terminated name, so fewer than
// 53 bytes hold no entry. The record is copied before the name is looked for;
// the NUL must lie inside the plen bytes counted from the entry's start.
int readItem_pak(const uint8_t** cursor, uint32_t* plen, PakItem* item, std::string* name) {
  if (*plen <= PAK_ITEM_SIZE) return -1;
  const uint8_t* p = *cursor;
  uint32_t* fields = &item->position;
  static_assert(sizeof(PakItem) == PAK_ITEM_SIZE, "PakItem is 13 u32 values");
  for (size_t i = 0; i < PAK_ITEM_SIZE / 4; i++) fields[i] = getU32_pak(p + 4 * i);

  const uint8_t* start = p + PAK_ITEM_SIZE;
  size_t room = *plen - PAK_ITEM_SIZE;
  const void* nul = memchr(start, 0, room);
  if (nul == nullptr) return -1;
  size_t len = static_cast<const uint8_t*>(nul) - start;

  name->assign(reinterpret_cast<const char*>(start), len);
  *cursor = start + len + 1;
  *plen -= uint32_t(PAK_ITEM_SIZE + len + 1);
  return 0;
}
