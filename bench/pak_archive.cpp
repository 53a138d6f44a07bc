/*
 * Copies an archive file whole into memory and lists its entries, so that an item's stored bytes
 * can be handed out as a pointer into that copy, good until the copy is reloaded or destroyed.
 */
#include "pak_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive.h"
#include "stream.h"

const uint8_t* BenchArchive::stored(const PakItem& item) const {
  // Positions count from the end of the compressed index; the 64-bit sum does not wrap at 4 GiB.
  uint64_t offset = uint64_t(PAK_HEADER_SIZE) + header.compressed_size + item.position;
  if (offset + item.compressed_size > bytes.size()) return nullptr;
  return bytes.data() + offset;
}

namespace {

int fail(const char* path, const char* what) {
  fprintf(stderr, "%s: %s\n", path, what);
  return -1;
}

}  // namespace

// The header, index and paths are the library's: its loader and placement,
// the extractor's own rules.
int loadArchive(const char* path, BenchArchive* archive) {
  PakArchive a;
  PakError error;
  if (openArchive_pak(path, &a, &error) != 0) return fail(path, describeError_pak(error).c_str());
  archive->header = a.header;
  archive->bytes.clear();
  uint8_t chunk[1 << 16];
  for (uint64_t at = 0;;) {
    size_t n = preadFully_pak(a.fd, at, chunk, sizeof chunk);
    archive->bytes.insert(archive->bytes.end(), chunk, chunk + n);
    at += n;
    // A short read marks the end: 100,000 bytes come as 65,536 and then 34,464.
    if (n < sizeof chunk) break;
  }
  PakEntryWalk walk;
  startEntries_pak(&a, &walk);
  PakPlacedEntry entry;
  archive->items.clear();
  int status = 0;
  while (nextEntry_pak(&walk, &entry) == 1) {
    if (entry.refused) {
      status = fail(path, "an item lies outside the top");
      // Leaves only the loop, so that the archive is still closed; items already listed stay.
      break;
    }
    BenchItem item;
    item.record = entry.item;
    item.directory = entry.directory;
    item.path = entry.path;
    archive->items.push_back(std::move(item));
  }
  closeArchive_pak(&a);
  return status;
}
