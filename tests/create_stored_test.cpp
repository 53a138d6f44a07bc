// SPDX-License-Identifier: MIT
// create_stored_test: pak_writer_add_stored. Entries copied from archives
// made at the writer's level, in any mix with files compressed afresh and
// from several archives at once, give byte for byte the archive that adding
// the same bytes makes, at every thread count; what cannot be copied is
// refused with its status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <pak/pak.h>

#include "tool_runner.h"

namespace {

struct WriterFree {
  void operator()(pak_writer* w) const { pak_writer_free(w); }
};
struct ArchiveFree {
  void operator()(pak_archive* a) const { pak_archive_free(a); }
};
using Writer = std::unique_ptr<pak_writer, WriterFree>;
using Archive = std::unique_ptr<pak_archive, ArchiveFree>;

struct File {
  std::string path;
  std::string bytes;
};

// Bytes that compress a little: a large file is cut into pieces.
std::string noisy(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char('a' + ((seed >> 16) % 7));
  }
  return s;
}

// Writes files (added as bytes) to path at level; metadata as given.
void writeArchive(const std::string& path, const std::vector<File>& files, int level,
                  bool metadata, int threads = 1) {
  Writer w(pak_writer_new());
  ASSERT_EQ(pak_writer_set_level(w.get(), level), PAK_OK);
  ASSERT_EQ(pak_writer_set_threads(w.get(), threads), PAK_OK);
  ASSERT_EQ(pak_writer_set_metadata(w.get(), metadata), PAK_OK);
  ASSERT_EQ(pak_writer_open_path(w.get(), path.c_str()), PAK_OK);
  for (const File& f : files)
    ASSERT_EQ(pak_writer_add_bytes(w.get(), f.path.c_str(), f.bytes.data(), f.bytes.size()),
              PAK_OK);
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
}

Archive openArchive(const std::string& path) {
  Archive a(pak_archive_new());
  EXPECT_EQ(pak_open_path(a.get(), path.c_str()), PAK_OK);
  return a;
}

// The entry at path in a.
size_t entryAt(pak_archive* a, const std::string& path) {
  size_t i = SIZE_MAX;
  EXPECT_EQ(pak_find(a, path.c_str(), path.size(), &i), PAK_OK) << path;
  return i;
}

TEST(CreateStoredTest, CopiedEntriesGiveTheArchiveTheirBytesGive) {
  const std::vector<File> first = {{"a/one", noisy(1000, 1)},
                                   {"a/large", noisy(3 << 20, 2)},
                                   {"b/two", noisy(70000, 3)},
                                   {"top", ""}};
  const std::vector<File> second = {{"c/three", noisy(5000, 4)}, {"c/four", noisy(10, 5)}};
  const std::vector<File> fresh = {{"a/new", noisy(3000, 6)}, {"b/new", noisy(1 << 20, 7)}};
  for (bool metadata : {true, false}) {
    for (int level : {0, 6}) {
      SCOPED_TRACE("level " + std::to_string(level) + (metadata ? "" : ", no metadata block"));
      Sandbox box;
      const std::string one = box.root() + "/one.pak", two = box.root() + "/two.pak";
      writeArchive(one, first, level, metadata);
      writeArchive(two, second, level, metadata);
      std::vector<File> all = first;
      all.insert(all.end(), second.begin(), second.end());
      all.insert(all.end(), fresh.begin(), fresh.end());
      const std::string expected_path = box.root() + "/expected.pak";
      writeArchive(expected_path, all, level, metadata);
      const std::string expected = readFile(expected_path);

      Archive a = openArchive(one), b = openArchive(two);
      size_t count = 0;
      ASSERT_EQ(pak_entry_count(a.get(), &count), PAK_OK);
      ASSERT_EQ(pak_entry_count(b.get(), &count), PAK_OK);
      for (int threads : {1, 4, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::string out = box.root() + "/out.pak";
        Writer w(pak_writer_new());
        ASSERT_EQ(pak_writer_set_level(w.get(), level), PAK_OK);
        ASSERT_EQ(pak_writer_set_threads(w.get(), threads), PAK_OK);
        ASSERT_EQ(pak_writer_set_metadata(w.get(), metadata), PAK_OK);
        ASSERT_EQ(pak_writer_open_path(w.get(), out.c_str()), PAK_OK);
        // Added in an order of their own, the two archives' entries and the
        // fresh files mixed: the writer lays them out in the format's order.
        ASSERT_EQ(pak_writer_add_bytes(w.get(), "b/new", fresh[1].bytes.data(),
                                       fresh[1].bytes.size()),
                  PAK_OK);
        for (const char* path : {"c/four", "c/three"})
          ASSERT_EQ(pak_writer_add_stored(w.get(), path, b.get(), entryAt(b.get(), path)),
                    PAK_OK)
              << pak_writer_error(w.get());
        for (const char* path : {"top", "a/large", "b/two", "a/one"})
          ASSERT_EQ(pak_writer_add_stored(w.get(), path, a.get(), entryAt(a.get(), path)),
                    PAK_OK)
              << pak_writer_error(w.get());
        ASSERT_EQ(pak_writer_add_bytes(w.get(), "a/new", fresh[0].bytes.data(),
                                       fresh[0].bytes.size()),
                  PAK_OK);
        ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
        EXPECT_TRUE(readFile(out) == expected) << "not the bytes adding the files gives";
      }
    }
  }
}

TEST(CreateStoredTest, WhatCannotBeCopiedIsRefused) {
  Sandbox box;
  const std::string with = box.root() + "/with.pak", without = box.root() + "/without.pak";
  writeArchive(with, {{"d/f", "bytes"}}, 6, true);
  writeArchive(without, {{"g", "bytes"}}, 6, false);
  Archive a = openArchive(with), b = openArchive(without);
  size_t count = 0;
  ASSERT_EQ(pak_entry_count(a.get(), &count), PAK_OK);
  ASSERT_EQ(pak_entry_count(b.get(), &count), PAK_OK);
  Archive closed(pak_archive_new());

  Writer w(pak_writer_new());
  ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
  size_t dir = SIZE_MAX;
  ASSERT_EQ(pak_find(a.get(), "d", 1, &dir), PAK_OK);
  struct Refusal {
    const char* what;
    pak_archive* from;
    size_t entry;
    pak_status status;
  };
  const std::vector<Refusal> refusals = {
      {"a directory", a.get(), dir, PAK_ERR_NOT_FILE},
      {"no such entry", a.get(), 99, PAK_ERR_INVALID},
      {"an archive not open", closed.get(), 0, PAK_ERR_INVALID},
      // The metadata block needs a CRC-32 that archive does not carry.
      {"an archive without the metadata block", b.get(), entryAt(b.get(), "g"),
       PAK_ERR_INVALID},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(pak_writer_add_stored(w.get(), "x", r.from, r.entry), r.status);
  }
  // The same path twice is refused as any add refuses it.
  ASSERT_EQ(pak_writer_add_stored(w.get(), "x", a.get(), entryAt(a.get(), "d/f")), PAK_OK);
  EXPECT_EQ(pak_writer_add_stored(w.get(), "x", a.get(), entryAt(a.get(), "d/f")),
            PAK_ERR_REFUSED);
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
}

}  // namespace
