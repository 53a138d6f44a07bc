#include "pak_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "place.h"

const uint8_t* BenchArchive::stored(const PakItem& item) const {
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

// The paths are the library's placement, the extractor's own rule.
int loadArchive(const char* path, BenchArchive* archive) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return fail(path, strerror(errno));
  int status = readHeader_pak(f, &archive->header);
  if (status == 0) {
    archive->bytes.clear();
    uint8_t chunk[1 << 16];
    size_t n;
    rewind(f);
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
      archive->bytes.insert(archive->bytes.end(), chunk, chunk + n);
  }
  fclose(f);
  if (status != 0) return fail(path, "not a PAK archive");

  const PakHeader& h = archive->header;
  if (PAK_HEADER_SIZE + uint64_t(h.compressed_size) > archive->bytes.size())
    return fail(path, "index runs past the end");
  std::vector<uint8_t> index(h.extracted_size == 0 ? 1 : h.extracted_size);
  if (h.compressed_size != 0 && inflate_pak(archive->bytes.data() + PAK_HEADER_SIZE,
                                            h.compressed_size, index.data(), h.extracted_size) != 0)
    return fail(path, "index does not inflate");

  PakPlacer placer;
  startPlacing_pak(&placer, index.data(), h.extracted_size);
  PakPlacedEntry entry;
  archive->items.clear();
  while (placeNext_pak(&placer, &entry) == 1) {
    if (entry.refused) return fail(path, "an item lies outside the top");
    BenchItem item;
    item.record = entry.item;
    item.directory = entry.directory;
    item.path = entry.path;
    archive->items.push_back(std::move(item));
  }
  return 0;
}
