// SPDX-License-Identifier: MIT
// metadata_block_test.cpp: the metadata block is read back as written, and
// taken only where it is sound: a damaged signature, count, entry, checksum
// or a block that overlaps an item's data make it damaged or no block.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "format.h"
#include "metadata.h"

namespace {

// Builds a block with no randomness, so a test can predict each field: even entries get mode 0755,
// odd ones 0644. It takes at least three entries to include a negative time.
PakMetadata sample(size_t count) {
  PakMetadata m;
  m.index_crc32 = 0x12345678;
  for (size_t i = 0; i < count; i++) {
    PakMetadataEntry e;
    e.crc32 = uint32_t(0x1000 + i);
    e.mode = i % 2 ? 0644 : 0755;
    // Entry 2 gets 1700000002 - 3000000000 = -1299999998, so the seconds have to survive as a
    // signed value.
    e.mtime_sec = int64_t(1700000000) + int64_t(i) - (i == 2 ? int64_t(3000000000) : 0);
    e.mtime_nsec = uint32_t(i * 1000);
    m.entries.push_back(e);
  }
  return m;
}

// The pointer borrows the string's buffer, so the string must outlive it and stay unchanged
// meanwhile.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(MetadataBlock, ReadsBackWhatWasWritten) {
  PakMetadata m = sample(4);
  std::string block = writeMetadata_pak(m);
  ASSERT_EQ(block.size(), metadataSize_pak(4));
  EXPECT_EQ(block.compare(0, 8, "\x87PAKMETA"), 0);
  EXPECT_EQ(declaredMetadataSize_pak(bytesOf(block), block.size()), block.size());
  PakMetadata back;
  // The last size passed puts the first item's data exactly where the block ends, the tightest
  // placement that still counts as sound.
  ASSERT_EQ(readMetadata_pak(bytesOf(block), block.size(), 4, block.size(), &back),
            PAK_METADATA_SOUND);
  EXPECT_EQ(back.index_crc32, m.index_crc32);
  ASSERT_EQ(back.entries.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(back.entries[i].crc32, m.entries[i].crc32);
    EXPECT_EQ(back.entries[i].mode, m.entries[i].mode);
    EXPECT_EQ(back.entries[i].mtime_sec, m.entries[i].mtime_sec);  // one before 1970
    EXPECT_EQ(back.entries[i].mtime_nsec, m.entries[i].mtime_nsec);
  }
}

TEST(MetadataBlock, IsTakenOnlyWhereSound) {
  const std::string good = writeMetadata_pak(sample(3));
  const size_t size = good.size();
  // Flips the lowest bit of one byte in a copy, so the length stays the same and good can serve
  // the next case.
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = char(s[at] ^ 0x01);
    return s;
  };
  // A mismatch in the eight signature bytes means no block at all, even with first_stored at 0;
  // once they match, a later fault means a damaged block. So flipped(3) gives NONE and flipped(8)
  // gives BLOCK_DAMAGED. UINT64_MAX as first_stored rules out an overlap, leaving the shortened
  // length as the cause in the cut cases, while size - 1 overlaps by a single byte.
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t count;
    uint64_t first_stored;
    PakMetadataState state;
  } cases[] = {
      {"sound", good, 3, size, PAK_METADATA_SOUND},
      {"sound, items further on", good, 3, UINT64_MAX, PAK_METADATA_SOUND},
      {"no signature: an item's stream", std::string("\x4b\x4c\x04\x00", 4) + good, 3, 0,
       PAK_METADATA_NONE},
      {"signature damaged", flipped(3), 3, size, PAK_METADATA_NONE},
      {"version", flipped(8), 3, size, PAK_METADATA_BLOCK_DAMAGED},
      {"entry count", flipped(12), 3, size, PAK_METADATA_BLOCK_DAMAGED},
      {"the index's CRC-32", flipped(16), 3, size, PAK_METADATA_BLOCK_DAMAGED},
      {"an entry's mode", flipped(20 + 20 + 4), 3, size, PAK_METADATA_BLOCK_DAMAGED},
      {"the block's own CRC-32", flipped(size - 1), 3, size, PAK_METADATA_BLOCK_DAMAGED},
      {"a count other than the index's", good, 4, size, PAK_METADATA_BLOCK_DAMAGED},
      {"overlaps an item's data", good, 3, size - 1, PAK_METADATA_BLOCK_DAMAGED},
      {"cut short", good.substr(0, size - 5), 3, UINT64_MAX, PAK_METADATA_BLOCK_DAMAGED},
      {"only the signature", good.substr(0, 8), 3, UINT64_MAX, PAK_METADATA_BLOCK_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PakMetadata m;
    EXPECT_EQ(readMetadata_pak(bytesOf(c.bytes), c.bytes.size(), c.count, c.first_stored, &m),
              c.state);
  }
}

TEST(MetadataBlock, ModesCarryNoSetIdBits) {
  PakMetadata m = sample(1);
  // Set-user-ID and set-group-ID (06000) on top of 0777; the block must still read as sound, with
  // just those bits gone.
  m.entries[0].mode = 06777;
  std::string block = writeMetadata_pak(m);
  PakMetadata back;
  ASSERT_EQ(readMetadata_pak(bytesOf(block), block.size(), 1, UINT64_MAX, &back),
            PAK_METADATA_SOUND);
  EXPECT_EQ(back.entries[0].mode, 0777u);
}

// Every length around the folding's steps (one lane, four lanes, the tail),
// at every alignment and from several states, against zlib's table routine.
TEST(Crc32, FoldedRunsAgreeWithZlib) {
  std::string data(4096 + 64, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 2654435761u) >> 13);
  // Sixteen consecutive offsets cover each alignment to 16 bytes wherever the buffer starts.
  // Lengths rise by 1 up to 300, then by 61, which is odd, so the long runs also end at varying
  // remainders modulo 16.
  for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x8BADF00Du})
    for (size_t offset = 0; offset < 16; offset++)
      for (size_t len = 0; len + offset <= data.size(); len += len < 300 ? 1 : 61) {
        const uint8_t* p = bytesOf(data) + offset;
        uint32_t want = uint32_t(crc32(start, p, unsigned(len)));
        // An assertion that ends the test at the first mismatch, since one fault could otherwise
        // be reported for thousands of combinations.
        ASSERT_EQ(crc32_pak(start, p, len), want)
            << "start " << start << " offset " << offset << " length " << len;
      }
}

TEST(Crc32, PiecesAndZerosJoinAsOneRun) {
  std::string data(100000, '\0');
  // i * 31 alone would repeat every 256 bytes; adding i >> 7 stretches the period to 32768.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 31 + (i >> 7));
  const uint8_t* p = bytesOf(data);
  uint32_t whole = uint32_t(crc32(0, p, unsigned(data.size())));
  EXPECT_EQ(crc32_pak(0, p, data.size()), whole);
  uint32_t a = crc32_pak(0, p, 12345);
  // The second piece starts from 0, not from a, so it could be computed independently of the
  // first; joining them then needs the second piece's length, 87655.
  uint32_t b = crc32_pak(0, p + 12345, data.size() - 12345);
  EXPECT_EQ(crc32Combine_pak(a, b, data.size() - 12345), whole);
#ifndef _WIN32
  // Lengths past what a 32-bit z_off_t holds are joined in steps.
  for (uint64_t len : {uint64_t(3) << 30, (uint64_t(5) << 30) + 7})
    EXPECT_EQ(crc32Combine_pak(a, b, len), uint32_t(crc32_combine64(a, b, z_off64_t(len))));
#endif
  // Zero must leave the checksum as it was, and 4096 and 4097 differ by one byte.
  for (uint64_t zeros : {uint64_t(0), uint64_t(1), uint64_t(4096), uint64_t(4097),
                         uint64_t(1000003)}) {
    SCOPED_TRACE(zeros);
    std::string padded = data.substr(0, 777) + std::string(size_t(zeros), '\0');
    uint32_t want = uint32_t(crc32(0, bytesOf(padded), unsigned(padded.size())));
    // Extends the checksum of 777 bytes by a count of zeros alone, where zlib reads the padded
    // bytes themselves.
    EXPECT_EQ(crc32Zeros_pak(crc32_pak(0, p, 777), zeros), want);
  }
}

}  // namespace
