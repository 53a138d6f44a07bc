// SPDX-License-Identifier: MIT
#include "pak_builder.h"

#include <zlib.h>

#include <stdexcept>

#include "format.h"

// The type is left unset here; layOut fills in the directory type, a size of 0 and no stored
// bytes.
FixtureEntry dirEntry(const std::string& name) {
  FixtureEntry e;
  e.directory = true;
  e.name = name;
  return e;
}

// The data stays uncompressed until the archive is laid out, so a test can still change it or set
// overrides on the returned entry.
FixtureEntry fileEntry(const std::string& name, const std::string& data) {
  FixtureEntry e;
  e.name = name;
  e.data = data;
  return e;
}

std::string rawDeflate(const std::string& data, int level) {
  z_stream zs;
  std::string out;
  if (deflateInit_pak(&zs, level) != 0) throw std::runtime_error("deflateInit_pak");
  int ret = deflate_pak(&zs, nullptr, 0, reinterpret_cast<const uint8_t*>(data.data()),
                        data.size(), true, &out);
  // The stream is ended before the result is checked, so its memory is released on the throwing
  // path too.
  deflateEnd(&zs);
  if (ret != 0) throw std::runtime_error("deflate_pak");
  return out;
}

// The length is given because the second byte is zero, and a plain C string would stop before it.
std::string emptyDeflateStream() { return std::string("\x03\x00", 2); }

std::string headerBytes(uint32_t extracted_size, uint32_t compressed_size,
                        const std::string& magic) {
  std::string h(PAK_HEADER_SIZE, '\0');
  // The count replaced equals the count copied, so the header keeps its length: a magic of 2 bytes
  // leaves zeros after it, and one of 6 is cut to 4.
  h.replace(0, magic.size() < 4 ? magic.size() : 4, magic, 0, 4);
  putU32_pak(reinterpret_cast<uint8_t*>(&h[28]), extracted_size);
  putU32_pak(reinterpret_cast<uint8_t*>(&h[32]), compressed_size);
  return h;
}

std::string entryBytes(const uint32_t fields[13], const std::string& name) {
  std::string e(PAK_ITEM_SIZE, '\0');
  for (int i = 0; i < 13; i++) putU32_pak(reinterpret_cast<uint8_t*>(&e[4 * i]), fields[i]);
  e += name;
  e += '\0';
  return e;
}

namespace {

// Lays out the data area and the index together: positions follow from the
// order of the file entries' stored bytes.
void layOut(const FixtureArchive& archive, std::string* index, std::string* data) {
  *data = archive.data_prefix;
  // The position is read before the entry's bytes are appended. With a 10-byte prefix and a first
  // file stored in 5 bytes, the next entry gets position 15; a directory gets the current position
  // and adds nothing. An overridden position changes only the record, not where the bytes go.
  for (const FixtureEntry& e : archive.entries) {
    std::string stored;
    if (!e.directory) stored = e.stored ? *e.stored : rawDeflate(e.data);
    uint32_t fields[13] = {};
    fields[0] = e.position ? *e.position : uint32_t(data->size());
    fields[2] = e.extracted_size ? *e.extracted_size : (e.directory ? 0 : uint32_t(e.data.size()));
    fields[4] = e.compressed_size ? *e.compressed_size : uint32_t(stored.size());
    fields[6] = e.type ? *e.type : (e.directory ? ITEM_TYPE_DIRECTORY : 0);
    // Fields 0, 2, 4 and 6 are set above; the nine V values fill the other slots, so v[4] lands in
    // field 8.
    const int v_slots[9] = {1, 3, 5, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 9; i++) fields[v_slots[i]] = e.v[i];
    *index += entryBytes(fields, e.name);
    *data += stored;
  }
  *index += archive.index_tail;
}

}  // namespace

// Positions count from the start of the data area, including data_prefix, so the prefix length
// must be settled before this is called.
std::string buildIndex(const FixtureArchive& archive) {
  std::string index, data;
  layOut(archive, &index, &data);
  return index;
}

// A replaced stored_index changes the default compressed size but not the extracted size, which
// still describes the index laid out from the entries.
std::string buildArchive(const FixtureArchive& archive) {
  std::string index, data;
  layOut(archive, &index, &data);
  std::string stored_index = archive.stored_index ? *archive.stored_index : rawDeflate(index);
  uint32_t extracted = archive.extracted_size ? *archive.extracted_size : uint32_t(index.size());
  uint32_t compressed =
      archive.compressed_size ? *archive.compressed_size : uint32_t(stored_index.size());
  return headerBytes(extracted, compressed, archive.magic) + stored_index + data;
}

// Call this once the entries, index tail and size overrides are final: the checksums describe the
// archive as it is now, and any earlier data_prefix is overwritten.
PakMetadata addMetadata(FixtureArchive* archive, const std::vector<PakMetadataEntry>& attributes) {
  PakMetadata metadata;
  for (size_t i = 0; i < archive->entries.size(); i++) {
    const FixtureEntry& e = archive->entries[i];
    PakMetadataEntry m;
    if (i < attributes.size()) m = attributes[i];
    else m.mode = e.directory ? 0755 : 0644;
    // A checksum passed in attributes is discarded, and directories keep 0.
    m.crc32 = 0;
    if (!e.directory) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(e.data.data());
      m.crc32 = crc32_pak(0, bytes, e.data.size());
      uint64_t size = e.extracted_size ? *e.extracted_size : e.data.size();
      // With 3 bytes of data and an extracted_size of 10, the checksum is carried on over 7 zeros.
      // A smaller extracted_size still covers all the data.
      if (size > e.data.size()) m.crc32 = crc32Zeros_pak(m.crc32, size - e.data.size());
    }
    metadata.entries.push_back(m);
  }
  // The block's size is known before its bytes: the index is laid out with
  // room for it, and its CRC-32 taken from there.
  archive->data_prefix.assign(size_t(metadataSize_pak(metadata.entries.size())), '\0');
  const std::string index = buildIndex(*archive);
  std::string inflated = index;
  if (archive->extracted_size && *archive->extracted_size > inflated.size())
    inflated.resize(*archive->extracted_size, '\0');
  metadata.index_crc32 =
      crc32_pak(0, reinterpret_cast<const uint8_t*>(inflated.data()), inflated.size());
  // The real block must be as long as the zeros it replaces, or the positions in the checksummed
  // index would no longer match.
  archive->data_prefix = writeMetadata_pak(metadata);
  return metadata;
}
