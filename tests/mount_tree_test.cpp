// SPDX-License-Identifier: MIT
// mount_tree_test: the tree pak mount shows, built from the library's plan
// without FUSE, is what the library's extraction (going on past failures)
// leaves in an empty folder: the same paths, kinds and bytes, also where the
// order of the entries decides what stands at a path.
#include "mount_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pak_builder.h"
#include "stream_cases.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// An archive handle freed at the end of its scope.
struct Archive {
  pak_archive* a = pak_archive_new();
  explicit Archive(const std::string& path) { open = pak_open_path(a, path.c_str()); }
  ~Archive() { pak_archive_free(a); }
  pak_status open = PAK_ERR_INVALID;
};

// A file that does not inflate: junk where its stream should be.
FixtureEntry damaged(const std::string& name, uint32_t size = 2 << 20) {
  FixtureEntry e = fileEntry(name, "x");
  e.stored = std::string(100, '\xff');
  e.extracted_size = size;
  return e;
}

// Reads every byte of a file node through a reader of its own, as the
// mount's reads do; "<EIO>" where a read fails.
std::string readNode(MountTree* tree, MountNode* node) {
  int error = 0;
  pak_reader* reader = openFileReader(tree, node, &error);
  if (reader == nullptr) return "<open: " + std::to_string(error) + ">";
  uint64_t size = 0;
  EXPECT_EQ(fileSize(tree, node, &size), 0);
  std::string out;
  std::vector<char> buf(100000);
  while (out.size() < size) {
    int64_t n = pak_read_at(reader, out.size(), buf.data(), buf.size());
    if (n < 0) {
      out = "<EIO>";
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), size_t(n));
  }
  closeFileReader(tree, reader);
  return out;
}

// The tree walked as a mount is: each directory's children, each found again
// by name through lookup; listed as listTree lists a folder.
void walk(MountTree* tree, uint64_t ino, const std::string& prefix, Tree* out) {
  const MountNode* dir = tree->node(ino);
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(dir->directory);
  for (uint64_t child : dir->children) {
    MountNode* c = tree->node(child);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tree->lookup(ino, c->name), child) << c->path;
    EXPECT_EQ(c->parent, ino) << c->path;
    EXPECT_EQ(c->path, prefix + c->name);
    if (c->directory) {
      (*out)[c->path + "/"] = "";
      walk(tree, child, c->path + "/", out);
    } else {
      (*out)[c->path] = readNode(tree, c);
    }
  }
}

struct OrderCase {
  const char* what;
  std::vector<FixtureEntry> entries;
  int built;  // what buildMountTree returns
};

std::vector<OrderCase> orderCases() {
  const std::string big = sampleData(size_t(3) << 20, 3);
  return {
      {"a file over a file",
       {fileEntry("f", "first"), fileEntry("g", "other"), fileEntry("f", "second, longer")},
       0},
      {"a later duplicate that does not inflate leaves the one before",
       {fileEntry("f", "sound"), damaged("f"), fileEntry("g", "g")},
       0},
      {"of three, the last two damaged",
       {fileEntry("f", "the first"), damaged("f", 5), damaged("f", 9)},
       0},
      {"a damaged one between two that inflate",
       {fileEntry("f", "first"), damaged("f"), fileEntry("f", big)},
       0},
      {"a directory over a file, and a file in it",
       {fileEntry("x", "a file"), dirEntry("x"), fileEntry("y", "inside a file"),
        dirEntry("../d"), fileEntry("in-d", "kept")},
       0},
      {"a file over a directory",
       {dirEntry("d"), fileEntry("in", "in d"), fileEntry("../d", "at a directory's path"),
        fileEntry("../e", "after")},
       0},
      {"a file below a file",
       {fileEntry("x", "a file"), fileEntry("x/y", "below it"), fileEntry("z", "z")},
       0},
      {"a file whose directory comes only later",
       {fileEntry("later/f", "too early"), dirEntry("later"), fileEntry("g", "in time")},
       0},
      {"a file and a directory whose directory is never made",
       {fileEntry("nodir/f", "nowhere"), dirEntry("missing/deeper"), fileEntry("g", "nowhere"),
        dirEntry("../.."), fileEntry("top", "top")},
       0},
      {"a directory entry for the top and one made twice",
       {dirEntry("."), fileEntry("a", "a"), dirEntry("d"), dirEntry("../d"),
        fileEntry("b", "b")},
       0},
      {"a file that names a directory ends the tree",
       {fileEntry("before", "shown"), dirEntry("d"), fileEntry("dir/", "names a directory"),
        fileEntry("../after", "not shown")},
       0},
      {"levels longer than the file system's names leave out their subtree, not their siblings",
       {fileEntry("before", "shown"), dirEntry(std::string(4096, 'd')), fileEntry("in", "hidden"),
        dirEntry("deeper"), fileEntry("deepest", "hidden"), dirEntry("../" + std::string(300, 'e')),
        fileEntry(std::string(256, 'f'), "hidden"), fileEntry(std::string(255, 'g'), "fits"),
        dirEntry(std::string(255, 'h')), fileEntry(std::string(255, 'i'), "fits")},
       0},
      {"an entry outside the folder ends the tree",
       {fileEntry("before", "shown"), dirEntry("d"), fileEntry("in", "in d"),
        dirEntry("../../out"), fileEntry("after", "not shown")},
       MOUNT_TREE_OUTSIDE},
  };
}

TEST(MountTreeTest, TreeIsWhatExtractionLeaves) {
  for (const OrderCase& c : orderCases()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    FixtureArchive fixture;
    fixture.entries = c.entries;
    std::string path = box.writeArchive(buildArchive(fixture));

    Archive extracted(path);
    ASSERT_EQ(extracted.open, PAK_OK);
    pak_extract(extracted.a, box.work().c_str(), nullptr);
    const Tree left = listTree(box.work());

    Archive mounted(path);
    ASSERT_EQ(mounted.open, PAK_OK);
    MountTree tree;
    std::string message;
    ASSERT_EQ(buildMountTree(mounted.a, &tree, &message), c.built) << message;
    Tree shown;
    walk(&tree, 1, "", &shown);
    EXPECT_EQ(shown, left);
    size_t files = 0, dirs = 0;
    for (const auto& p : left) (p.first.back() == '/' ? dirs : files)++;
    EXPECT_EQ(tree.files, files);
    EXPECT_EQ(tree.directories, dirs);
  }
}

// Inode numbers follow the index (entry i is i + 2, the top 1); a file path
// has the number of its first entry, and the numbers of entries that make
// nothing stay unused.
TEST(MountTreeTest, InodesFollowTheIndex) {
  Sandbox box;
  FixtureArchive fixture;
  fixture.entries = {fileEntry("x", "one"), dirEntry("x"), dirEntry("../d"),
                     fileEntry("f", "two"), fileEntry("f", "three")};
  Archive a(box.writeArchive(buildArchive(fixture)));
  ASSERT_EQ(a.open, PAK_OK);
  MountTree tree;
  std::string message;
  ASSERT_EQ(buildMountTree(a.a, &tree, &message), 0);
  EXPECT_EQ(tree.lookup(1, "x"), 2u);
  EXPECT_EQ(tree.lookup(1, "d"), 4u);
  EXPECT_EQ(tree.lookup(4, "f"), 5u);
  EXPECT_EQ(tree.lookup(1, "f"), 0u);
  EXPECT_EQ(tree.lookup(2, "f"), 0u);  // not a directory
  EXPECT_EQ(tree.node(3), nullptr);    // the directory over a file
  EXPECT_EQ(tree.node(6), nullptr);    // the path's later entry
  EXPECT_EQ(readNode(&tree, tree.node(5)), "three");
}

// Where no entry at a path inflates the file is shown with the last entry's
// size, and every read fails; where the entries' sizes differ the size is
// that of the one chosen.
TEST(MountTreeTest, SizesAndFailures) {
  Sandbox box;
  FixtureArchive fixture;
  fixture.entries = {damaged("bad", 1234), fileEntry("f", "sound"), damaged("f", 777),
                     damaged("g", 10), damaged("g", 20)};
  Archive a(box.writeArchive(buildArchive(fixture)));
  ASSERT_EQ(a.open, PAK_OK);
  MountTree tree;
  std::string message;
  ASSERT_EQ(buildMountTree(a.a, &tree, &message), 0);
  const struct {
    const char* name;
    uint64_t size;
    std::string bytes;
  } cases[] = {{"bad", 1234, "<EIO>"}, {"f", 5, "sound"}, {"g", 20, "<EIO>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountNode* node = tree.node(tree.lookup(1, c.name));
    ASSERT_NE(node, nullptr);
    uint64_t size = 0;
    EXPECT_EQ(fileSize(&tree, node, &size), 0);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(readNode(&tree, node), c.bytes);
    // Asked again, the same.
    EXPECT_EQ(readNode(&tree, node), c.bytes);
  }
}

// One reader of each file read at random offsets from eight threads at once,
// as the mount's threads read one open file: the same bytes as one thread
// reads, and every read of the damaged file fails as damaged.
TEST(MountTreeTest, OneReaderReadFromSeveralThreads) {
  const std::string big = sampleData(size_t(6) << 20, 11);
  Sandbox box;
  FixtureArchive fixture;
  fixture.entries = {fileEntry("big", big), damaged("bad")};
  Archive a(box.writeArchive(buildArchive(fixture)));
  ASSERT_EQ(a.open, PAK_OK);
  MountTree tree;
  std::string message;
  ASSERT_EQ(buildMountTree(a.a, &tree, &message), 0);
  MountNode* good = tree.node(tree.lookup(1, "big"));
  MountNode* bad = tree.node(tree.lookup(1, "bad"));
  ASSERT_NE(good, nullptr);
  ASSERT_NE(bad, nullptr);
  ASSERT_EQ(readNode(&tree, good), big);  // one thread
  int error = 0;
  pak_reader* good_reader = openFileReader(&tree, good, &error);
  pak_reader* bad_reader = openFileReader(&tree, bad, &error);
  ASSERT_NE(good_reader, nullptr);
  ASSERT_NE(bad_reader, nullptr);
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng{uint64_t(t) + 1};
      std::vector<char> buf(300000);
      for (int i = 0; i < 40; i++) {
        uint64_t off = rng() % big.size();
        size_t len = 1 + size_t(rng() % buf.size());
        int64_t n = pak_read_at(good_reader, off, buf.data(), len);
        size_t want = size_t(std::min<uint64_t>(len, big.size() - off));
        if (n != int64_t(want) || std::string(buf.data(), want) != big.substr(off, want))
          failures[size_t(t)] += "at " + std::to_string(off) + "; ";
        if (pak_read_at(bad_reader, off % 1000, buf.data(), 100) != -1 ||
            pak_reader_status(bad_reader) != PAK_ERR_DATA)
          failures[size_t(t)] += "the damaged file read; ";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
  closeFileReader(&tree, good_reader);
  closeFileReader(&tree, bad_reader);
}

// A file stored in stored blocks (level 0) with a byte of its payload
// flipped: its stream inflates, to bytes that are not the ones the metadata
// block's CRC-32 names.
FixtureEntry flippedPayload(const std::string& name, const std::string& data) {
  FixtureEntry e = fileEntry(name, data);
  std::string stored = rawDeflate(data, 0);
  stored[5 + std::min<size_t>(data.size() / 2, 1000)] ^= 0x20;
  e.stored = stored;
  return e;
}

// With the metadata block, a file whose bytes do not match its CRC-32 is one
// that does not inflate: every read of it fails as a checksum mismatch, and
// where an earlier entry at its path matches, that one is shown, with its
// mode and time. Each node shows the mode and time of its entry; without the
// block none has any.
TEST(MountTreeTest, ChecksumsAndTheBlocksModesAndTimes) {
  const std::string big = sampleData(size_t(5) << 20, 4);
  const std::string small = "a small file's bytes, stored as they are";
  FixtureArchive fixture;
  fixture.entries = {dirEntry("d"),
                     fileEntry("sound", small),
                     flippedPayload("small", small),
                     flippedPayload("big", big),
                     fileEntry("twice", "the earlier copy"),
                     flippedPayload("twice", small)};
  const std::vector<PakMetadataEntry> attributes = {
      {0, 0750, 1000000000, 7}, {0, 0640, 1100000000, 0}, {0, 0644, 1200000000, 0},
      {0, 0755, 1300000000, 0}, {0, 0600, 1400000000, 1}, {0, 0444, 1500000000, 2}};
  auto flipped = [](std::string data) {
    data[std::min<size_t>(data.size() / 2, 1000)] ^= 0x20;
    return data;
  };
  const struct {
    const char* path;
    std::string bytes;     // with the block
    std::string unchecked; // without it
    size_t attributes;     // the entry whose mode and time are shown
  } cases[] = {{"d", "", "", 0},
               {"d/sound", small, small, 1},
               {"d/small", "<EIO>", flipped(small), 2},
               {"d/big", "<EIO>", flipped(big), 3},
               {"d/twice", "the earlier copy", flipped(small), 4}};
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "with the block" : "without it");
    FixtureArchive f = fixture;
    if (block) addMetadata(&f, attributes);
    Sandbox box;
    Archive a(box.writeArchive(buildArchive(f)));
    ASSERT_EQ(a.open, PAK_OK);
    MountTree tree;
    std::string message;
    ASSERT_EQ(buildMountTree(a.a, &tree, &message), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto found = tree.by_path.find(c.path);
      ASSERT_NE(found, tree.by_path.end());
      MountNode* node = tree.node(found->second);
      MountMetadata shown = node->metadata;
      if (!node->directory) {
        uint64_t size = 0;
        ASSERT_EQ(fileAttributes(&tree, node, &size, &shown), 0);
        EXPECT_TRUE(readNode(&tree, node) == (block ? c.bytes : c.unchecked));
      }
      EXPECT_EQ(shown.present, block);
      if (block) {
        EXPECT_EQ(shown.mode, attributes[c.attributes].mode);
        EXPECT_EQ(shown.mtime_sec, attributes[c.attributes].mtime_sec);
        EXPECT_EQ(shown.mtime_nsec, attributes[c.attributes].mtime_nsec);
      }
    }
    if (!block) continue;
    // Every read of a mismatched file fails, wherever it starts, as a
    // checksum mismatch.
    for (const char* path : {"d/small", "d/big"}) {
      SCOPED_TRACE(path);
      MountNode* node = tree.node(tree.by_path.at(path));
      int error = 0;
      pak_reader* reader = openFileReader(&tree, node, &error);
      ASSERT_NE(reader, nullptr) << error;
      char buf[4096];
      for (uint64_t offset : {uint64_t(0), uint64_t(10), uint64_t(3) << 20}) {
        EXPECT_EQ(pak_read_at(reader, offset, buf, sizeof buf), -1) << offset;
        EXPECT_EQ(pak_reader_status(reader), PAK_ERR_CHECKSUM) << offset;
      }
      closeFileReader(&tree, reader);
    }
  }
}

}  // namespace

namespace {

struct UnionCase {
  const char* what;
  std::vector<std::vector<FixtureEntry>> archives;  // in the order laid
};

std::vector<UnionCase> unionCases() {
  const std::string big = sampleData(size_t(3) << 20, 5);
  return {
      {"a file over a file", {{fileEntry("f", "base"), fileEntry("g", "g")}, {fileEntry("f", "patch")}}},
      {"the same path in three archives",
       {{fileEntry("f", "one")}, {fileEntry("f", "two, longer")}, {fileEntry("f", "3")}}},
      {"the same path in three, the last damaged",
       {{fileEntry("f", "one")}, {fileEntry("f", "two")}, {damaged("f")}}},
      {"the same path in three, the last two damaged",
       {{fileEntry("f", "one")}, {damaged("f", 7)}, {damaged("f", 9), fileEntry("h", "h")}}},
      {"a patch with the path twice, its last damaged",
       {{fileEntry("f", "base")}, {fileEntry("f", big), damaged("f")}}},
      {"a directory over a file",
       {{fileEntry("x", "a file"), fileEntry("y", "y")},
        {dirEntry("x"), fileEntry("in", "below"), dirEntry("../w"), fileEntry("kept", "kept")}}},
      {"a file over a directory",
       {{dirEntry("d"), fileEntry("in", "in d")}, {fileEntry("d", "at d"), fileEntry("e", "e")}}},
      {"a directory over a file none of whose entries inflate",
       {{damaged("x"), fileEntry("y", "y")}, {dirEntry("x"), fileEntry("in", "in x")}}},
      {"directories merged, files added below them",
       {{dirEntry("d"), fileEntry("a", "a"), dirEntry("e"), fileEntry("b", "b")},
        {dirEntry("d"), fileEntry("c", "c"), dirEntry("e"), fileEntry("b", "new b"),
         dirEntry("f"), fileEntry("g", "g")},
        {dirEntry("d/e/f"), fileEntry("g", "newest g"), dirEntry("../../../n"),
         fileEntry("m", "m")}}},
      {"a file of a patch whose directory only the base makes",
       {{dirEntry("later"), fileEntry("x", "x")}, {fileEntry("later/f", "f"), dirEntry("later")}}},
      {"a patch below a file of the base",
       {{fileEntry("x", "a file")}, {fileEntry("x/y", "below it")}}},
  };
}

// Several archives laid over one another are the tree that extraction of each
// in turn into one empty folder leaves.
TEST(MountTreeTest, UnionIsWhatExtractionOfEachInTurnLeaves) {
  for (const UnionCase& c : unionCases()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::vector<std::string> paths;
    for (size_t k = 0; k < c.archives.size(); k++) {
      FixtureArchive fixture;
      fixture.entries = c.archives[k];
      paths.push_back(box.writeArchive(buildArchive(fixture), "a" + std::to_string(k) + ".pak"));
    }
    for (const std::string& path : paths) {
      Archive extracted(path);
      ASSERT_EQ(extracted.open, PAK_OK);
      pak_extract(extracted.a, box.work().c_str(), nullptr);
    }
    const Tree left = listTree(box.work());

    std::vector<std::unique_ptr<Archive>> mounted;
    std::vector<pak_archive*> handles;
    for (const std::string& path : paths) {
      mounted.emplace_back(new Archive(path));
      ASSERT_EQ(mounted.back()->open, PAK_OK);
      handles.push_back(mounted.back()->a);
    }
    MountTree tree;
    std::string message;
    ASSERT_EQ(buildMountTree(handles.data(), handles.size(), &tree, &message), 0) << message;
    Tree shown;
    walk(&tree, 1, "", &shown);
    EXPECT_EQ(shown, left);
    size_t files = 0, dirs = 0;
    for (const auto& p : left) (p.first.back() == '/' ? dirs : files)++;
    EXPECT_EQ(tree.files, files);
    EXPECT_EQ(tree.directories, dirs);
  }
}

// The union's inode numbers: each archive's entries follow the ones before;
// a path keeps the number of the archive that first placed it. An archive
// with an entry outside the folder is named, and its files truncated are
// counted, each archive on its own.
TEST(MountTreeTest, UnionNumbersRefusalsAndTruncatedFiles) {
  Sandbox box;
  FixtureArchive base, patch, outside;
  base.entries = {fileEntry("f", "base"), dirEntry("d"), fileEntry("g", "g")};
  FixtureEntry cut = fileEntry("cut", "the archive ends inside this item's bytes");
  cut.compressed_size = uint32_t(rawDeflate(cut.data).size() + 4000);
  patch.entries = {fileEntry("f", "patch"), fileEntry("n", "new"), cut};
  outside.entries = {fileEntry("ok", "ok"), dirEntry("../up"), fileEntry("o", "o")};
  Archive a(box.writeArchive(buildArchive(base), "base.pak"));
  Archive b(box.writeArchive(buildArchive(patch), "patch.pak"));
  Archive c(box.writeArchive(buildArchive(outside), "outside.pak"));
  ASSERT_EQ(a.open, PAK_OK);
  ASSERT_EQ(b.open, PAK_OK);
  ASSERT_EQ(c.open, PAK_OK);
  pak_archive* two[] = {a.a, b.a};
  MountTree tree;
  std::string message;
  ASSERT_EQ(buildMountTree(two, 2, &tree, &message), 0) << message;
  EXPECT_EQ(tree.lookup(1, "f"), 2u);
  EXPECT_EQ(tree.lookup(1, "d"), 3u);
  EXPECT_EQ(tree.lookup(3, "g"), 4u);
  EXPECT_EQ(tree.lookup(1, "n"), 5u + 1u);  // the patch's entry 1
  EXPECT_EQ(tree.lookup(1, "cut"), 5u + 2u);
  EXPECT_EQ(readNode(&tree, tree.node(2)), "patch");
  ASSERT_EQ(tree.truncated.size(), 2u);
  EXPECT_EQ(tree.truncated[0].files, 0u);
  EXPECT_EQ(tree.truncated[1].files, 1u);
  EXPECT_EQ(tree.truncated[1].first, "cut");

  pak_archive* three[] = {a.a, c.a, b.a};
  size_t refused = 99;
  EXPECT_EQ(buildMountTree(three, 3, &tree, &message, &refused), MOUNT_TREE_OUTSIDE);
  EXPECT_EQ(refused, 1u);
  EXPECT_NE(message.find("outside the folder"), std::string::npos) << message;
}

// What a feed took while entries were tried: per inode, each try's bytes in
// order of offset (gaps and repeats marked) and whether the try was shown.
struct FeedLog {
  struct Try {
    uint64_t ino = 0, size = 0;
    std::string bytes;
    bool each_once = true, ended = false, shown = false;
  };
  std::mutex mutex;
  std::vector<Try> tries;
};

class LoggingFeed : public MountFeed {
 public:
  LoggingFeed(FeedLog* log, uint64_t ino, uint64_t size) : log_(log) {
    t_.ino = ino;
    t_.size = size;
  }
  // A large entry's pieces come from several threads, in any order.
  void take(uint64_t offset, const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.emplace_back(offset, std::string(reinterpret_cast<const char*>(data), len));
  }
  void end(bool shown) override {
    std::sort(pieces_.begin(), pieces_.end());
    for (const auto& piece : pieces_) {
      if (piece.first != t_.bytes.size()) t_.each_once = false;
      t_.bytes += piece.second;
    }
    t_.ended = true;
    t_.shown = shown;
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->tries.push_back(t_);
  }

 private:
  FeedLog* log_;
  FeedLog::Try t_;
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, std::string>> pieces_;
};

// Each entry tried for a file passes its bytes to the feed, each once,
// before its try ends; the try of an entry that does not inflate ends
// not shown, and the earlier entry then tried ends shown. A file decided
// once is not fed again; a stream that ends short feeds no zeros.
TEST(MountTreeTest, TriesFeedEachOfTheirBytesOnce) {
  Sandbox box;
  // Stored whole, so that large enough to be decided on several threads.
  const std::string large = randomBytes((size_t(5) << 20) + 123, 3);
  FixtureArchive base, patch;
  FixtureEntry short_stream = fileEntry("short", "ends short");
  short_stream.extracted_size = 5000;
  FixtureEntry too_long = fileEntry("f", large);
  too_long.extracted_size = uint32_t(large.size() - 1);  // fails at its very end
  base.entries = {fileEntry("f", "base f"), fileEntry("big", large), short_stream};
  patch.entries = {too_long, damaged("g")};
  Archive a(box.writeArchive(buildArchive(base), "base.pak"));
  Archive b(box.writeArchive(buildArchive(patch), "patch.pak"));
  ASSERT_EQ(a.open, PAK_OK);
  ASSERT_EQ(b.open, PAK_OK);
  {
    pak_archive* two[] = {a.a, b.a};
    MountTree tree;
    FeedLog log;
    tree.feeds = [&log](uint64_t ino, uint64_t size) {
      return std::unique_ptr<MountFeed>(new LoggingFeed(&log, ino, size));
    };
    std::string message;
    ASSERT_EQ(buildMountTree(two, 2, &tree, &message), 0) << message;
    const uint64_t f = tree.lookup(1, "f"), big = tree.lookup(1, "big"),
                   short_ino = tree.lookup(1, "short"), g = tree.lookup(1, "g");
    EXPECT_EQ(readNode(&tree, tree.node(f)), "base f");
    EXPECT_TRUE(readNode(&tree, tree.node(big)) == large);
    EXPECT_EQ(readNode(&tree, tree.node(short_ino)), "ends short" + std::string(4990, '\0'));
    EXPECT_TRUE(readNode(&tree, tree.node(big)) == large);  // decided already
    EXPECT_EQ(readNode(&tree, tree.node(g)), "<EIO>");
    ASSERT_EQ(log.tries.size(), 5u);
    for (const FeedLog::Try& t : log.tries) EXPECT_TRUE(t.each_once && t.ended) << t.ino;
    EXPECT_EQ(log.tries[0].ino, f);
    EXPECT_FALSE(log.tries[0].shown);
    EXPECT_EQ(log.tries[0].size, large.size() - 1);
    EXPECT_EQ(log.tries[1].ino, f);
    EXPECT_TRUE(log.tries[1].shown);
    EXPECT_EQ(log.tries[1].bytes, "base f");
    EXPECT_EQ(log.tries[2].ino, big);
    EXPECT_TRUE(log.tries[2].shown);
    EXPECT_TRUE(log.tries[2].bytes == large);
    EXPECT_EQ(log.tries[3].ino, short_ino);
    EXPECT_EQ(log.tries[3].bytes, "ends short");
    EXPECT_EQ(log.tries[3].size, 5000u);
    EXPECT_EQ(log.tries[4].ino, g);
    EXPECT_FALSE(log.tries[4].shown);
  }
}

// A file's bytes given in pieces, in any order and from several threads,
// go out in whole pages only, the last one whole where the file ends: each
// byte once and right, whatever the pieces' borders.
TEST(MountTreeTest, PagesGoOutWholeFromPiecesInAnyOrder) {
  constexpr size_t kPage = MountPages::kPage;
  struct Case {
    const char* what;
    size_t size;
    std::vector<size_t> cuts;  // where pieces end, besides the file's end
    bool reversed, threads;
  };
  const Case cases[] = {
      {"one piece", 3 * kPage + 100, {}, false, false},
      {"cuts around the page borders, last first",
       3 * kPage + 100,
       {1, kPage - 1, kPage, kPage + 1, 2 * kPage + 7, 3 * kPage, 3 * kPage + 99},
       true,
       false},
      {"pages whole, the file too", 2 * kPage, {kPage}, true, false},
      {"a piece within one page", kPage + 10, {100, 200}, false, false},
      {"every byte a piece, on four threads", 2 * kPage + 5, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = randomBytes(c.size, unsigned(c.size));
    std::vector<std::pair<size_t, size_t>> pieces;  // offset, length
    if (c.threads) {
      for (size_t i = 0; i < c.size; i++) pieces.emplace_back(i, 1);
      std::shuffle(pieces.begin(), pieces.end(), std::mt19937(7));
    } else {
      size_t at = 0;
      for (size_t cut : c.cuts) {
        pieces.emplace_back(at, cut - at);
        at = cut;
      }
      pieces.emplace_back(at, c.size - at);
      if (c.reversed) std::reverse(pieces.begin(), pieces.end());
    }
    std::mutex mutex;
    std::string made(c.size, '\0');
    std::vector<int> times(c.size, 0);
    bool whole_pages = true;
    MountPages pages(c.size, [&](uint64_t offset, const uint8_t* bytes, size_t len) {
      std::lock_guard<std::mutex> lock(mutex);
      if (offset % kPage != 0 || (len % kPage != 0 && offset + len != c.size)) whole_pages = false;
      for (size_t i = 0; i < len && offset + i < c.size; i++) {
        made[offset + i] = char(bytes[i]);
        times[offset + i]++;
      }
    });
    auto give = [&](size_t k) {
      pages.take(pieces[k].first, reinterpret_cast<const uint8_t*>(data.data()) + pieces[k].first,
                 pieces[k].second);
    };
    if (c.threads) {
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
          for (size_t k = t; k < pieces.size(); k += 4) give(k);
        });
      for (std::thread& t : threads) t.join();
    } else {
      for (size_t k = 0; k < pieces.size(); k++) give(k);
    }
    EXPECT_TRUE(whole_pages);
    EXPECT_TRUE(made == data);
    EXPECT_EQ(std::count(times.begin(), times.end(), 1), std::ptrdiff_t(c.size));
  }
}

}  // namespace
