// SPDX-License-Identifier: MIT
// header_test: the header is accepted exactly when 40 bytes start with "PAK\0",
// read from a file or parsed from bytes in memory.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive.h"
#include "format.h"
#include "pak_builder.h"

namespace {

int readHeaderFrom(const std::string& bytes, PakHeader* header) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  PakError error;
  int r = readHeader_pak(fileno(f), true, header, &error);
  fclose(f);
  return r;
}

struct HeaderCase {
  const char* what;
  std::string bytes;
  int expected;
};

TEST(HeaderTest, AcceptsOnlyWholeHeadersWithTheMagic) {
  std::string good = headerBytes(0x11223344, 0x55667788);
  std::string junk = good;
  for (size_t i = 4; i < 40; i++) junk[i] = char(0xA5 + i);  // every other byte arbitrary
  const HeaderCase cases[] = {
      {"empty file", "", -1},
      {"one byte short", good.substr(0, 39), -1},
      {"magic alone", good.substr(0, 4), -1},
      {"fourth magic byte not NUL", headerBytes(0, 0, "PAK1"), -1},
      {"lower case magic", headerBytes(0, 0, std::string("pak\0", 4)), -1},
      {"first byte wrong", headerBytes(0, 0, std::string("XAK\0", 4)), -1},
      {"whole header", good, 0},
      {"arbitrary other bytes", junk, 0},
      {"longer file", good + "more", 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    PakHeader header;
    EXPECT_EQ(readHeaderFrom(c.bytes, &header), c.expected);
    // Past the bytes given lies a valid magic, which the parse must not reach.
    std::string held = c.bytes + std::string("PAK\0", 4) + std::string(40, '\0');
    EXPECT_EQ(
        parseHeader_pak(reinterpret_cast<const uint8_t*>(held.data()), c.bytes.size(), &header),
        c.expected);
  }
}

TEST(HeaderTest, SizesAreLittleEndian) {
  std::string bytes = headerBytes(0x11223344, 0xFFFFFFF0);
  PakHeader read{}, parsed{};
  ASSERT_EQ(readHeaderFrom(bytes, &read), 0);
  ASSERT_EQ(parseHeader_pak(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &parsed),
            0);
  for (const PakHeader& header : {read, parsed}) {
    EXPECT_EQ(header.extracted_size, 0x11223344u);
    EXPECT_EQ(header.compressed_size, 0xFFFFFFF0u);
  }
}

}  // namespace
