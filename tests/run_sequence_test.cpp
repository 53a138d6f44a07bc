// SPDX-License-Identifier: MIT
// run_sequence_test: the header, the index and every message of the run, as
// the real program prints them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "extract.h"
#include "messages.h"
#include "pak_builder.h"
#include "tool_runner.h"

namespace {

struct RunCase {
  const char* what;
  std::string archive;  // the file's bytes
  int status;
  std::string err;  // standard error, whole
};

TEST(RunSequenceTest, MessagesAndStatuses) {
  std::string small_index = std::string(52, 'x');  // too short to hold an entry
  FixtureArchive both_zero;
  both_zero.extracted_size = 0;
  both_zero.compressed_size = 0;
  both_zero.stored_index = "";
  FixtureArchive short_index;
  short_index.index_tail = small_index;
  FixtureArchive grown;  // the index inflates to more than the header declares
  grown.entries = {dirEntry("d")};
  grown.extracted_size = 53;
  FixtureArchive bad_stream;
  bad_stream.stored_index = "\xff\xff\xff";
  const RunCase cases[] = {
      {"empty file", "", 255, "Failed to readHeader_pak().\n"},
      {"short header", headerBytes(0, 0).substr(0, 39), 255, "Failed to readHeader_pak().\n"},
      {"wrong fourth magic byte", headerBytes(0, 0, "PAK!"), 255, "Failed to readHeader_pak().\n"},
      {"both index sizes 0", buildArchive(both_zero), 0, sizeLines(0, 0)},
      {"index of 52 bytes", buildArchive(short_index), 0,
       sizeLines(52, uint32_t(rawDeflate(small_index).size()))},
      {"index inflates to more than declared", buildArchive(grown), 255,
       sizeLines(53, uint32_t(rawDeflate(buildIndex(grown)).size())) + "Failed to inflate.\n"},
      {"corrupt index", buildArchive(bad_stream), 255, sizeLines(0, 3) + "Failed to inflate.\n"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    ToolRun run = runExtractor(box.writeArchive(c.archive), box.work());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(listTree(box.work()).empty());
  }
}

// The name as invoked; on Windows, where it is the program's whole path,
// without its folder.
TEST(RunSequenceTest, UsageWithTheNameAsInvoked) {
  const struct {
    const char* invoked;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"./some/name", "./some/name", "name"},
      {"pakextract", "pakextract", "pakextract"},
      {"C:\\tools\\pakextract.exe", "C:\\tools\\pakextract.exe", "pakextract.exe"},
      {"Z:pakextract.exe", "Z:pakextract.exe", "pakextract.exe"},
  };
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invoked);
    ToolRun run = runProgram(PAKEXTRACT_PATH, {c.invoked}, box.work());
    EXPECT_EQ(run.status, 0);
#ifdef _WIN32
    EXPECT_EQ(run.err, std::string("usage : ") + c.windows + " [PAK file]\n");
#else
    EXPECT_EQ(run.err, std::string("usage : ") + c.posix + " [PAK file]\n");
#endif
    EXPECT_EQ(run.out, "");
  }
}

TEST(RunSequenceTest, EmptyArgumentVectorPrintsTheUsage) {
  // Run in this process: the kernel may not pass an empty vector on.
  FILE* err = tmpfile();
  setMessageFd(fileno(err));
  char* argv[] = {nullptr};
  int result = runPakextract(0, argv);
  setMessageFd(2);
  EXPECT_EQ(result, 0);
  rewind(err);
  char text[100] = {};
  fread(text, 1, sizeof text - 1, err);
  fclose(err);
  EXPECT_STREQ(text, "usage : pakextract [PAK file]\n");
}

TEST(RunSequenceTest, MissingArchive) {
  Sandbox box;
  ToolRun run = runExtractor(box.root() + "/missing.pak", box.work());
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Failed to open PAK file.\n");
}

TEST(RunSequenceTest, OnlyTheFirstArgumentIsUsed) {
  Sandbox box;
  FixtureArchive a;
  a.entries = {dirEntry("first")};
  std::string path = box.writeArchive(buildArchive(a));
  ToolRun run =
      runProgram(PAKEXTRACT_PATH, {"pakextract", path, box.root() + "/missing"}, box.work());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(listTree(box.work()), (std::map<std::string, std::string>{{"first/", ""}}));
}

TEST(RunSequenceTest, HugeDeclaredIndexSizesFailToAllocate) {
  POSIX_ONLY("limits on a program's address space or file size");
  // Under a 1 GiB address space limit neither buffer of nearly 4 GiB fits.
  FixtureArchive huge_extracted;
  huge_extracted.extracted_size = 0xFFFFFFFF;
  FixtureArchive huge_compressed;
  huge_compressed.compressed_size = 0xFFFFFFF0;
  struct {
    const char* what;
    FixtureArchive archive;
    const char* message;
  } cases[] = {
      {"extracted", huge_extracted, "Failed to allocate extracted_data.\n"},
      {"compressed", huge_compressed, "Failed to allocate compressed_data.\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    RunLimits limits;
    limits.address_space = 1ll << 30;
    ToolRun run = runExtractor(box.writeArchive(buildArchive(c.archive)), box.work(), limits);
    EXPECT_EQ(run.status, 255);
    ASSERT_GE(run.err.size(), strlen(c.message));
    EXPECT_EQ(run.err.substr(run.err.size() - strlen(c.message)), c.message);
    EXPECT_EQ(run.err.rfind("EXTRACTED SIZE  : ", 0), 0u) << "size lines come first";
  }
}

TEST(RunSequenceTest, HugeDeclaredIndexCostsNoMemoryUntilWritten) {
  POSIX_ONLY("limits on a program's address space or file size");
#if defined(__SANITIZE_THREAD__)
  // Its stand-in caps one allocation, not the total, and touching 4 GiB
  // through the shadow memory takes many minutes.
  GTEST_SKIP() << "ThreadSanitizer's shadow memory admits no address-space limit";
#endif
  // Nearly 4 GiB declared, a few bytes stored: the unfilled index reads as
  // zeros, so the walk meets a file item with an empty name and stops there.
  FixtureArchive a;
  a.entries = {dirEntry("d")};
  a.extracted_size = 0xFFFFFFF0;
  Sandbox box;
  RunLimits limits;
  limits.address_space = 6ll << 30;  // room for the index, not for touching it all twice
  ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work(), limits);
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("ITEM FILENAME        : d/\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - 21), "Failed to open file.\n");
  EXPECT_TRUE(pathExists(box.work() + "/d"));
}

}  // namespace

namespace {

TEST(RunSequenceTest, ThreadCountFromTheEnvironment) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("f", "F"), fileEntry("g", "G")};
  const std::string archive = buildArchive(a);
  const std::string bad = "PAKEXTRACT_THREADS must be a whole number from 1 to 256.\n";
  const struct {
    const char* value;
    bool valid;
  } cases[] = {
      {"0", false},
      {"257", false},
      {"x", false},
      {"", false},
      {"4x", false},
      {" 4", false},
      {"4 ", false},
      {"+4", false},
      {"-1", false},
      {"0x10", false},
      {"1000", false},
      {"99999999999999999999", false},
      {"1", true},
      {"256", true},
      {"016", true},
      {"4", true},
      {"000000000000000000000000000002", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("PAKEXTRACT_THREADS=\"") + c.value + "\"");
#ifdef _WIN32
    if (*c.value == '\0') continue;  // POSIX-only: Windows has no empty variables
#endif
    for (bool present : {true, false}) {
      SCOPED_TRACE(present ? "an archive" : "no archive");
      Sandbox box;
      std::string path = present ? box.writeArchive(archive) : box.root() + "/missing.pak";
      setenv("PAKEXTRACT_THREADS", c.value, 1);
      ToolRun run = runProgram(PAKEXTRACT_PATH, {"pakextract", path}, box.work());
      unsetenv("PAKEXTRACT_THREADS");
      EXPECT_EQ(run.out, "");
      if (!c.valid) {
        // Before the archive is opened: the same for a missing one.
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.err, bad);
        EXPECT_TRUE(listTree(box.work()).empty());
      } else if (present) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("Failed"), std::string::npos) << run.err;
        EXPECT_EQ(listTree(box.work()),
                  (std::map<std::string, std::string>{{"d/", ""}, {"d/f", "F"}, {"d/g", "G"}}));
      } else {
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.err, "Failed to open PAK file.\n");
      }
    }
  }
}

}  // namespace
