// SPDX-License-Identifier: MIT
// api_test.cpp: the C API's calls, each on its main paths and on each of its
// failures: opening, entries and the plan's verdicts, selections, the pull
// reader and reads at an offset, and the extraction call.
#include <pak/pak.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pak_builder.h"

namespace {

// A folder of the test's own, removed with everything in it.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pak-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (pak_archive* a : open_) pak_archive_free(a);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }

  // Opens bytes as an archive; the status goes to *status.
  pak_archive* open(const std::string& bytes, pak_status* status = nullptr, int threads = 0) {
    pak_archive* a = pak_archive_new();
    open_.push_back(a);
    pak_set_threads(a, threads);
    pak_status s = pak_open_path(a, write("a" + std::to_string(open_.size()) + ".pak", bytes).c_str());
    if (status != nullptr) *status = s;
    else EXPECT_EQ(s, PAK_OK) << pak_archive_error(a);
    return a;
  }

  std::string dir_;
  std::vector<pak_archive*> open_;
};

std::string readAll(pak_reader* r) {
  std::string out;
  char buf[7000];  // not a power of two: pieces end anywhere
  for (int64_t n; (n = pak_read(r, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// Every file below root, path -> contents, and directories with a "/".
void listTree(const std::string& root, const std::string& sub,
              std::map<std::string, std::string>* out) {
  DIR* d = opendir((root + "/" + sub).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = sub.empty() ? name : sub + "/" + name;
    struct stat st;
    lstat((root + "/" + rel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel + "/"] = "";
      listTree(root, rel, out);
    } else {
      FILE* f = fopen((root + "/" + rel).c_str(), "rb");
      std::string data;
      char buf[4096];
      for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
      if (f) fclose(f);
      (*out)[rel] = data;
    }
  }
  closedir(d);
}

FixtureArchive sample() {
  FixtureArchive a;
  a.entries = {fileEntry("top.txt", "at the top\n"), dirEntry("gfx"),
               fileEntry("logo.bin", std::string(3000, 'L')), dirEntry("../sub"),
               fileEntry("a.txt", "first"), fileEntry("a.txt", "second")};
  return a;
}

TEST_F(ApiTest, OpenFailuresHaveTheirStatusAndMessage) {
  FixtureArchive good = sample();
  std::string bytes = buildArchive(good);
  FixtureArchive bad_index = sample();
  bad_index.stored_index = std::string(20, '\xff');
  bad_index.compressed_size = 20;
  struct Case {
    const char* what;
    std::string bytes;
    pak_status status;
    const char* message;
  } cases[] = {
      {"empty", "", PAK_ERR_SHORT, "too short for a PAK header"},
      {"no magic", std::string(60, 'x'), PAK_ERR_NOT_PAK, "not a PAK archive"},
      {"cut in the header", bytes.substr(0, 14), PAK_ERR_SHORT,
       "the header: truncated: 26 of its 40 bytes are missing"},
      {"damaged index", buildArchive(bad_index), PAK_ERR_INDEX,
       "the index is damaged: it does not inflate within its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pak_status s;
    pak_archive* a = open(c.bytes, &s);
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(pak_archive_status(a), c.status);
    EXPECT_STREQ(pak_archive_error(a), c.message);
    size_t n = 1;
    EXPECT_EQ(pak_entry_count(a, &n), PAK_ERR_INVALID);
    EXPECT_EQ(n, 0u);
  }
  pak_archive* a = pak_archive_new();
  open_.push_back(a);
  EXPECT_EQ(pak_open_path(a, (dir_ + "/missing.pak").c_str()), PAK_ERR_OPEN);
  EXPECT_EQ(pak_archive_errno(a), ENOENT);
  EXPECT_STREQ(pak_archive_error(a), "cannot open: No such file or directory");
  pak_archive* b = pak_archive_new();
  open_.push_back(b);
  EXPECT_EQ(pak_open_path(b, dir_.c_str()), PAK_ERR_OPEN);
  // An open archive is not opened again.
  pak_archive* c = open(bytes);
  EXPECT_EQ(pak_open_path(c, (dir_ + "/a1.pak").c_str()), PAK_ERR_INVALID);
}

TEST_F(ApiTest, HeaderCallbackComesBeforeTheIndexIsJudged) {
  FixtureArchive bad = sample();
  bad.stored_index = std::string(20, '\xff');
  bad.compressed_size = 20;
  pak_archive* a = pak_archive_new();
  open_.push_back(a);
  struct Seen {
    int calls = 0;
    uint32_t compressed = 0;
  } seen;
  pak_set_header_callback(
      a,
      [](void* c, const PakHeader* h) {
        static_cast<Seen*>(c)->calls++;
        static_cast<Seen*>(c)->compressed = h->compressed_size;
      },
      &seen);
  EXPECT_EQ(pak_open_path(a, write("bad.pak", buildArchive(bad)).c_str()), PAK_ERR_INDEX);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.compressed, 20u);
}

TEST_F(ApiTest, EntriesCarryPathsRecordsAndVerdicts) {
  FixtureArchive fx = sample();
  fx.entries.push_back(dirEntry("../../out"));  // lies outside: the walk stops here
  fx.entries.push_back(fileEntry("never.txt", "x"));
  pak_archive* a = open(buildArchive(fx));
  size_t n = 0;
  ASSERT_EQ(pak_entry_count(a, &n), PAK_OK);
  ASSERT_EQ(n, 7u);  // up to and including the entry extraction stops at
  struct Want {
    const char* path;
    pak_entry_kind kind;
    pak_verdict verdict;
  } want[] = {
      {"top.txt", PAK_ENTRY_FILE, PAK_VERDICT_WRITTEN},
      {"gfx", PAK_ENTRY_DIRECTORY, PAK_VERDICT_DIRECTORY},
      {"gfx/logo.bin", PAK_ENTRY_FILE, PAK_VERDICT_WRITTEN},
      {"sub", PAK_ENTRY_DIRECTORY, PAK_VERDICT_DIRECTORY},
      {"sub/a.txt", PAK_ENTRY_FILE, PAK_VERDICT_FALLBACK},
      {"sub/a.txt", PAK_ENTRY_FILE, PAK_VERDICT_WRITTEN},
  };
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    const pak_entry* e = pak_entry_at(a, i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, i);
    EXPECT_STREQ(e->path, want[i].path);
    EXPECT_EQ(e->path_len, strlen(want[i].path));
    EXPECT_EQ(e->kind, want[i].kind);
    EXPECT_EQ(e->verdict, want[i].verdict);
    EXPECT_EQ(e->stop, PAK_STOP_NONE);
    EXPECT_EQ(e->record.type, fx.entries[i].directory ? ITEM_TYPE_DIRECTORY : 0u);
    if (e->kind == PAK_ENTRY_FILE) {
      EXPECT_EQ(e->size, fx.entries[i].data.size());
      EXPECT_EQ(e->stored_size, e->record.compressed_size);
      EXPECT_EQ(e->missing, 0u);
    }
  }
  const pak_entry* stop = pak_entry_at(a, 6);
  EXPECT_EQ(stop->stop, PAK_STOP_OUTSIDE);
  EXPECT_EQ(stop->verdict, PAK_VERDICT_STOP);
  EXPECT_STREQ(stop->stop_text, "gfx/../sub/../../../out/");
  EXPECT_EQ(pak_entry_at(a, 7), nullptr);

  // Both entries at sub/a.txt share one path, the last one written first.
  const pak_entry* dup = pak_entry_at(a, 5);
  EXPECT_EQ(pak_entry_at(a, 4)->file, dup->file);
  const size_t* at = nullptr;
  size_t count = 0;
  ASSERT_EQ(pak_file_entries(a, dup->file, &at, &count), PAK_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(at[0], 4u);
  EXPECT_EQ(at[1], 5u);
  EXPECT_EQ(pak_file_entries(a, 99, &at, &count), PAK_ERR_INVALID);

  size_t found = 0;
  EXPECT_EQ(pak_find(a, "sub/a.txt", 9, &found), PAK_OK);
  EXPECT_EQ(found, 5u);
  EXPECT_EQ(pak_find(a, "gfx/", 4, &found), PAK_OK);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(pak_find(a, "nothing", 7, &found), PAK_ERR_NOT_FOUND);
  EXPECT_STREQ(pak_archive_error(a), "nothing: not in the archive");
}

// pak_entries gives, many at a time, the records pak_entry_at gives one by one.
TEST_F(ApiTest, EntriesComeManyAtATimeAsOneByOne) {
  pak_archive* a = open(buildArchive(sample()));
  size_t count = 0;
  ASSERT_EQ(pak_entry_count(a, &count), PAK_OK);
  ASSERT_GE(count, 4u);
  for (size_t first : {size_t(0), size_t(1), count - 1, count}) {
    SCOPED_TRACE(first);
    std::vector<pak_entry> got(count - first + 1);
    got.back().index = 12345;  // past those asked for: left alone
    ASSERT_EQ(pak_entries(a, first, count - first, got.data()), PAK_OK);
    EXPECT_EQ(got.back().index, 12345u);
    for (size_t k = 0; first + k < count; k++) {
      const pak_entry* one = pak_entry_at(a, first + k);
      const pak_entry& many = got[k];
      EXPECT_EQ(many.index, first + k);
      EXPECT_EQ(std::string(many.path, many.path_len), std::string(one->path, one->path_len));
      EXPECT_EQ(std::string(many.name, many.name_len), std::string(one->name, one->name_len));
      EXPECT_EQ(memcmp(&many.record, &one->record, sizeof many.record), 0);
      EXPECT_EQ(many.kind, one->kind);
      EXPECT_EQ(many.verdict, one->verdict);
      EXPECT_EQ(many.file, one->file);
      EXPECT_EQ(many.size, one->size);
    }
  }
  pak_entry spare[2];
  EXPECT_EQ(pak_entries(a, count - 1, 2, spare), PAK_ERR_INVALID);
  EXPECT_EQ(pak_entries(a, count + 1, 0, spare), PAK_ERR_INVALID);
  pak_archive* closed = pak_archive_new();
  open_.push_back(closed);
  EXPECT_EQ(pak_entries(closed, 0, 0, spare), PAK_ERR_INVALID);
}

TEST_F(ApiTest, BlockedFilesAreNamedWithTheirCause) {
  // A file below a file of the archive can never be written.
  FixtureArchive below;
  below.entries = {fileEntry("f", "a file"), fileEntry("f/g", "below a file")};
  pak_archive* a = open(buildArchive(below));
  size_t n = 0;
  ASSERT_EQ(pak_entry_count(a, &n), PAK_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(pak_entry_at(a, 1)->verdict, PAK_VERDICT_BLOCKED);
  EXPECT_EQ(pak_entry_at(a, 1)->verdict_errno, ENOTDIR);
}

TEST_F(ApiTest, SelectionsTakePathsAndPatternsAndNameTheUnused) {
  pak_archive* a = open(buildArchive(sample()));
  struct Case {
    std::vector<const char*> operands;
    std::vector<size_t> selected;
    std::vector<std::string> unused;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4, 5}, {}},
      {{"sub"}, {3, 4, 5}, {}},
      {{"sub/"}, {3, 4, 5}, {}},
      {{"*.txt"}, {0, 4, 5}, {}},  // "*" matches "/" too
      {{"s?b/*.txt", "gfx/logo.bin"}, {2, 4, 5}, {}},
      {{"[gt]*"}, {0, 1, 2}, {}},
      {{"nothing", "*.none", "top.txt"}, {0}, {"nothing", "*.none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operands.empty() ? "(all)" : c.operands[0]);
    pak_selection* s = nullptr;
    ASSERT_EQ(pak_select(a, c.operands.data(), c.operands.size(), &s), PAK_OK);
    std::vector<size_t> got;
    for (size_t i = 0; i < 6; i++)
      if (pak_selected(s, i)) got.push_back(i);
    EXPECT_EQ(got, c.selected);
    std::vector<std::string> unused;
    for (size_t k = 0; k < pak_unused_count(s); k++) unused.push_back(pak_unused_at(s, k));
    EXPECT_EQ(unused, c.unused);
    pak_selection_free(s);
  }
  EXPECT_EQ(pak_match("*.bin", "logo.bin"), 1);
  EXPECT_EQ(pak_match("*.bin", "gfx/logo.txt"), 0);
  EXPECT_EQ(pak_match("[ab]?", "bc"), 1);
}

TEST_F(ApiTest, ReadersGiveTheBytesExtractionWrites) {
  FixtureArchive fx = sample();
  FixtureEntry shortened = fileEntry("short.bin", "made");
  shortened.extracted_size = 10;  // the stream ends short: zeros follow
  FixtureEntry damaged = fileEntry("bad.bin", std::string(5000, 'b'));
  damaged.stored = rawDeflate(std::string(5000, 'b')).substr(0, 6) + std::string(40, '\xff');
  fx.entries.push_back(shortened);
  fx.entries.push_back(damaged);
  pak_archive* a = open(buildArchive(fx));
  for (unsigned flags : {0u, unsigned(PAK_READ_VERIFY_FIRST)}) {
    SCOPED_TRACE(flags);
    for (size_t i : {0, 2, 4, 5}) {
      pak_reader* r = nullptr;
      ASSERT_EQ(pak_reader_open(a, i, flags, &r), PAK_OK);
      EXPECT_EQ(readAll(r), fx.entries[i].data);
      EXPECT_EQ(pak_reader_status(r), PAK_OK);
      pak_reader_close(r);
    }
    pak_reader* r = nullptr;
    ASSERT_EQ(pak_reader_open(a, 6, flags, &r), PAK_OK);
    EXPECT_EQ(readAll(r), std::string("made") + std::string(6, '\0'));
    EXPECT_EQ(pak_reader_produced(r), 4u);
    pak_reader_close(r);

    // A damaged item: refused at once when verified first, else where the
    // damage is reached.
    r = nullptr;
    pak_status s = pak_reader_open(a, 7, flags, &r);
    if (flags & PAK_READ_VERIFY_FIRST) {
      EXPECT_EQ(s, PAK_ERR_DATA);
      EXPECT_EQ(r, nullptr);
      EXPECT_STREQ(pak_archive_error(a), "sub/bad.bin: does not inflate within its declared size");
    } else {
      ASSERT_EQ(s, PAK_OK);
      char buf[100000];
      int64_t got = 0, n;
      while ((n = pak_read(r, buf, sizeof buf)) > 0) got += n;
      EXPECT_EQ(n, -1);
      EXPECT_EQ(pak_reader_status(r), PAK_ERR_DATA);
      EXPECT_LT(got, 5000);
      pak_reader_close(r);
    }
  }
  pak_reader* r = nullptr;
  EXPECT_EQ(pak_reader_open(a, 1, 0, &r), PAK_ERR_NOT_FILE);  // a directory
  EXPECT_EQ(pak_reader_open(a, 99, 0, &r), PAK_ERR_INVALID);
}

TEST_F(ApiTest, ReadsAtAnOffsetMatchTheWholeFile) {
  FixtureArchive fx;
  std::string text;
  for (int i = 0; text.size() < (3u << 20); i++) text += "line " + std::to_string(i * 7919) + "\n";
  fx.entries = {fileEntry("big.txt", text), fileEntry("small", "tiny")};
  FixtureEntry damaged = fileEntry("bad", std::string(5000, 'b'));
  damaged.stored = std::string(30, '\xff');
  fx.entries.push_back(damaged);
  pak_archive* a = open(buildArchive(fx));
  pak_reader* r = nullptr;
  ASSERT_EQ(pak_reader_open(a, 0, 0, &r), PAK_OK);
  std::vector<char> buf(70000);
  for (uint64_t offset : {uint64_t(0), uint64_t(1), uint64_t(123457), uint64_t(2u << 20),
                          uint64_t(text.size() - 10), uint64_t(text.size()),
                          uint64_t(text.size() + 5)}) {
    SCOPED_TRACE(offset);
    int64_t n = pak_read_at(r, offset, buf.data(), buf.size());
    ASSERT_GE(n, 0);
    std::string want = offset < text.size() ? text.substr(offset, buf.size()) : "";
    EXPECT_EQ(std::string(buf.data(), size_t(n)), want);
  }
  // Reads at an offset do not move the stream.
  EXPECT_EQ(readAll(r), text);
  pak_reader_close(r);
  ASSERT_EQ(pak_reader_open(a, 2, 0, &r), PAK_OK);
  EXPECT_EQ(pak_read_at(r, 0, buf.data(), 10), -1);
  EXPECT_EQ(pak_reader_status(r), PAK_ERR_DATA);
  pak_reader_close(r);
}

// What a check passes on: the pieces it is given, and where to stop. An
// unordered check's pieces are put in order of offset by whole().
struct CheckFeed {
  std::string bytes;
  bool in_order = true;
  size_t stop_after = SIZE_MAX;  // bytes, then nonzero
  std::mutex mutex;
  std::map<uint64_t, std::string> pieces;
  size_t taken = 0;
  static int take(void* context, uint64_t offset, const void* data, size_t len) {
    CheckFeed* f = static_cast<CheckFeed*>(context);
    std::lock_guard<std::mutex> lock(f->mutex);
    if (offset != f->bytes.size()) f->in_order = false;
    f->bytes.append(static_cast<const char*>(data), len);
    if (!f->pieces.emplace(offset, std::string(static_cast<const char*>(data), len)).second)
      f->taken = SIZE_MAX;  // a piece given twice
    f->taken += len;
    return f->bytes.size() >= f->stop_after ? 1 : 0;
  }
  // The pieces joined in order of offset, where they join with no gap.
  std::string whole() const {
    std::string out;
    for (const auto& piece : pieces) {
      if (piece.first != out.size()) return "<gap>";
      out += piece.second;
    }
    return out;
  }
};

// pak_reader_check decides an item as the first read at an offset does,
// passing its bytes in order (no zero tail) on one thread and on several; a
// feed that stops leaves the item undecided for the next call, which passes
// every byte again; a decided item passes nothing; a damaged item fails.
// pak_reader_check_unordered does the same, each byte once, in any order.
TEST_F(ApiTest, ACheckPassesTheItemsBytesOn) {
  std::string large = randomBytes(5u << 20, 9);
  FixtureEntry short_stream = fileEntry("short", "ends short");
  short_stream.extracted_size = 100;
  FixtureEntry damaged = fileEntry("bad", std::string(5000, 'b'));
  damaged.stored = std::string(30, '\xff');
  FixtureArchive fx;
  fx.entries = {fileEntry("large.bin", large), short_stream, damaged};
  struct Case {
    size_t entry;
    const std::string& bytes;
    pak_status status;
  };
  const std::string short_bytes = "ends short";
  const std::string none;
  for (int threads : {1, 4}) {
    for (bool unordered : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, unordered " << unordered);
      auto check = unordered ? pak_reader_check_unordered : pak_reader_check;
      pak_archive* a = open(buildArchive(fx), nullptr, threads);
      for (const Case& c :
           {Case{0, large, PAK_OK}, Case{1, short_bytes, PAK_OK}, Case{2, none, PAK_ERR_DATA}}) {
        SCOPED_TRACE(c.entry);
        pak_reader* r = nullptr;
        ASSERT_EQ(pak_reader_open(a, c.entry, PAK_READ_AT_ONLY, &r), PAK_OK);
        CheckFeed stopped;
        stopped.stop_after = 1;
        pak_status first = check(r, CheckFeed::take, &stopped);
        if (c.status == PAK_OK) {
          EXPECT_EQ(first, PAK_ERR_STOPPED);
        }
        CheckFeed whole;
        EXPECT_EQ(check(r, CheckFeed::take, &whole), c.status);
        if (!unordered) {
          EXPECT_TRUE(whole.in_order);
        }
        if (c.status == PAK_OK) {
          EXPECT_EQ(whole.taken, c.bytes.size());
          EXPECT_TRUE(whole.whole() == c.bytes);
        }
        CheckFeed again;
        EXPECT_EQ(check(r, CheckFeed::take, &again), c.status);
        EXPECT_EQ(again.bytes, "");
        char byte = 0;
        EXPECT_EQ(pak_read_at(r, 0, &byte, 1), c.status == PAK_OK ? 1 : -1);
        pak_reader_close(r);
      }
    }
  }
}

TEST_F(ApiTest, ALargeItemReadsTheSameOnOneThreadAndOnSeveral) {
  // Stored bytes past the size that is split among threads.
  std::string data = randomBytes(6u << 20, 7);
  for (size_t i = 0; i < data.size(); i += 3) data[i] = 'a';  // some matches
  FixtureArchive fx;
  fx.entries = {fileEntry("large.bin", data)};
  for (int threads : {1, 4}) {
    for (unsigned flags : {0u, unsigned(PAK_READ_VERIFY_FIRST)}) {
      SCOPED_TRACE(threads * 10 + int(flags));
      pak_archive* a = open(buildArchive(fx), nullptr, threads);
      ASSERT_GE(pak_entry_at(a, 0)->stored_size, 4u << 20);
      pak_reader* r = nullptr;
      ASSERT_EQ(pak_reader_open(a, 0, flags, &r), PAK_OK);
      EXPECT_TRUE(readAll(r) == data);
      pak_reader_close(r);
    }
  }
}

// pak_read_entry gives what a reader gives, on one thread and on several, for
// items read in order and items split among threads; a damaged or mismatching
// item fails, whichever path reads it.
TEST_F(ApiTest, AWholeEntryReadsAsItsReaderDoes) {
  std::string large = randomBytes(6u << 20, 11);
  for (size_t i = 0; i < large.size(); i += 3) large[i] = 'a';  // some matches
  FixtureArchive fx;
  fx.entries = {fileEntry("large.bin", large), fileEntry("small", "tiny"), dirEntry("d"),
                fileEntry("empty", ""), fileEntry("short.bin", "made"),
                fileEntry("bad-large", large), fileEntry("bad-small", std::string(5000, 'b')),
                fileEntry("other-large", large), fileEntry("other-small", "tiny")};
  fx.entries[4].extracted_size = 10;  // the stream ends short: zeros follow
  const std::string deflated = rawDeflate(large);
  fx.entries[0].stored = deflated;
  // Cut inside the stream: the stored bytes stop short of its end.
  fx.entries[5].stored = deflated.substr(0, deflated.size() - 1000);
  fx.entries[6].stored = rawDeflate(std::string(5000, 'b')).substr(0, 6) + std::string(40, '\xff');
  // Bytes of the same size as the data the block's CRC-32 is taken of.
  std::string other = large;
  other[other.size() / 2] ^= 1;
  fx.entries[7].stored = rawDeflate(other);
  fx.entries[8].stored = rawDeflate("tinY");
  FixtureArchive checked = fx;
  addMetadata(&checked);
  struct Case {
    size_t entry;
    pak_status plain, with_block;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {0, PAK_OK, PAK_OK, large},
      {1, PAK_OK, PAK_OK, "tiny"},
      {3, PAK_OK, PAK_OK, ""},
      {4, PAK_OK, PAK_OK, std::string("made") + std::string(6, '\0')},
      {5, PAK_ERR_DATA, PAK_ERR_DATA, ""},
      {6, PAK_ERR_DATA, PAK_ERR_DATA, ""},
      {7, PAK_OK, PAK_ERR_CHECKSUM, other},
      {8, PAK_OK, PAK_ERR_CHECKSUM, "tinY"},
  };
  for (bool block : {false, true}) {
    const std::string bytes = buildArchive(block ? checked : fx);
    for (int threads : {1, 4, 15}) {
      pak_archive* a = open(bytes, nullptr, threads);
      ASSERT_GE(pak_entry_at(a, 0)->stored_size, 4u << 20);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entry) + (block ? " with the block, " : ", ") +
                     std::to_string(threads) + " threads");
        const pak_entry* e = pak_entry_at(a, c.entry);
        std::vector<char> buf(e->size + 1, '\x55');
        pak_status want = block ? c.with_block : c.plain;
        ASSERT_EQ(pak_read_entry(a, c.entry, buf.data(), e->size), want) << pak_archive_error(a);
        if (want == PAK_OK) {
          EXPECT_TRUE(std::string(buf.data(), e->size) == c.bytes);
          EXPECT_EQ(buf[e->size], '\x55');  // nothing past the size
          // The same as the pull reader gives.
          pak_reader* r = nullptr;
          ASSERT_EQ(pak_reader_open(a, c.entry, 0, &r), PAK_OK);
          EXPECT_TRUE(readAll(r) == c.bytes);
          pak_reader_close(r);
        } else {
          EXPECT_EQ(pak_archive_status(a), want);
          std::string message = pak_archive_error(a);
          EXPECT_EQ(message.rfind(std::string(pak_entry_at(a, c.entry)->path) + ": ", 0), 0u)
              << message;
        }
      }
    }
  }
  pak_archive* a = open(buildArchive(fx));
  char buf[16];
  EXPECT_EQ(pak_read_entry(a, 1, buf, 3), PAK_ERR_INVALID);  // too small for "tiny"
  EXPECT_EQ(pak_read_entry(a, 2, buf, sizeof buf), PAK_ERR_NOT_FILE);
  EXPECT_EQ(pak_read_entry(a, 99, buf, sizeof buf), PAK_ERR_INVALID);
  EXPECT_EQ(pak_read_entry(a, 3, nullptr, 0), PAK_OK);  // empty: no buffer needed
}

TEST_F(ApiTest, ExtractionGoesOnOrStopsAsAsked) {
  FixtureArchive fx = sample();
  FixtureEntry damaged = fileEntry("a.txt", "third");
  damaged.stored = std::string(30, '\xff');  // the last a.txt fails: the one before is left
  fx.entries.push_back(damaged);
  fx.entries.push_back(fileEntry("z.txt", "after"));
  pak_archive* a = open(buildArchive(fx));

  struct Seen {
    std::vector<std::string> lines;
  };
  auto tell = [](void* c, const pak_outcome* o) {
    static_cast<Seen*>(c)->lines.push_back(std::to_string(o->event) + " " +
                                           std::to_string(o->entry->index) + " " + o->entry->path +
                                           " " + pak_status_text(o->status));
    return 0;
  };
  // Go on: every path gets its last entry that inflates.
  std::string out = dir_ + "/out";
  mkdir(out.c_str(), 0755);
  Seen seen;
  pak_extract_options o;
  pak_extract_options_init(&o);
  o.on_outcome = tell;
  o.context = &seen;
  EXPECT_EQ(pak_extract(a, out.c_str(), &o), PAK_OK);
  std::map<std::string, std::string> tree;
  listTree(out, "", &tree);
  std::map<std::string, std::string> want = {{"top.txt", "at the top\n"},
                                             {"gfx/", ""},
                                             {"gfx/logo.bin", std::string(3000, 'L')},
                                             {"sub/", ""},
                                             {"sub/a.txt", "second"},
                                             {"sub/z.txt", "after"}};
  EXPECT_EQ(tree, want);

  // Stop on the first failure: the damaged a.txt ends the run, and nothing
  // past it is left.
  std::string stop = dir_ + "/stop";
  mkdir(stop.c_str(), 0755);
  pak_archive* b = open(buildArchive(fx));
  Seen in_order;
  o.flags = PAK_EXTRACT_STOP_ON_FAILURE;
  o.context = &in_order;
  EXPECT_EQ(pak_extract(b, stop.c_str(), &o), PAK_ERR_DATA);
  EXPECT_STREQ(pak_archive_error(b), "sub/a.txt: does not inflate within its declared size");
  ASSERT_FALSE(in_order.lines.empty());
  EXPECT_EQ(in_order.lines.back(), "0 6 sub/a.txt does not inflate within its declared size");
  tree.clear();
  listTree(stop, "", &tree);
  EXPECT_EQ(tree.count("sub/z.txt"), 0u);
  EXPECT_EQ(tree["sub/a.txt"], "second");

  // Decide only: every selected file entry, nothing written.
  std::string none = dir_ + "/none";
  mkdir(none.c_str(), 0755);
  Seen decided;
  pak_selection* s = nullptr;
  const char* sub[] = {"sub"};
  ASSERT_EQ(pak_select(a, sub, 1, &s), PAK_OK);
  o.flags = PAK_EXTRACT_DECIDE_ONLY;
  o.context = &decided;
  o.selection = s;
  EXPECT_EQ(pak_extract(a, none.c_str(), &o), PAK_ERR_DATA);
  std::vector<std::string> want_lines = {
      "0 4 sub/a.txt no error", "0 5 sub/a.txt no error",
      "0 6 sub/a.txt does not inflate within its declared size", "0 7 sub/z.txt no error"};
  EXPECT_EQ(decided.lines, want_lines);
  tree.clear();
  listTree(none, "", &tree);
  EXPECT_TRUE(tree.empty());
  pak_selection_free(s);
}

TEST_F(ApiTest, ExtractionFailuresHaveTheirStatus) {
  pak_archive* a = open(buildArchive(sample()));
  EXPECT_EQ(pak_extract(a, (dir_ + "/missing").c_str(), nullptr), PAK_ERR_FOLDER);
  EXPECT_EQ(pak_archive_errno(a), ENOENT);

  // A callback that asks to stop ends the run there.
  std::string out = dir_ + "/out";
  mkdir(out.c_str(), 0755);
  pak_extract_options o;
  pak_extract_options_init(&o);
  int calls = 0;
  o.context = &calls;
  o.on_outcome = [](void* c, const pak_outcome*) { return ++*static_cast<int*>(c) == 2 ? 1 : 0; };
  EXPECT_EQ(pak_extract(a, out.c_str(), &o), PAK_ERR_STOPPED);
  EXPECT_EQ(calls, 2);

  pak_archive* closed = pak_archive_new();
  open_.push_back(closed);
  EXPECT_EQ(pak_extract(closed, out.c_str(), nullptr), PAK_ERR_INVALID);
}

TEST(ApiEscape, ShowsControlsAsHexAndMeasuresLikeSnprintf) {
  const char name[] = "a\nb\x1b[2J";
  char out[64];
  size_t n = pak_escape(name, sizeof name - 1, out, sizeof out);
  EXPECT_STREQ(out, "a\\x0ab\\x1b[2J");
  EXPECT_EQ(n, strlen(out));
  char small[4];
  EXPECT_EQ(pak_escape(name, sizeof name - 1, small, sizeof small), n);
  EXPECT_STREQ(small, "a\\x");
  EXPECT_EQ(pak_escape(name, sizeof name - 1, nullptr, 0), n);
}

}  // namespace
