// SPDX-License-Identifier: MIT
// checksum_test.cpp: the metadata block as readers take it. A table of
// damage (an item's bytes that still inflate, the index, the block's
// signature, entry table and own CRC-32, a block that overlaps an item, a
// wrong entry count, no block), each run through pakextract (one thread,
// four, a pipe), pak_extract (going on, deciding), both pull readers and
// reads at offsets: the item whose bytes differ fails as a damaged one,
// everything else reads as without the block. Then modes and times
// restored by pak_extract, and a large item split over threads.
#include <pak/pak.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "metadata.h"
#include "pak_builder.h"
#include "tool_runner.h"

namespace {

// Raw inflate of stored into at most cap bytes: true when the stream ends.
bool inflatesTo(const std::string& stored, size_t cap, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  out->assign(cap + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = uInt(stored.size());
  zs.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  zs.avail_out = uInt(cap);
  int r = inflate(&zs, Z_FINISH);
  out->resize(cap - zs.avail_out);
  inflateEnd(&zs);
  return r == Z_STREAM_END;
}

// The deflate stream of data with one bit flipped such that it still
// inflates within data's size, to other bytes: only a checksum catches it.
std::string flippedButInflating(const std::string& data) {
  const std::string stored = rawDeflate(data);
  for (size_t at = stored.size() / 2; at < stored.size(); at++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string s = stored;
      s[at] = char(s[at] ^ (1 << bit));
      std::string out;
      if (inflatesTo(s, data.size(), &out) && out != data) return s;
    }
  }
  ADD_FAILURE() << "no flip keeps the stream valid";
  return stored;
}

// A stored block's bytes with one payload byte changed.
std::string storedFlipped(const std::string& data, size_t payload_at) {
  std::string s = rawDeflate(data, 0);
  s[5 + payload_at] = char(s[5 + payload_at] ^ 0x20);
  return s;
}

std::string text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string out;
  while (out.size() < n) out += words[rng() % 6];
  out.resize(n);
  return out;
}

// The archive the table damages: a file at the top, a directory, a
// deflated file in it and a stored one beside. Entry 2 deflates, entry 3
// is a stored block.
FixtureArchive baseArchive() {
  FixtureArchive a;
  a.entries.push_back(fileEntry("c.txt", text(500, 3)));
  a.entries.push_back(dirEntry("d"));
  a.entries.push_back(fileEntry("a.txt", text(3000, 1)));
  FixtureEntry stored = fileEntry("b.bin", text(700, 2));
  stored.stored = rawDeflate(stored.data, 0);
  a.entries.push_back(stored);
  return a;
}

// The same layout read with no block: the block's bytes made zeros, and the
// item that fails its checksum made one that does not inflate, of the same
// size.
FixtureArchive withoutBlock(FixtureArchive a, int bad) {
  a.data_prefix.assign(a.data_prefix.size(), '\0');
  if (bad >= 0) {
    FixtureEntry& e = a.entries[size_t(bad)];
    size_t n = e.stored ? e.stored->size() : rawDeflate(e.data).size();
    e.stored = std::string(n, '\xff');
  }
  return a;
}

struct DamageCase {
  const char* name;
  std::string archive;
  std::string reference;  // what it extracts as, read without a block
  pak_metadata_state state;
  int bad;             // the entry whose bytes fail the checksum, or -1
  bool index_bad;      // the index fails its checksum: opening fails
  std::vector<std::string> contents;  // what each file entry's bytes inflate to
};

std::vector<DamageCase> damageCases() {
  std::vector<DamageCase> cases;
  auto add = [&](const char* name, FixtureArchive a, pak_metadata_state state, int bad,
                 bool index_bad = false) {
    std::string reference = buildArchive(withoutBlock(a, bad));
    std::vector<std::string> contents;
    for (const FixtureEntry& e : a.entries) {
      std::string out = e.data;
      if (e.stored) {
        EXPECT_TRUE(inflatesTo(*e.stored, e.data.size(), &out));
      }
      out.resize(e.data.size(), '\0');
      contents.push_back(out);
    }
    cases.push_back({name, buildArchive(a), reference, state, bad, index_bad, contents});
  };
  {
    FixtureArchive a = baseArchive();
    addMetadata(&a);
    add("sound", a, PAK_METADATA_PRESENT, -1);
  }
  {
    FixtureArchive a = baseArchive();
    a.entries[2].stored = flippedButInflating(a.entries[2].data);
    addMetadata(&a);
    add("a deflate item's bytes", a, PAK_METADATA_PRESENT, 2);
  }
  {
    FixtureArchive a = baseArchive();
    a.entries[3].stored = storedFlipped(a.entries[3].data, 300);
    addMetadata(&a);
    add("a stored block's payload", a, PAK_METADATA_PRESENT, 3);
  }
  {
    FixtureArchive a = baseArchive();
    a.entries[0].stored = storedFlipped(a.entries[0].data, 0);
    addMetadata(&a);
    add("the first item's first byte", a, PAK_METADATA_PRESENT, 0);
  }
  {
    // An uninterpreted field changed after the block was made: the index
    // still inflates and places the same tree, to other bytes.
    FixtureArchive a = baseArchive();
    addMetadata(&a);
    a.entries[1].v[8] = 1;
    add("the index", a, PAK_METADATA_PRESENT, -1, true);
  }
  {
    FixtureArchive a = baseArchive();
    a.entries[2].stored = flippedButInflating(a.entries[2].data);
    addMetadata(&a);
    a.data_prefix[3] = char(a.data_prefix[3] ^ 1);
    add("the block's signature", a, PAK_METADATA_ABSENT, -1);
  }
  {
    FixtureArchive a = baseArchive();
    a.entries[2].stored = flippedButInflating(a.entries[2].data);
    addMetadata(&a);
    a.data_prefix[PAK_METADATA_HEAD_SIZE + 20 + 4] ^= 1;  // entry 1's mode
    add("the block's entry table", a, PAK_METADATA_DAMAGED, -1);
  }
  {
    FixtureArchive a = baseArchive();
    addMetadata(&a);
    a.data_prefix.back() = char(a.data_prefix.back() ^ 0x80);
    add("the block's own checksum", a, PAK_METADATA_DAMAGED, -1);
  }
  {
    // The first item's data begin four bytes before the block's end.
    FixtureArchive a = baseArchive();
    addMetadata(&a);
    a.data_prefix.resize(a.data_prefix.size() - 4);
    add("a block over an item's data", a, PAK_METADATA_DAMAGED, -1);
  }
  {
    FixtureArchive a = baseArchive();
    PakMetadata m = addMetadata(&a);
    m.entries.push_back(PakMetadataEntry());
    a.data_prefix = writeMetadata_pak(m);
    add("a wrong entry count", a, PAK_METADATA_DAMAGED, -1);
  }
  add("no block", baseArchive(), PAK_METADATA_ABSENT, -1);
  return cases;
}

ToolRun extractWith(Sandbox& box, const std::string& archive, const char* threads, bool pipe) {
  setenv("PAKEXTRACT_THREADS", threads, 1);
  ToolRun run = pipe ? runWithInput(PAKEXTRACT_PATH, {"pakextract", "/dev/stdin"}, box.work(),
                                    archive, 4096)
                     : runProgram(PAKEXTRACT_PATH, {"pakextract", box.writeArchive(archive)},
                                  box.work());
  unsetenv("PAKEXTRACT_THREADS");
  return run;
}

TEST(ChecksumTest, PakextractFailsTheMismatchingItemAsDamaged) {
  for (const DamageCase& c : damageCases()) {
    SCOPED_TRACE(c.name);
    Sandbox ref_box;
    ToolRun ref = extractWith(ref_box, c.reference, "1", false);
    for (const char* threads : {"1", "4"}) {
      for (bool pipe : {false, true}) {
        SCOPED_TRACE(std::string(threads) + (pipe ? " threads, pipe" : " threads, file"));
        Sandbox box;
        ToolRun run = extractWith(box, c.archive, threads, pipe);
        if (c.index_bad) {
          EXPECT_EQ(run.status, 255);
          const std::string tail = "Failed to inflate.\n";
          ASSERT_GE(run.err.size(), tail.size());
          EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
          EXPECT_TRUE(listTree(box.work()).empty());
          continue;
        }
        EXPECT_EQ(run.status, ref.status);
        EXPECT_EQ(run.err, ref.err);
        EXPECT_EQ(listTree(box.work()), listTree(ref_box.work()));
        if (c.bad >= 0) {
          EXPECT_EQ(run.status, 255);
          EXPECT_NE(run.err.find("Failed to inflate.\n"), std::string::npos);
        }
      }
    }
  }
}

// Through the API: each call in turn on one archive.
class ChecksumApiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pak_archive* a : open_) pak_archive_free(a);
  }
  pak_archive* open(const std::string& bytes, pak_status* status, int threads = 1) {
    pak_archive* a = pak_archive_new();
    open_.push_back(a);
    pak_set_threads(a, threads);
    *status = pak_open_path(a, box_.writeArchive(bytes, "a" + std::to_string(open_.size()) +
                                                            ".pak").c_str());
    return a;
  }
  std::string folder(const std::string& name) {
    std::string path = box_.root() + "/" + name;
    mkdir(path.c_str(), 0755);
    return path;
  }
  Sandbox box_;
  std::vector<pak_archive*> open_;
};

struct Seen {
  std::map<size_t, pak_status> status;  // file outcomes by entry
  std::map<size_t, size_t> damaged;
};

int record(void* context, const pak_outcome* o) {
  Seen* seen = static_cast<Seen*>(context);
  if (o->event == PAK_EVENT_FILE) {
    seen->status[o->entry->index] = o->status;
    seen->damaged[o->entry->index] = o->damaged;
  }
  return 0;
}

// Reads entry i through a reader opened with flags, whole; the status of
// the open or the read.
pak_status readWhole(pak_archive* a, size_t i, unsigned flags, std::string* bytes,
                     std::string* message) {
  bytes->clear();
  pak_reader* r = nullptr;
  pak_status s = pak_reader_open(a, i, flags, &r);
  if (s != PAK_OK) {
    *message = pak_archive_error(a);
    return s;
  }
  char buf[1000];
  for (;;) {
    int64_t n = pak_read(r, buf, sizeof buf);
    if (n < 0) {
      s = pak_reader_status(r);
      *message = pak_reader_error(r);
      break;
    }
    if (n == 0) break;
    bytes->append(buf, size_t(n));
  }
  pak_reader_close(r);
  return s;
}

pak_status readAtWhole(pak_archive* a, size_t i, std::string* bytes) {
  pak_reader* r = nullptr;
  pak_status s = pak_reader_open(a, i, PAK_READ_AT_ONLY, &r);
  if (s != PAK_OK) return s;
  const pak_entry* e = pak_entry_at(a, i);
  bytes->assign(size_t(e->size), '\0');
  // From the end first, then the front: both come from the one check.
  int64_t tail = pak_read_at(r, e->size / 2, &(*bytes)[e->size / 2], size_t(e->size - e->size / 2));
  int64_t head = tail < 0 ? -1 : pak_read_at(r, 0, &(*bytes)[0], size_t(e->size / 2));
  s = tail < 0 || head < 0 ? pak_reader_status(r) : PAK_OK;
  pak_reader_close(r);
  return s;
}

TEST_F(ChecksumApiTest, EveryReaderFailsTheMismatchingItemAlone) {
  const FixtureArchive base = baseArchive();
  for (const DamageCase& c : damageCases()) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      pak_status opened;
      pak_archive* a = open(c.archive, &opened, threads);
      if (c.index_bad) {
        EXPECT_EQ(opened, PAK_ERR_CHECKSUM);
        EXPECT_STREQ(pak_archive_error(a), "the index: checksum mismatch");
        continue;
      }
      ASSERT_EQ(opened, PAK_OK) << pak_archive_error(a);
      EXPECT_EQ(pak_archive_metadata(a), c.state);
      size_t count = 0;
      ASSERT_EQ(pak_entry_count(a, &count), PAK_OK);
      ASSERT_EQ(count, base.entries.size());
      for (size_t i = 0; i < count; i++)
        EXPECT_EQ(pak_entry_at(a, i)->has_metadata, c.state == PAK_METADATA_PRESENT);

      // Going on, and deciding only.
      for (unsigned flags : {0u, unsigned(PAK_EXTRACT_DECIDE_ONLY)}) {
        Seen seen;
        pak_extract_options options;
        pak_extract_options_init(&options);
        options.flags = flags;
        options.threads = threads;
        options.on_outcome = record;
        options.context = &seen;
        std::string out = folder("out" + std::to_string(open_.size()) + "-" +
                                 std::to_string(flags));
        pak_status s = pak_extract(a, out.c_str(), &options);
        EXPECT_EQ(s, c.bad >= 0 ? PAK_ERR_CHECKSUM : PAK_OK) << pak_archive_error(a);
        for (size_t i = 0; i < count; i++) {
          if (base.entries[i].directory) continue;
          EXPECT_EQ(seen.status[i], int(i) == c.bad ? PAK_ERR_CHECKSUM : PAK_OK) << i;
          if (flags != 0) continue;
          const std::string path = out + "/" + pak_entry_at(a, i)->path;
          if (int(i) == c.bad) EXPECT_FALSE(pathExists(path));
          else EXPECT_EQ(readFile(path), c.contents[i]);
        }
      }

      for (size_t i = 0; i < count; i++) {
        if (base.entries[i].directory) continue;
        const pak_entry* e = pak_entry_at(a, i);
        const bool bad = int(i) == c.bad;
        std::string bytes, message;
        EXPECT_EQ(readWhole(a, i, 0, &bytes, &message), bad ? PAK_ERR_CHECKSUM : PAK_OK);
        if (bad) {
          EXPECT_EQ(message, "checksum mismatch");
          EXPECT_LT(bytes.size(), e->size);  // the last bytes are held back
        } else {
          EXPECT_EQ(bytes, c.contents[i]);
        }
        EXPECT_EQ(readWhole(a, i, PAK_READ_VERIFY_FIRST, &bytes, &message),
                  bad ? PAK_ERR_CHECKSUM : PAK_OK);
        if (bad) EXPECT_EQ(message, std::string(e->path) + ": checksum mismatch");
        else EXPECT_EQ(bytes, c.contents[i]);
        EXPECT_EQ(readAtWhole(a, i, &bytes), bad ? PAK_ERR_CHECKSUM : PAK_OK);
        if (!bad) {
          EXPECT_EQ(bytes, c.contents[i]);
        }
      }
    }
  }
}

// Going on, a path whose last entry fails its checksum gets the entry
// before it that holds.
TEST_F(ChecksumApiTest, AMismatchFallsBackToAnEarlierEntry) {
  FixtureArchive f;
  f.entries.push_back(fileEntry("f", text(900, 4)));
  FixtureEntry later = fileEntry("f", text(900, 5));
  later.stored = storedFlipped(later.data, 10);
  f.entries.push_back(later);
  addMetadata(&f);
  for (int threads : {1, 4}) {
    pak_status opened;
    pak_archive* a = open(buildArchive(f), &opened, threads);
    ASSERT_EQ(opened, PAK_OK);
    Seen seen;
    pak_extract_options options;
    pak_extract_options_init(&options);
    options.threads = threads;
    options.on_outcome = record;
    options.context = &seen;
    std::string out = folder("fallback" + std::to_string(threads));
    EXPECT_EQ(pak_extract(a, out.c_str(), &options), PAK_OK) << pak_archive_error(a);
    EXPECT_EQ(readFile(out + "/f"), f.entries[0].data);
    EXPECT_EQ(seen.status[0], PAK_OK);
    EXPECT_EQ(seen.damaged[0], 1u);
  }
}

struct Attr {
  const char* path;
  uint32_t mode;
  int64_t sec;
  uint32_t nsec;
};

TEST_F(ChecksumApiTest, ModesAndTimesAreRestoredOnlyWhenAsked) {
  FixtureArchive f;
  f.entries.push_back(fileEntry("top", text(50, 8)));
  f.entries.push_back(dirEntry("d"));
  f.entries.push_back(dirEntry("e"));
  f.entries.push_back(fileEntry("x", text(5000, 7)));
  f.entries.push_back(fileEntry("z", ""));
  f.entries.push_back(fileEntry("../y", text(100, 6)));
  const std::vector<Attr> want = {
      {"top", 0777, 1600000000, 1},         {"d", 0750, 1000000000, 5},
      {"d/e", 0715, 900000000, 0},          {"d/e/x", 0751, 1500000000, 123456789},
      {"d/e/z", 0444, 86400, 0},            {"d/y", 0600, 1200000000, 999999999}};
  std::vector<PakMetadataEntry> attributes;
  for (const Attr& w : want) {
    PakMetadataEntry m;
    m.mode = w.mode;
    m.mtime_sec = w.sec;
    m.mtime_nsec = w.nsec;
    attributes.push_back(m);
  }
  addMetadata(&f, attributes);
  const mode_t old_mask = umask(027);
  for (int threads : {1, 4}) {
    for (bool restore : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (restore ? " restoring" : " not restoring"));
      pak_status opened;
      pak_archive* a = open(buildArchive(f), &opened, threads);
      ASSERT_EQ(opened, PAK_OK);
      pak_extract_options options;
      pak_extract_options_init(&options);
      options.threads = threads;
      if (restore) options.flags = PAK_EXTRACT_RESTORE_MODES | PAK_EXTRACT_RESTORE_TIMES;
      std::string out = folder("attr" + std::to_string(threads) + (restore ? "r" : "n"));
      ASSERT_EQ(pak_extract(a, out.c_str(), &options), PAK_OK) << pak_archive_error(a);
      for (const Attr& w : want) {
        if (*w.path == '\0') continue;
        SCOPED_TRACE(w.path);
        struct stat st;
        ASSERT_EQ(lstat((out + "/" + w.path).c_str(), &st), 0);
        const bool dir = S_ISDIR(st.st_mode);
        if (restore) {
          EXPECT_EQ(st.st_mode & 07777, w.mode & ~0027u);
          EXPECT_EQ(int64_t(st.st_mtim.tv_sec), w.sec);
          EXPECT_EQ(uint32_t(st.st_mtim.tv_nsec), w.nsec);
        } else {
          EXPECT_EQ(st.st_mode & 07777, (dir ? 0755u : 0666u) & ~0027u);
          EXPECT_NE(int64_t(st.st_mtim.tv_sec), w.sec);
        }
      }
    }
  }
  umask(old_mask);

  // pakextract leaves modes and times as it makes them.
  Sandbox box;
  ToolRun run = extractWith(box, buildArchive(f), "1", false);
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(lstat((box.work() + "/d/e/x").c_str(), &st), 0);
  EXPECT_NE(int64_t(st.st_mtim.tv_sec), 1500000000);
  ASSERT_EQ(lstat((box.work() + "/d").c_str(), &st), 0);
  EXPECT_NE(int64_t(st.st_mtim.tv_sec), 1000000000);
}

// A large item (stored >= 4 MiB) split over four threads: its ranges'
// checksums joined in order, a flipped payload byte far into it caught by
// every reader, and a sound one taken.
TEST_F(ChecksumApiTest, ALargeItemSplitOverThreadsIsChecked) {
  std::mt19937 rng(9);
  std::string big(size_t(6) << 20, '\0');
  for (char& ch : big) ch = char('a' + rng() % 16);  // about half deflated
  std::string noise(size_t(5) << 20, '\0');
  for (char& ch : noise) ch = char(rng());
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    FixtureArchive f;
    FixtureEntry deflated = fileEntry("big.txt", big);
    f.entries.push_back(deflated);
    FixtureEntry stored = fileEntry("noise.bin", noise);
    stored.stored = rawDeflate(noise, 0);
    if (damaged) {
      // A byte in the payload of a stored block past 3 MiB.
      size_t at = (size_t(3) << 20) / 65540 * 65540 + 5 + 1000;
      (*stored.stored)[at] = char((*stored.stored)[at] ^ 1);
    }
    f.entries.push_back(stored);
    addMetadata(&f);
    const std::string archive = buildArchive(f);
    ASSERT_GE(f.entries[1].stored->size(), size_t(4) << 20);

    for (const char* threads : {"1", "4"}) {
      Sandbox tool_box;
      ToolRun run = extractWith(tool_box, archive, threads, false);
      EXPECT_EQ(run.status, damaged ? 255 : 0) << threads;
      if (damaged) {
        EXPECT_NE(run.err.find("Failed to inflate.\n"), std::string::npos);
      }
      EXPECT_EQ(pathExists(tool_box.work() + "/noise.bin"), !damaged);
      EXPECT_EQ(readFile(tool_box.work() + "/big.txt"), big);
    }

    pak_status opened;
    pak_archive* a = open(archive, &opened, 4);
    ASSERT_EQ(opened, PAK_OK);
    ASSERT_EQ(pak_archive_metadata(a), PAK_METADATA_PRESENT);
    for (unsigned flags : {0u, unsigned(PAK_EXTRACT_DECIDE_ONLY)}) {
      Seen seen;
      pak_extract_options options;
      pak_extract_options_init(&options);
      options.flags = flags;
      options.threads = 4;
      options.on_outcome = record;
      options.context = &seen;
      std::string out = folder("large" + std::to_string(damaged) + std::to_string(flags));
      EXPECT_EQ(pak_extract(a, out.c_str(), &options), damaged ? PAK_ERR_CHECKSUM : PAK_OK);
      EXPECT_EQ(seen.status[0], PAK_OK);
      EXPECT_EQ(seen.status[1], damaged ? PAK_ERR_CHECKSUM : PAK_OK);
    }
    std::string bytes, message;
    EXPECT_EQ(readWhole(a, 1, PAK_READ_VERIFY_FIRST, &bytes, &message),
              damaged ? PAK_ERR_CHECKSUM : PAK_OK);
    if (!damaged) {
      EXPECT_TRUE(bytes == noise);
    }
    EXPECT_EQ(readWhole(a, 0, PAK_READ_VERIFY_FIRST, &bytes, &message), PAK_OK);
    EXPECT_TRUE(bytes == big);
    EXPECT_EQ(readWhole(a, 1, 0, &bytes, &message), damaged ? PAK_ERR_CHECKSUM : PAK_OK);
    EXPECT_EQ(readAtWhole(a, 1, &bytes), damaged ? PAK_ERR_CHECKSUM : PAK_OK);
  }
}

}  // namespace
