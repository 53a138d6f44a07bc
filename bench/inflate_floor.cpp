// SPDX-License-Identifier: MIT
// inflate_floor [--libdeflate] ARCHIVE.pak: the inflation half of the
// benchmark's floor. Reads and inflates every file item of the archive with
// zlib, one call per item as the extractor does, into memory allocated once
// for the largest item, and writes nothing. Its time plus that of unpacking an
// uncompressed tar of the same tree is the least a one-thread extractor can
// take.
//
// With --libdeflate it is a tester of the archive built on libdeflate, the
// yardstick of `pak test -j 1`: each item is inflated by one
// libdeflate_deflate_decompress_ex call and its CRC-32 taken with
// libdeflate_crc32 over what it made, as a tester checks each item's sum.
#include <libdeflate.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "stream.h"

namespace {

// A zeroed buffer of len bytes, backed by huge pages where the kernel allows,
// so that the floor pays as little as memory can cost.
uint8_t* hugeBuffer(size_t len) {
  const uintptr_t kHuge = uintptr_t(2) << 20;
  uint8_t* p = static_cast<uint8_t*>(calloc(len, 1));
  if (p == nullptr) {
    fprintf(stderr, "inflate_floor: out of memory\n");
    exit(1);
  }
  uintptr_t start = (uintptr_t(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (uintptr_t(p) + len) & ~(kHuge - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  return p;
}

// Reads len bytes at offset into buf; a short read leaves zeros, as in the
// extractor, and the inflation then fails.
void readAt(int fd, uint64_t offset, uint8_t* buf, uint32_t len) {
  size_t done = preadFully_pak(fd, offset, buf, len);
  memset(buf + done, 0, len - done);
}

}  // namespace

int main(int argc, char** argv) {
  const bool use_libdeflate = argc == 3 && strcmp(argv[1], "--libdeflate") == 0;
  if (argc != 2 && !use_libdeflate) {
    fprintf(stderr, "usage: %s [--libdeflate] ARCHIVE.pak\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  // The header and index through the library's loader.
  PakArchive archive;
  PakError error;
  if (openArchive_pak(path, &archive, &error) != 0) {
    fprintf(stderr, "%s: %s\n", path, describeError_pak(error).c_str());
    return 1;
  }
  const PakHeader& header = archive.header;
  int fd = archive.fd;

  // The buffers are sized for the largest item once, so that no item pays
  // for growing them.
  std::vector<PakItem> items;
  uint32_t largest_stored = 0, largest_inflated = 0;
  const uint8_t* cursor = archive.index;
  uint32_t plen = header.extracted_size;
  std::string name;
  PakItem item;
  while (plen > PAK_ITEM_SIZE && readItem_pak(&cursor, &plen, &item, &name) == 0) {
    if (item.type == ITEM_TYPE_DIRECTORY) continue;
    items.push_back(item);
    if (item.compressed_size > largest_stored) largest_stored = item.compressed_size;
    if (item.extracted_size > largest_inflated) largest_inflated = item.extracted_size;
  }

  uint64_t data_area = PAK_HEADER_SIZE + uint64_t(header.compressed_size);
  uint64_t failed = 0;
  uint8_t* stored = hugeBuffer(largest_stored + 1u);
  uint8_t* inflated = hugeBuffer(largest_inflated + 1u);
  libdeflate_decompressor* ld = use_libdeflate ? libdeflate_alloc_decompressor() : nullptr;
  volatile uint32_t sums = 0;  // kept, so that the sums are taken
  for (const PakItem& it : items) {
    readAt(fd, data_area + it.position, stored, it.compressed_size);
    if (it.compressed_size == 0) continue;
    if (ld != nullptr) {
      size_t used = 0, made = 0;
      if (libdeflate_deflate_decompress_ex(ld, stored, it.compressed_size, inflated,
                                           it.extracted_size, &used, &made) != LIBDEFLATE_SUCCESS)
        failed++;
      else
        sums = sums ^ libdeflate_crc32(0, inflated, made);
    } else if (inflate_pak(stored, it.compressed_size, inflated, it.extracted_size) != 0) {
      failed++;
    }
  }
  if (ld != nullptr) libdeflate_free_decompressor(ld);
  free(stored);
  free(inflated);
  closeArchive_pak(&archive);
  if (failed != 0) {
    fprintf(stderr, "%s: %llu items do not inflate\n", path, (unsigned long long)failed);
    return 1;
  }
  return 0;
}
