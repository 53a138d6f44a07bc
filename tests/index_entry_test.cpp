// SPDX-License-Identifier: MIT
// index_entry_test: entries come off the index whole, or not at all.
#include <gtest/gtest.h>

#include <cstring>

#include "format.h"
#include "pak_builder.h"

namespace {

// Builds index bytes in memory and reads them back with readItem_pak, which moves a cursor and
// lowers the count of bytes left. The tests check both after success, and that a refused entry
// changes neither them nor the name. The values here differ from one another, so a swapped or
// shifted field shows up.
const uint32_t kFields[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFFFFFFFF};

// The pointer is valid only while s lives unchanged, so callers keep the index in a named string.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(IndexEntryTest, TakesRecordAndNameAndAdvances) {
  std::string index = entryBytes(kFields, "first") + entryBytes(kFields, "second");
  const uint8_t* cursor = bytesOf(index);
  uint32_t plen = uint32_t(index.size());
  PakItem item;
  std::string name;
  ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  EXPECT_EQ(name, "first");
  // 13 fields of 4 bytes make 52, and "first" with its NUL makes 6.
  EXPECT_EQ(cursor, bytesOf(index) + 52 + 6);
  EXPECT_EQ(plen, uint32_t(52 + 7));
  // Walks the record as 13 adjacent uint32_t, which relies on position being the first of them.
  const uint32_t* fields = &item.position;
  for (int i = 0; i < 13; i++) EXPECT_EQ(fields[i], kFields[i]) << "field " << i;
  EXPECT_EQ(item.type, 7u);
  ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  EXPECT_EQ(name, "second");
  EXPECT_EQ(plen, 0u);
}

TEST(IndexEntryTest, SmallestEntryHasAnEmptyName) {
  std::string index = entryBytes(kFields, "");
  ASSERT_EQ(index.size(), 53u);
  const uint8_t* cursor = bytesOf(index);
  uint32_t plen = 53;
  PakItem item;
  // A non-empty start shows that an empty name replaces the old one.
  std::string name = "old";
  ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(plen, 0u);
}

TEST(IndexEntryTest, NoEntryLeavesEverythingAsItWas) {
  std::string whole = entryBytes(kFields, "name");
  struct Case {
    const char* what;
    uint32_t plen;
    bool record_read;  // whether the record is copied before the name is looked for
  } cases[] = {
      {"plen 0", 0, false},
      {"plen 52: a record but no room for a name", 52, false},
      {"name's NUL lies beyond the index", uint32_t(whole.size() - 1), true},
      {"name without any NUL", 53, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* cursor = bytesOf(whole);
    uint32_t plen = c.plen;
    PakItem item;
    memset(&item, 0xEE, sizeof item);
    std::string name = "kept";
    EXPECT_EQ(readItem_pak(&cursor, &plen, &item, &name), -1);
    EXPECT_EQ(cursor, bytesOf(whole));
    EXPECT_EQ(plen, c.plen);
    EXPECT_EQ(name, "kept");
    // A refused entry may still have overwritten item: 1 is kFields[0], while 0xEEEEEEEE is the
    // memset fill left untouched.
    EXPECT_EQ(item.position, c.record_read ? 1u : 0xEEEEEEEEu);
  }
}

TEST(IndexEntryTest, LongNamesAreKeptWhole) {
  for (size_t len : {1023u, 1024u, 5000u}) {
    SCOPED_TRACE(len);
    std::string long_name(len, 'n');
    long_name[len - 1] = 'z';
    std::string index = entryBytes(kFields, long_name) + entryBytes(kFields, "next");
    const uint8_t* cursor = bytesOf(index);
    uint32_t plen = uint32_t(index.size());
    PakItem item;
    std::string name;
    ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
    EXPECT_EQ(name, long_name);
    ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
    // Reading "next" proves the cursor passed the whole long name and its NUL.
    EXPECT_EQ(name, "next");
    EXPECT_EQ(plen, 0u);
  }
}

TEST(IndexEntryTest, NamesAreRawBytes) {
  // The space ends the \xff escape, which would otherwise take in the b.
  std::string odd("a/../\x01\xff b", 9);
  std::string index = entryBytes(kFields, odd);
  const uint8_t* cursor = bytesOf(index);
  uint32_t plen = uint32_t(index.size());
  PakItem item;
  std::string name;
  ASSERT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  EXPECT_EQ(name, odd);
}

}  // namespace
