#include "pak_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extract.h"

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

// The path rule is the walk's: a directory nests in the one before it, and a
// directory after a file first climbs back to the top directory the prefix
// began with. The text is resolved with the extractor's own resolvePath.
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

  const uint8_t* cursor = index.data();
  uint32_t plen = h.extracted_size;
  std::string text, name;
  int depth = 0;
  bool after_file = false;
  archive->items.clear();
  while (plen > PAK_ITEM_SIZE) {
    BenchItem item;
    if (readItem_pak(&cursor, &plen, &item.record, &name) != 0) break;
    item.directory = item.record.type == ITEM_TYPE_DIRECTORY;
    std::string item_text;
    if (item.directory) {
      if (after_file && depth > 1) {
        for (int i = 0; i < depth - 1; i++) text += "../";
        depth = 1;
      }
      text += name;
      text += '/';
      depth++;
      item_text = text;
    } else {
      item_text = text + name;
    }
    after_file = !item.directory;
    PathLevels levels;
    if (item_text[0] == '/' || resolvePath(&levels, item_text.data(), item_text.size()) != 0)
      return fail(path, "an item lies outside the top");
    item.path = levels.resolved;
    archive->items.push_back(std::move(item));
  }
  return 0;
}
