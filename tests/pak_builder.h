// SPDX-License-Identifier: MIT
// Builds PAK archives in memory for the tests, field by field, so that every
// fixture states what it holds and any field can be made wrong on purpose.
#ifndef TESTS_PAK_BUILDER_H
#define TESTS_PAK_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata.h"

struct FixtureEntry {
  bool directory = false;
  std::string name;
  std::string data;  // a file's contents; deflated into the data area
  // Overrides for the record; unset ones get the values that describe data.
  std::optional<uint32_t> position, extracted_size, compressed_size, type;
  uint32_t v[9] = {};  // V0 .. V8
  // Bytes stored in the data area in place of the deflated data.
  std::optional<std::string> stored;
};

FixtureEntry dirEntry(const std::string& name);
FixtureEntry fileEntry(const std::string& name, const std::string& data);

struct FixtureArchive {
  std::vector<FixtureEntry> entries;
  std::string index_tail;  // bytes after the last entry of the inflated index
  // Overrides for the header sizes and for the stored (compressed) index.
  std::optional<uint32_t> extracted_size, compressed_size;
  std::optional<std::string> stored_index;
  std::string magic = std::string("PAK\0", 4);
  // Bytes at the head of the data area that no item references (the
  // metadata block): the items' data, and their default positions, follow.
  std::string data_prefix;
};

// Puts a sound metadata block at the head of archive's data area (its
// data_prefix): each file entry's CRC-32 of its data with zeros up to a
// larger extracted_size, the index's CRC-32, and each entry's mode and time
// from attributes (by entry; where it has none, 0644 for a file and 0755 for
// a directory, at time 0). Returns the block's contents.
PakMetadata addMetadata(FixtureArchive* archive,
                        const std::vector<PakMetadataEntry>& attributes = {});

// The inflated index the archive would hold.
std::string buildIndex(const FixtureArchive& archive);
// The whole archive file.
std::string buildArchive(const FixtureArchive& archive);

// Raw deflate (no wrapper) of data.
std::string rawDeflate(const std::string& data, int level = 6);
// A raw deflate stream holding only an empty final block.
std::string emptyDeflateStream();

// The 40-byte header with the given sizes.
std::string headerBytes(uint32_t extracted_size, uint32_t compressed_size,
                        const std::string& magic = std::string("PAK\0", 4));
// One index entry: thirteen little-endian fields, the name and its NUL.
std::string entryBytes(const uint32_t fields[13], const std::string& name);

#endif  // TESTS_PAK_BUILDER_H
