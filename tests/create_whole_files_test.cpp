// SPDX-License-Identifier: MIT
// create_whole_files_test: files just below, at and just above the size up to
// which a file is compressed whole come back exactly at every level, as one
// stream that zlib inflates, made the same way on any number of threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>

#include "create.h"
#include "format.h"
#include "packer.h"
#include "stream_cases.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Text-like bytes with matches near and far, so that levels differ.
std::string words(size_t n, uint32_t seed) {
  // The generator is seeded by the caller and its sequence is fixed by the C++ standard, so the
  // same n and seed give the same text on every run. A shorter n with the same seed gives a prefix
  // of the longer text.
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[gen() % 5];
    if (gen() % 4 == 0) s += char('A' + gen() % 26);
  }
  // The loop stops at or past n, so the last word is cut to give exactly n bytes; n of 0 gives an
  // empty string.
  s.resize(n);
  return s;
}

struct Item {
  PakItem item;
  std::string name;
  std::string stream;  // its bytes in the data area
};

// Reads the archive without the extractor: the sizes of the index, inflated and compressed, stand
// at bytes 28 and 32 of the header, the compressed index follows the header, and the data area
// starts right behind it.
std::vector<Item> itemsOf(const std::string& archive) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(archive.data());
  uint32_t extracted = getU32_pak(bytes + 28);
  uint32_t compressed = getU32_pak(bytes + 32);
  // The extra byte keeps data() pointing at real memory when the index is empty.
  std::vector<uint8_t> index(extracted + 1);
  EXPECT_EQ(inflate_pak(bytes + PAK_HEADER_SIZE, compressed, index.data(), extracted), 0);
  std::vector<Item> items;
  const uint8_t* cursor = index.data();
  uint32_t plen = extracted;
  Item it;
  while (readItem_pak(&cursor, &plen, &it.item, &it.name) == 0) {
    // An item's position counts from the start of the data area, so the header and the compressed
    // index are added to it.
    it.stream =
        archive.substr(PAK_HEADER_SIZE + compressed + it.item.position, it.item.compressed_size);
    items.push_back(it);
  }
  return items;
}

// Inflates a whole stream with zlib, in one go, and checks it ends exactly
// where the record says.
std::string zlibInflate(const std::string& stream, size_t size) {
  // The spare byte lets a stream that holds more than size bytes show: one byte too many makes the
  // result longer, and more than that keeps inflate from reaching Z_STREAM_END.
  std::string out(size + 1, '\0');
  z_stream zs{};
  // Negative window bits mean raw deflate with a 32 KiB window, with no zlib header or checksum
  // around it.
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = uInt(stream.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the stream";
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

TEST(CreateWholeFilesTest, BothSidesOfTheWholeFileSizeAtEveryLevel) {
  const size_t limit = PAK_WHOLE_FILE_MAX;
  const Tree tree = {{"below", words(limit - 1, 1)}, {"at", words(limit, 2)},
                     {"above", words(limit + 1, 3)}, {"d/", ""},
                     {"d/small", words(5000, 4)},    {"d/empty", ""}};
  Sandbox box;
  mkdir((box.root() + "/src").c_str(), 0755);
  // The map is sorted, so "d/" comes before "d/empty" and "d/small" and the directory exists
  // before its files are written.
  for (const auto& [path, data] : tree) {
    if (path.back() == '/')
      mkdir((box.root() + "/src/" + path).c_str(), 0755);
    else
      writeFile(box.root() + "/src/" + path, data);
  }
  // Pairs the option given to pakcreate with the level used to compress the same data in-process.
  struct LevelCase {
    const char* option;
    int level;
  };
  const LevelCase levels[] = {
      {"-0", 0}, {"-1", 1}, {"-6", 6}, {"-9", 9}, {"--best", PAK_LEVEL_BEST}};
  size_t nine_size = 0, best_size = 0;
  for (const LevelCase& l : levels) {
    SCOPED_TRACE(l.option);
    std::string first;
    for (const char* threads : {"1", "4", "16"}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      ToolRun run = runProgram(
          PAKCREATE_PATH, {"pakcreate", l.option, "-j", threads, "out.pak", "src"}, box.root());
      ASSERT_EQ(run.status, 0) << run.err;
      std::string archive = readFile(box.root() + "/out.pak");
      // The archive made with -j 1 is the one the other thread counts are compared with.
      if (first.empty()) first = archive;
      EXPECT_TRUE(archive == first) << "the bytes depend on the number of threads";
    }
    if (l.level == 9) nine_size = first.size();
    if (l.level == PAK_LEVEL_BEST) best_size = first.size();

    for (const Item& it : itemsOf(first)) {
      if (it.item.type == ITEM_TYPE_DIRECTORY) continue;
      SCOPED_TRACE(it.name);
      // The names read from the index carry no directory, so the two files below d get their
      // prefix back before the lookup.
      const std::string& data =
          tree.at(it.name == "small" || it.name == "empty" ? "d/" + it.name : it.name);
      ASSERT_EQ(it.item.extracted_size, data.size());
      EXPECT_TRUE(zlibInflate(it.stream, data.size()) == data);
      if (l.level == 0) {
        // Stored blocks add their own headers, so the stream is never shorter than the data. At
        // the other levels the empty file is left out, as no stream is smaller than half of
        // nothing.
        EXPECT_GE(it.stream.size(), data.size()) << "level 0 stores";
      } else if (data.size() > 0) {
        EXPECT_LT(it.stream.size(), data.size() / 2);
      }
      // Up to the limit a file is one libdeflate stream; above it, zlib's
      // joined pieces.
      std::string expected;
      if (data.size() <= limit)
        ASSERT_EQ(deflateWhole(l.level, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               &expected),
                  0);
      else
        expected = deflateInPieces(data, 256 * 1024, pieceLevel(l.level));
      // Inflating gives the same data whichever way it was compressed; only comparing the streams
      // byte for byte shows which way was taken.
      EXPECT_TRUE(it.stream == expected) << "compressed the other way";
    }

    ToolRun extracted = runExtractor(box.root() + "/out.pak", box.work());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(listTree(box.work()), tree);
    // The directory is emptied for the next level, so that files left from this one cannot stand
    // in for files that were not extracted.
    ASSERT_EQ(runProgram("/bin/rm", {"rm", "-rf", box.work()}, box.root()).status, 0);
    mkdir(box.work().c_str(), 0755);
  }
#ifdef PAK_TESTS_WITHOUT_LIBDEFLATE
  EXPECT_EQ(best_size, nine_size) << "without libdeflate --best is zlib's -9";
#else
  EXPECT_LT(best_size, nine_size) << "--best must be smaller than -9";
#endif
}

// With a lower limit, in-process: a sweep of sizes around it, the limit
// itself at both sides of the piece size, on one thread and on several.
TEST(CreateWholeFilesTest, SizesAroundAnyLimitComeBack) {
  for (uint64_t limit : {uint64_t(0), uint64_t(1000), uint64_t(256 * 1024), uint64_t(300000)}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Sandbox box;
    mkdir((box.root() + "/src").c_str(), 0755);
    Tree tree;
    for (uint64_t size : {limit, limit + 1, limit + 2, limit + 256 * 1024, limit + 300000}) {
      // Each size gives a file named after it, and a second one a byte shorter: limit 1000 gives
      // f1000 and g999, then f1001 and g1000. Size 0 has no shorter neighbour, and size - 1 would
      // wrap around.
      tree["f" + std::to_string(size)] = words(size_t(size), uint32_t(size));
      if (size > 0) tree["g" + std::to_string(size - 1)] = words(size_t(size - 1), 7);
    }
    for (const auto& [name, data] : tree) writeFile(box.root() + "/src/" + name, data);
    std::string first;
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      CreateOptions options;
      options.archive = box.root() + "/out.pak";
      options.sources.directories = {box.root() + "/src"};
      options.threads = threads;
      // The limit is captured by value and set on the writer through the configure hook.
      options.configure = [limit](pak_writer* w) { setWriterLimits_pak(w, PAK_FIELD_MAX, limit); };
      Failure failure;
      ASSERT_EQ(createArchive(options, &failure), 0) << failureText(failure);
      std::string archive = readFile(options.archive);
      if (first.empty()) first = archive;
      EXPECT_TRUE(archive == first);
    }
    // One extraction serves all thread counts, since their archives were compared above. Each
    // limit has its own sandbox, so nothing needs clearing in between.
    ToolRun extracted = runExtractor(box.root() + "/out.pak", box.work());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(listTree(box.work()), tree);
  }
}

}  // namespace
