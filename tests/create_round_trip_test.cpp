// SPDX-License-Identifier: MIT
// create_round_trip_test: every tree pakcreate packs comes back exactly from
// pakextract, in an archive laid out as the format says and made of the same
// bytes on every run.
#include <gtest/gtest.h>
#include <pak/pak.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "archive.h"
#include "create_times.h"
#include "format.h"
#include "metadata.h"
#include "tool_runner.h"

namespace {

// A tree in the form listTree gives: "dir/" maps to "", a file to its bytes.
using Tree = std::map<std::string, std::string>;

ToolRun pack(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), "pakcreate");
  return runProgram(PAKCREATE_PATH, args, box.root());
}

// Packs tree with the options given, extracts it in an empty folder and
// returns what the folder then holds.
Tree roundTrip(const Tree& tree, std::vector<std::string> options = {}) {
  Sandbox box;
  makeTree(box.root() + "/src", tree);
  options.push_back("out.pak");
  options.push_back("src");
  ToolRun packed = pack(box, options);
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "");  // no progress when standard error is no terminal
  ToolRun extracted = runExtractor(box.root() + "/out.pak", box.work());
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.err.find("Refused"), std::string::npos);
  return listTree(box.work());
}

// Bytes that deflate poorly but not at all uniformly, so that pieces and
// their dictionaries matter.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    uint32_t r = gen();
    s[i] = (r & 0x300) ? char("abcdefgh"[r & 7]) : char(r >> 24);
  }
  // Repeat a stretch from far back, across any piece boundary.
  for (size_t i = 40000; i + 20000 < n; i += 300000) s.replace(i + 10000, 10000, s, i, 10000);
  return s;
}

std::string chain(const std::string& level, int depth) {
  std::string path;
  for (int i = 0; i < depth; i++) path += level + "/";
  return path;
}

struct TreeCase {
  const char* what;
  Tree tree;
};

// Adds every level of a chain of directories to tree, and a file in each
// level when with_files.
Tree withChain(Tree tree, const std::string& level, int depth, bool with_files) {
  std::string path;
  for (int i = 0; i < depth; i++) {
    path += level + "/";
    tree[path] = "";
    if (with_files) tree[path + "f"] = std::to_string(i);
  }
  return tree;
}

TEST(CreateRoundTripTest, AwkwardTreesComeBackExactly) {
  POSIX_ONLY("names that Windows cannot hold");
  const TreeCase cases[] = {
      {"an empty directory", {}},
      {"files only at the top", {{"a", "A"}, {"b", ""}, {".hidden", "H"}, {"-rf", "R"}}},
      {"no files at all, empty directories at several depths",
       {{"a/", ""},
        {"a/b/", ""},
        {"a/b/c/", ""},
        {"a/d/", ""},
        {"e/", ""},
        {"e/f/", ""},
        {"e/f/g/", ""},
        {"e/f/g/h/", ""},
        {"z/", ""}}},
      {"empty directories deep down before files elsewhere",
       {{"a/", ""},
        {"a/b/", ""},
        {"a/b/c/", ""},
        {"a/b/c/d/", ""},
        {"m/", ""},
        {"m/f", "1"},
        {"n/", ""},
        {"n/g", "2"},
        {"n/o/", ""},
        {"n/o/h", "3"}}},
      {"empty directories between files at every depth",
       {{"a/", ""},
        {"a/1", "1"},
        {"a/b/", ""},
        {"a/b/c/", ""},
        {"a/b/c/2", "2"},
        {"a/b/d/", ""},
        {"a/b/d/e/", ""},
        {"a/b/d/e/f/", ""},
        {"a/b/g/", ""},
        {"a/b/g/3", "3"},
        {"a/h/", ""},
        {"a/i/", ""},
        {"a/i/4", "4"},
        {"j/", ""},
        {"k/", ""},
        {"k/l/", ""},
        {"k/l/5", "5"},
        {"k/m/", ""},
        {"top", "t"}}},
      {"files only far below the top",
       {{"a/", ""},
        {"a/b/", ""},
        {"a/b/c/", ""},
        {"a/b/c/d/", ""},
        {"a/b/c/d/f", "deep"},
        {"a/b/x/", ""},
        {"a/b/x/y/", ""},
        {"a/b/x/y/g", "side"},
        {"q/", ""},
        {"q/r/", ""},
        {"q/r/h", "next"}}},
      {"a deep chain with a file only at the bottom",
       [] {
         Tree t = withChain({}, "d", 60, false);
         t[chain("d", 60) + "bottom"] = "B";
         t["after/"] = "";
         t["after/f"] = "F";
         return t;
       }()},
      {"a deep chain with a file at every level, then a sibling chain",
       withChain(withChain({}, "a", 40, true), "b", 40, true)},
      {"a deep chain of empty directories beside files",
       withChain({{"f", "F"}, {"x/", ""}, {"x/g", "G"}}, "e", 50, false)},
      {"names that sort around the slash",
       {{"a", "file a"},
        {"a b/", ""},
        {"a b/1", "1"},
        {"a-b/", ""},
        {"a-b/2", "2"},
        {"a.b", "ab"},
        {"a0/", ""},
        {"a0/3", "3"},
        {"ab/", ""},
        {"ab/c/", ""},
        {"ab/c/4", "4"},
        {"b/", ""}}},
      {"names as bytes: spaces, high bytes, control bytes, dots and dashes",
       {{" ", "space"},
        {"two words/", ""},
        {"two words/ lead and trail ", "s"},
        {"\xff\xfe/", ""},
        {"\xff\xfe/\x80", "high"},
        {"caf\xc3\xa9", "utf-8"},
        {"tab\there", "tab"},
        {"new\nline/", ""},
        {"new\nline/x", "nl"},
        {"...", "dots"},
        {"..a/", ""},
        {"..a/.b", "dotted"},
        {".hidden/", ""},
        {".hidden/.also", "h"},
        {"-/", ""},
        {"-/--", "dash"},
        {"-rf", "r"},
        {"--help", "h"}}},
      {"empty files at every depth",
       {{"e", ""},
        {"d/", ""},
        {"d/e", ""},
        {"d/d/", ""},
        {"d/d/e", ""},
        {"d/d/d/", ""},
        {"d/d/d/e", ""}}},
      {"files of sizes around the piece size, and one of several MB",
       {{"0", ""},
        {"1", "x"},
        {"big/", ""},
        {"big/piece-1", noise(256 * 1024 - 1, 1)},
        {"big/piece", noise(256 * 1024, 2)},
        {"big/piece+1", noise(256 * 1024 + 1, 3)},
        {"big/several-mb", noise(5 * 1024 * 1024 + 123, 4)},
        {"big/zeros", std::string(3 * 1024 * 1024, '\0')}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(roundTrip(c.tree), c.tree);
  }
}

// A sweep over random shapes: any order that lets the extractor's walk stray
// shows as a tree that does not come back.
TEST(CreateRoundTripTest, RandomTreesComeBackExactly) {
  POSIX_ONLY("names of any bytes, which Windows cannot hold");
  const char* names[] = {"a", "b", "a b", ".x", "-y", "\xe9", "ab", "a.b"};
  std::mt19937 gen(7);
  for (int round = 0; round < 150; round++) {
    Tree tree;
    std::vector<std::string> dirs = {""};
    int nodes = 1 + int(gen() % 24);
    for (int i = 0; i < nodes; i++) {
      const std::string& parent = dirs[gen() % dirs.size()];
      std::string path = parent + names[gen() % 8];
      if (tree.count(path) || tree.count(path + "/")) continue;
      if (gen() % 3 == 0) {
        tree[path] = std::to_string(i);
      } else {
        tree[path + "/"] = "";
        dirs.push_back(path + "/");
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(roundTrip(tree, {"-j", "3"}), tree);
  }
}

TEST(CreateRoundTripTest, EveryLevelComesBack) {
  const Tree tree = {
      {"text", std::string(100000, 'x') + "tail"}, {"d/", ""}, {"d/noise", noise(600000, 9)}};
  for (int level = 0; level <= 9; level++) {
    SCOPED_TRACE(level);
    EXPECT_EQ(roundTrip(tree, {"-" + std::to_string(level)}), tree);
  }
}

// The archive read back field by field with the library.
struct ReadEntry {
  PakItem item;
  std::string name;
};

std::vector<ReadEntry> readIndex(const std::string& archive, std::string* data_area) {
  std::vector<ReadEntry> entries;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(archive.data());
  uint32_t extracted = getU32_pak(bytes + 28);
  uint32_t compressed = getU32_pak(bytes + 32);
  EXPECT_LE(PAK_HEADER_SIZE + compressed, archive.size());
  std::vector<uint8_t> index(extracted + 1);
  EXPECT_EQ(inflate_pak(bytes + PAK_HEADER_SIZE, compressed, index.data(), extracted), 0);
  const uint8_t* cursor = index.data();
  uint32_t plen = extracted;
  ReadEntry e;
  while (readItem_pak(&cursor, &plen, &e.item, &e.name) == 0) entries.push_back(e);
  EXPECT_EQ(plen, 0u) << "bytes left over after the last entry";
  *data_area = archive.substr(PAK_HEADER_SIZE + compressed);
  return entries;
}

// With the metadata block the data area begins with it and the first
// stream follows it; with --no-metadata the first stream begins the data
// area. Either way the streams follow each other with nothing between them.
TEST(CreateRoundTripTest, LayoutIsTheFormatsWithNaturalNames) {
  for (bool with_block : {true, false}) {
    SCOPED_TRACE(with_block ? "with the metadata block" : "--no-metadata");
    Sandbox box;
    const std::string big = noise(700000, 5);
    makeTree(box.root() + "/src", {{"top", "T"},
                                   {"a/", ""},
                                   {"a/f", "F"},
                                   {"a/b/", ""},
                                   {"a/b/g", big},
                                   {"a/c/", ""},
                                   {"a/c/h", ""},
                                   {"e/", ""},
                                   {"e/x/", ""}});
    std::vector<std::string> args = {"out.pak", "src"};
    if (!with_block) args.insert(args.begin(), "--no-metadata");
    ASSERT_EQ(pack(box, args).status, 0);
    std::string archive = readFile(box.root() + "/out.pak");
    ASSERT_GE(archive.size(), PAK_HEADER_SIZE);
    EXPECT_EQ(archive.substr(0, 4), std::string("PAK\0", 4));
    EXPECT_EQ(archive.substr(4, 24), std::string(24, '\0'));
    EXPECT_EQ(archive.substr(36, 4), std::string(4, '\0'));

    std::string data;
    std::vector<ReadEntry> entries = readIndex(archive, &data);
    // A directory right below where the walk stands goes by its plain name; the
    // empty ones come last.
    const std::pair<const char*, std::string> expected[] = {{"top", "T"}, {"a", ""},    {"f", "F"},
                                                            {"b", ""},    {"g", big},   {"c", ""},
                                                            {"h", ""},    {"../e", ""}, {"x", ""}};
    const bool is_dir[] = {false, true, false, true, false, true, false, true, true};
    ASSERT_EQ(entries.size(), 9u);
    const uint64_t block = with_block ? metadataSize_pak(entries.size()) : 0;
    EXPECT_EQ(block, with_block ? 24u + 20u * 9u : 0u);
    EXPECT_EQ(hasMetadataSignature_pak(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
              with_block);
    uint32_t position = uint32_t(block);
    for (size_t i = 0; i < entries.size(); i++) {
      const PakItem& it = entries[i].item;
      SCOPED_TRACE(entries[i].name);
      EXPECT_EQ(entries[i].name, expected[i].first);
      const uint32_t unused[] = {it.V0, it.V1, it.V2, it.V3, it.V4, it.V5, it.V6, it.V7, it.V8};
      for (uint32_t v : unused) EXPECT_EQ(v, 0u);
      if (is_dir[i]) {
        EXPECT_EQ(it.type, ITEM_TYPE_DIRECTORY);
        EXPECT_EQ(it.position, 0u);
        EXPECT_EQ(it.extracted_size, 0u);
        EXPECT_EQ(it.compressed_size, 0u);
        continue;
      }
      EXPECT_EQ(it.type, 0u);
      // Streams follow each other with nothing between them.
      EXPECT_EQ(it.position, position);
      position += it.compressed_size;
      ASSERT_LE(uint64_t(it.position) + it.compressed_size, data.size());
      EXPECT_EQ(it.extracted_size, expected[i].second.size());
      std::vector<uint8_t> out(it.extracted_size + 1);
      EXPECT_EQ(inflate_pak(reinterpret_cast<const uint8_t*>(data.data()) + it.position,
                            it.compressed_size, out.data(), it.extracted_size),
                0);
      EXPECT_EQ(std::string(out.begin(), out.begin() + it.extracted_size), expected[i].second);
    }
    EXPECT_EQ(position, data.size()) << "the data area ends with the last stream";
  }
}

// The order pakcreate(1) states: the top's files; then, depth first and
// sorted by the bytes of their names, the directories that hold a file
// somewhere below, each followed by its own files; then, in the same order,
// the directories that hold none.
TEST(CreateRoundTripTest, EntriesComeInTheDocumentedOrder) {
  Sandbox box;
  makeTree(box.root() + "/src", {{"z", "Z"},
                                 {"0/", ""},
                                 {"0/1/", ""},
                                 {"a/", ""},
                                 {"a/f", "F"},
                                 {"a/0/", ""},
                                 {"a/b/", ""},
                                 {"a/b/g", "G"},
                                 {"a/b/e/", ""},
                                 {"b", "B"},
                                 {"m/", ""}});
  ASSERT_EQ(pack(box, {"out.pak", "src"}).status, 0);
  pak_archive* archive = pak_archive_new();
  ASSERT_EQ(pak_open_path(archive, (box.root() + "/out.pak").c_str()), PAK_OK);
  std::vector<std::string> paths;
  size_t count = 0;
  ASSERT_EQ(pak_entry_count(archive, &count), PAK_OK);
  for (size_t i = 0; i < count; i++) {
    const pak_entry* e = pak_entry_at(archive, i);
    paths.push_back(std::string(e->path) + (e->kind == PAK_ENTRY_DIRECTORY ? "/" : ""));
  }
  pak_archive_free(archive);
  const std::vector<std::string> expected = {"b",  "z",    "a/",   "a/f",    "a/b/", "a/b/g",
                                             "0/", "0/1/", "a/0/", "a/b/e/", "m/"};
  EXPECT_EQ(paths, expected);
}

TEST(CreateRoundTripTest, SameTreeGivesTheSameBytes) {
  // Enough files and pieces that threads finish out of order.
  Tree tree;
  for (int i = 0; i < 60; i++) {
    std::string dir = "d" + std::to_string(i % 7) + "/";
    tree[dir] = "";
    tree[dir + "f" + std::to_string(i)] = noise(size_t(i) * 3001, uint32_t(i));
  }
  tree["large"] = noise(3 * 1024 * 1024, 99);
  tree["empty/"] = "";

  Sandbox box;
  makeTree(box.root() + "/src", tree);
  // The same tree again, made in the opposite order, under a different path,
  // with the same times.
  Sandbox other;
  mkdir((other.root() + "/elsewhere").c_str(), 0755);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    const std::string& path = it->first;
    std::string base = other.root() + "/elsewhere/";
    if (path.back() == '/') {
      mkdir((base + path).c_str(), 0755);  // made already when a file came first
    } else {
      size_t slash = path.find('/');
      if (slash != std::string::npos) mkdir((base + path.substr(0, slash)).c_str(), 0755);
      writeFile(base + path, it->second);
    }
  }
  setTreeTimes(box.root() + "/src");
  setTreeTimes(other.root() + "/elsewhere");

  ASSERT_EQ(pack(box, {"first.pak", "src"}).status, 0);
  const std::string first = readFile(box.root() + "/first.pak");
  const std::vector<std::string> runs[] = {{"again.pak", "src"},
                                           {"-j", "1", "j1.pak", "src"},
                                           {"-j", "2", "j2.pak", "./src/"},
                                           {"-j", "5", "j5.pak", box.root() + "/src"},
                                           {"-j", "32", "j32.pak", "src"},
                                           {"-6", "-j", "3", "level6.pak", "src"},
                                           // DIRECTORY itself may be a link.
                                           {"linked.pak", "link"}};
#ifndef _WIN32
  ASSERT_EQ(symlink("src", (box.root() + "/link").c_str()), 0);
#endif
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[args.size() - 2]);
#ifdef _WIN32
    if (args.back() == "link") continue;  // POSIX-only: symbolic links
#endif
    ASSERT_EQ(pack(box, args).status, 0);
    EXPECT_TRUE(readFile(box.root() + "/" + args[args.size() - 2]) == first);
  }
  ASSERT_EQ(runProgram(PAKCREATE_PATH, {"pakcreate", "-j", "4", "o.pak", "elsewhere"}, other.root())
                .status,
            0);
  EXPECT_TRUE(readFile(other.root() + "/o.pak") == first);
  // Written straight to a pipe, on one thread and on several.
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("to a pipe, -j ") + threads);
    ToolRun piped = pack(box, {"-j", threads, "-", "src"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == first);
  }

  ASSERT_EQ(pack(box, {"-1", "fast.pak", "src"}).status, 0);
  EXPECT_FALSE(readFile(box.root() + "/fast.pak") == first) << "the level must matter";
}

// Many more units than the window holds, and a file of more pieces than the
// byte budget lets through at once: the threads wait for room and for bytes
// over and over, and the archive is still the one-thread archive.
TEST(CreateRoundTripTest, ThreadCountNeverChangesTheBytes) {
  Tree tree;
  for (int i = 0; i < 3000; i++) {
    std::string dir = "d" + std::to_string(i % 40) + "/";
    tree[dir] = "";
    tree[dir + "f" + std::to_string(i)] = noise(size_t(i) * 13 % 2000, uint32_t(i));
  }
  tree["large"] = noise(24 << 20, 5);
  Sandbox box;
  makeTree(box.root() + "/src", tree);
  ASSERT_EQ(pack(box, {"-1", "-j", "1", "j1.pak", "src"}).status, 0);
  const std::string one = readFile(box.root() + "/j1.pak");
  for (const char* threads : {"4", "16"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    std::string name = std::string("j") + threads + ".pak";
    ASSERT_EQ(pack(box, {"-1", "-j", threads, name, "src"}).status, 0);
    EXPECT_TRUE(readFile(box.root() + "/" + name) == one);
  }
  ToolRun extracted = runExtractor(box.root() + "/j1.pak", box.work());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(listTree(box.work()) == tree);
}

// A file larger than the memory the run may use still packs: it is read and
// compressed in pieces, with a bounded number of them in flight.
TEST(CreateRoundTripTest, FileLargerThanMemoryPacks) {
  POSIX_ONLY("limits on a program's address space or file size");
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory admits no address-space limit";
#endif
  Sandbox box;
  const uint64_t size = 768ull << 20;
  mkdir((box.root() + "/src").c_str(), 0755);
  std::string path = box.root() + "/src/huge";
  writeFile(path, "start");
  ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0);  // the rest reads as zeros
  RunLimits limits;
  limits.address_space = 384ll << 20;
  ToolRun run =
      runProgram(PAKCREATE_PATH, {"pakcreate", "-j", "4", "out.pak", "src"}, box.root(), limits);
  ASSERT_EQ(run.status, 0) << run.err;

  // Inflated in a stream here, since the extractor holds a whole item.
  std::string data;
  std::vector<ReadEntry> entries = readIndex(readFile(box.root() + "/out.pak"), &data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].item.extracted_size, size);
  // The metadata block, then the one stream.
  const uint64_t block = metadataSize_pak(1);
  ASSERT_EQ(entries[0].item.position, block);
  EXPECT_EQ(entries[0].item.compressed_size, data.size() - block);
  PakMetadata metadata;
  ASSERT_EQ(readMetadata_pak(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 1,
                             block, &metadata),
            PAK_METADATA_SOUND);
  // Its CRC-32, joined from the pieces: "start", then zeros.
  EXPECT_EQ(metadata.entries[0].crc32,
            crc32Zeros_pak(uint32_t(crc32(0, reinterpret_cast<const Bytef*>("start"), 5)),
                           size - 5));
  data.erase(0, size_t(block));
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(&data[0]);
  zs.avail_in = uInt(data.size());
  std::vector<uint8_t> out(1 << 20);
  uint64_t total = 0;
  bool as_expected = true;
  int ret;
  do {
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    ret = inflate(&zs, Z_NO_FLUSH);
    size_t n = out.size() - zs.avail_out;
    for (size_t i = 0; i < n; i++) {
      uint8_t want = total + i < 5 ? uint8_t("start"[total + i]) : 0;
      if (out[i] != want) as_expected = false;
    }
    total += n;
  } while (ret == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  EXPECT_EQ(total, size);
  EXPECT_TRUE(as_expected);
}

}  // namespace
