// SPDX-License-Identifier: MIT
// create_pieces_test: an item's data deflated in pieces, each on its own and
// primed with the bytes before it, joins into one stream that inflates to the
// data; so does a large index, cut into pieces on threads, the same bytes on
// any number of them; and index entries written read back as they went in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "format.h"
#include "packer.h"
#include "stream_cases.h"

namespace {

std::string sample(size_t n) {
  std::mt19937 gen(3);
  std::string s;
  while (s.size() < n) {
    // Words from a small stock with random bytes between: matches near and
    // far, so that a piece that lost its dictionary would show.
    static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta "};
    s += kWords[gen() % 4];
    s += char(gen());
  }
  s.resize(n);
  return s;
}

std::string inflated(const std::string& stream, size_t size) {
  std::vector<uint8_t> out(size + 1);
  EXPECT_EQ(inflate_pak(reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size()),
                        out.data(), uint32_t(size)),
            0);
  return std::string(out.begin(), out.begin() + size);
}

TEST(CreatePiecesTest, PiecesJoinIntoOneStream) {
  const std::string data = sample(300000);
  for (int level : {0, 1, 6, 9}) {
    for (size_t piece : {size_t(1000), size_t(32767), size_t(32768), size_t(100001), size_t(262144),
                         size_t(300000)}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", pieces of " + std::to_string(piece));
      std::string stream = deflateInPieces(data, piece, level);
      EXPECT_EQ(inflated(stream, data.size()), data);
      if (level > 0 && piece >= 32768) {
        // With their dictionaries the pieces compress about as well as the
        // whole: within a few bytes per piece.
        std::string whole = deflateInPieces(data, data.size(), level);
        EXPECT_LE(stream.size(), whole.size() + 64 * (data.size() / piece + 1));
      }
    }
  }
}

// The index is cut into pieces of 64 KiB once it holds more than two, at
// levels 6 to 9; below and at --best it stays one stream.
TEST(CreatePiecesTest, ALargeIndexIsTheSameStreamOnAnyNumberOfThreads) {
  const size_t kPiece = 64 * 1024;
  for (size_t size : {2 * kPiece, 2 * kPiece + 1, 5 * kPiece, 5 * kPiece + 7, size_t(1) << 20}) {
    const std::string data = sample(size);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (int level : {0, 1, 6, 9, PAK_LEVEL_BEST}) {
      SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
      std::string one;
      ASSERT_EQ(deflateIndex(level, bytes, data.size(), 1, &one), 0);
      EXPECT_EQ(inflated(one, data.size()), data);
      std::string whole;
      ASSERT_EQ(deflateWhole(level, bytes, data.size(), &whole), 0);
      if (size <= 2 * kPiece || level < 6 || level > 9)
        EXPECT_TRUE(one == whole) << "not compressed whole";
      else
        EXPECT_LE(one.size(), whole.size() + whole.size() / 50) << "pieces compress badly";
      for (int threads : {4, 16}) {
        std::string many = "replaced";
        ASSERT_EQ(deflateIndex(level, bytes, data.size(), threads, &many), 0);
        EXPECT_TRUE(many == one) << threads << " threads give other bytes";
      }
    }
  }
}

TEST(CreatePiecesTest, EmptyDataIsAnEmptyStream) {
  std::string out = "kept";
  z_stream zs;
  ASSERT_EQ(deflateInit_pak(&zs, 6), 0);
  ASSERT_EQ(deflate_pak(&zs, nullptr, 0, nullptr, 0, true, &out), 0);
  deflateEnd(&zs);
  EXPECT_EQ(out, std::string("kept\x03\x00", 6));  // appended after what was there
}

TEST(CreatePiecesTest, EntriesReadBackAsWritten) {
  PakItem dir{};
  dir.type = ITEM_TYPE_DIRECTORY;
  PakItem file{};
  file.position = 0x01020304;
  file.extracted_size = 0xFFFFFFFF;
  file.compressed_size = 7;
  file.V8 = 0xA5A5A5A5;
  std::string index;
  ASSERT_EQ(writeItem_pak(&index, dir, "../d"), 0);
  ASSERT_EQ(writeItem_pak(&index, file, "\xff name"), 0);
  EXPECT_EQ(writeItem_pak(&index, file, std::string("a\0b", 3)), -1);
  ASSERT_EQ(index.size(), 2 * PAK_ITEM_SIZE + 5 + 7);  // nothing from the refused one

  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(index.data());
  uint32_t plen = uint32_t(index.size());
  PakItem item;
  std::string name;
  ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  EXPECT_EQ(name, "../d");
  EXPECT_EQ(item.type, ITEM_TYPE_DIRECTORY);
  ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  EXPECT_EQ(name, "\xff name");
  EXPECT_EQ(item.position, 0x01020304u);
  EXPECT_EQ(item.extracted_size, 0xFFFFFFFFu);
  EXPECT_EQ(item.compressed_size, 7u);
  EXPECT_EQ(item.V8, 0xA5A5A5A5u);
  EXPECT_EQ(plen, 0u);
}

TEST(CreatePiecesTest, HeaderHoldsMagicAndSizesOnly) {
  uint8_t header[PAK_HEADER_SIZE];
  memset(header, 0xEE, sizeof header);
  writeHeader_pak(header, 0x11223344, 0x55667788);
  uint8_t expected[PAK_HEADER_SIZE] = {'P', 'A', 'K', 0};
  putU32_pak(expected + 28, 0x11223344);
  putU32_pak(expected + 32, 0x55667788);
  EXPECT_EQ(memcmp(header, expected, sizeof header), 0);
}

}  // namespace
