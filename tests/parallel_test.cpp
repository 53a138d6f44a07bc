// SPDX-License-Identifier: MIT
// parallel_test: on many threads the extractor leaves what one thread leaves,
// also when an item in the middle fails and when the archive's results depend
// on the order of its items. Every run here goes through runExtractor, which
// runs the archive at one thread and at four and compares standard error,
// status and tree; the checks below add what the one-thread tree must be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string content(int i) {
  std::string s;
  for (int j = 0; j < 200 + i * 37 % 3000; j++) s += char('a' + (i * 7 + j) % 23);
  return s;
}

// 30 directories below "top", each with 8 files; file k is the k-th file
// item of the index.
FixtureArchive manyFiles() {
  FixtureArchive a;
  a.entries.push_back(dirEntry("top"));
  int k = 0;
  for (int d = 0; d < 30; d++) {
    a.entries.push_back(dirEntry("d" + std::to_string(d)));  // climbs back to top
    for (int f = 0; f < 8; f++, k++)
      a.entries.push_back(fileEntry("f" + std::to_string(f), content(k)));
  }
  return a;
}

std::string pathOf(int k) { return "top/d" + std::to_string(k / 8) + "/f" + std::to_string(k % 8); }

TEST(ParallelTest, AFailureAtItemKLeavesExactlyTheItemsBeforeIt) {
  for (int k : {0, 1, 77, 130, 239}) {
    for (const char* how : {"corrupt", "too long", "write fails"}) {
      SCOPED_TRACE(std::string(how) + " at item " + std::to_string(k));
      FixtureArchive a = manyFiles();
      FixtureEntry& bad = a.entries[1 + (k / 8) + 1 + k];  // top, dirs up to k's, files
      ASSERT_EQ(bad.data, content(k));
      RunLimits limits;
      std::string message = "Failed to inflate.\n";
      if (std::string(how) == "corrupt") {
        bad.stored = std::string("\xff\xff\xff", 3);
      } else if (std::string(how) == "too long") {
        bad.extracted_size = uint32_t(bad.data.size() - 1);
      } else {
        bad.data = std::string(2 << 20, 'w');  // standard error stays below the limit
        limits.file_size = 1 << 20;
        message = "Failed to write file.\n";
      }
      Sandbox box;
      // A file that a later item would replace stays as it was.
      mkdir((box.work() + "/top").c_str(), 0755);
      mkdir((box.work() + "/top/d29").c_str(), 0755);
      writeFile(box.work() + "/top/d29/f7", "older");
      ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work(), limits);
      EXPECT_EQ(run.status, 255);
      const std::string label = "ITEM FILENAME        : ";
      size_t at = run.err.rfind(label);
      ASSERT_NE(at, std::string::npos);
      std::string line = run.err.substr(at, run.err.find('\n', at) - at);
      std::string tail = pathOf(k).substr(4);  // the walk's text climbs: top/d0/../d1/...
      EXPECT_TRUE(endsWith(line, "/" + tail)) << line;
      EXPECT_TRUE(endsWith(run.err, message)) << run.err.substr(at);
      size_t reports = 0;
      for (size_t p = run.err.find(label); p != std::string::npos; p = run.err.find(label, p + 1))
        reports++;
      EXPECT_EQ(reports, size_t(k + 1));
      Tree tree = listTree(box.work());
      Tree expected = {{"top/", ""}, {"top/d29/", ""}, {"top/d29/f7", "older"}};
      for (int i = 0; i < k; i++) {
        expected[pathOf(i)] = content(i);
        expected["top/d" + std::to_string(i / 8) + "/"] = "";
      }
      expected["top/d" + std::to_string(k / 8) + "/"] = "";
      EXPECT_EQ(tree, expected);
    }
  }
}

TEST(ParallelTest, ArchivesWhoseOrderMattersGiveOneThreadResults) {
  const struct {
    const char* what;
    std::vector<FixtureEntry> entries;
    Tree expected;  // what one thread leaves
    bool fails;
  } cases[] = {
      {"two items at one path: the last wins",
       {dirEntry("d"), fileEntry("f", "first"), fileEntry("g", "g"), fileEntry("f", "second")},
       {{"d/", ""}, {"d/f", "second"}, {"d/g", "g"}},
       false},
      {"a file where a directory is made later",
       {fileEntry("x", "file"), fileEntry("y", "y"), dirEntry("x")},
       {{"x", "file"}, {"y", "y"}},
       false},
      {"a file where a directory was made",
       {dirEntry("x"), fileEntry("../y", "y"), fileEntry("../x", "file")},
       {{"x/", ""}, {"y", "y"}},
       true},
      {"a file below a file",
       {fileEntry("a", "A"), fileEntry("b", "B"), fileEntry("a/c", "C")},
       {{"a", "A"}, {"b", "B"}},
       true},
      {"a file in a directory that only a later entry makes",
       {dirEntry("d"), fileEntry("k", "K"), fileEntry("../e/f", "F"), dirEntry("../e")},
       {{"d/", ""}, {"d/k", "K"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    a.entries = c.entries;
    Sandbox box;
    ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
    EXPECT_EQ(run.status, c.fails ? 255 : 0) << run.err;
    EXPECT_EQ(listTree(box.work()), c.expected);
  }
}

TEST(ParallelTest, OneDirectoryReachedThroughALinkOnDisk) {
  // "alias" is a link to "real" made before the run: both directory items
  // name one directory, and their files replace one another in index order.
  FixtureArchive a;
  a.entries = {dirEntry("real"),     fileEntry("f", "through real"),     fileEntry("g", "g"),
               dirEntry("../alias"), fileEntry("f", "through the link"), fileEntry("h", "h")};
  Sandbox box;
  mkdir((box.work() + "/real").c_str(), 0755);
  ASSERT_EQ(symlink("real", (box.work() + "/alias").c_str()), 0);
  ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listTree(box.work()), (Tree{{"alias", "<link>"},
                                        {"real/", ""},
                                        {"real/f", "through the link"},
                                        {"real/g", "g"},
                                        {"real/h", "h"}}));
}

TEST(ParallelTest, ARefusedDirectoryStopsAfterTheFilesBeforeIt) {
  FixtureArchive a = manyFiles();
  a.entries.insert(a.entries.begin() + 40, dirEntry("../../../.."));
  Sandbox box;
  ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.err.find("Refused to write outside the working directory: "), std::string::npos);
  Tree tree = listTree(box.work());
  for (const auto& [path, data] : tree) EXPECT_EQ(path.compare(0, 4, "top/"), 0) << path;
}

TEST(ParallelTest, KilledMidRunLeavesOnlyWholeFiles) {
  // Large items, so that the run is still writing when the signal comes;
  // one replaces a file that exists already.
  FixtureArchive a;
  a.entries = {dirEntry("d")};
  std::vector<std::string> data;
  for (int i = 0; i < 24; i++) {
    std::string s(3 << 20, '\0');
    for (size_t j = 0; j < s.size(); j++) s[j] = char((j * (i + 3)) >> 9);
    data.push_back(s);
    a.entries.push_back(fileEntry("f" + std::to_string(i), s));
  }
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  mkdir((box.work() + "/d").c_str(), 0755);
  writeFile(box.work() + "/d/f20", "older");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(box.work().c_str()) != 0) _exit(120);
      freopen("/dev/null", "w", stderr);
      setenv("PAKEXTRACT_THREADS", "4", 1);
      execl(PAKEXTRACT_PATH, "pakextract", archive.c_str(), (char*)nullptr);
      _exit(121);
    }
    // Wait (bounded) for the first file, then interrupt.
    for (int i = 0; i < 20000 && !pathExists(box.work() + "/d/f0"); i++) usleep(100);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "finished before the signal";
    } else {
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    for (const auto& [path, bytes] : listTree(box.work())) {
      if (path == "d/") continue;
      ASSERT_EQ(path.compare(0, 3, "d/f"), 0) << "a temporary file is left: " << path;
      int i = std::stoi(path.substr(3));
      if (i == 20 && bytes == "older") continue;
      EXPECT_TRUE(bytes == data[size_t(i)]) << path << " is not whole";
    }
  }
}

}  // namespace

namespace {

TEST(ParallelTest, UnderAnAddressSpaceLimitFewerThreadsStart) {
  FixtureArchive a = manyFiles();
  Sandbox one;
  std::string archive = one.writeArchive(buildArchive(a));
  setenv("PAKEXTRACT_THREADS", "1", 1);
  ToolRun expected = runExtractor(archive, one.work());
  ASSERT_EQ(expected.status, 0) << expected.err;
  for (long long mib : {48, 96, 256}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    Sandbox box;
    RunLimits limits;
    limits.address_space = mib << 20;
    setenv("PAKEXTRACT_THREADS", "64", 1);
    ToolRun run = runExtractor(archive, box.work(), limits);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_EQ(listTree(box.work()), listTree(one.work()));
  }
  unsetenv("PAKEXTRACT_THREADS");
}

}  // namespace

namespace {

// An item large enough to be inflated in chunks on several threads: noise
// (stored blocks) and text (dynamic blocks), over 4 MiB stored.
std::string largeData() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < (9 << 19); i++) {
    x = x * 1103515245 + 12345;
    s.push_back(char(x >> 24));
  }
  for (int i = 0; s.size() < (size_t(8) << 20); i++)
    s += "line " + std::to_string(i * 7919 % 100003) + " of the text, " + content(i % 50);
  return s;
}

ToolRun extractOn(const std::string& archive, const std::string& cwd, const char* threads) {
  setenv("PAKEXTRACT_THREADS", threads, 1);
  ToolRun run = runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, cwd);
  unsetenv("PAKEXTRACT_THREADS");
  return run;
}

}  // namespace

// One large item, sound, damaged, cut or with junk after it, between small
// ones: on 4 and 16 threads (its chunks inflated side by side) the report,
// the status and the tree are those of one thread.
TEST(ParallelTest, OneLargeItemInChunksGivesOneThreadResults) {
  const std::string data = largeData();
  const std::string stream = rawDeflate(data, 6);
  ASSERT_GE(stream.size(), size_t(4) << 20);
  const struct {
    const char* what;
    std::string stored;
    uint32_t extracted_size;
  } cases[] = {
      {"sound", stream, uint32_t(data.size())},
      {"a byte changed in the noise",
       stream.substr(0, 1 << 20) + "\x5a" + stream.substr((1 << 20) + 1), uint32_t(data.size())},
      {"a byte changed in the text",
       stream.substr(0, stream.size() - 30000) + "\x11" + stream.substr(stream.size() - 29999),
       uint32_t(data.size())},
      {"cut in the middle", stream.substr(0, stream.size() / 2), uint32_t(data.size())},
      {"one byte short of room", stream, uint32_t(data.size() - 1)},
      {"room to spare", stream, uint32_t(data.size() + 5000)},
      {"junk after the stream", stream + stream.substr(0, 100000), uint32_t(data.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    a.entries.push_back(fileEntry("before", "small"));
    FixtureEntry big = fileEntry("big", data);
    big.stored = c.stored;
    big.extracted_size = c.extracted_size;
    a.entries.push_back(big);
    a.entries.push_back(fileEntry("after", "small too"));
    Sandbox box;
    const std::string archive = box.writeArchive(buildArchive(a));
    ToolRun one = extractOn(archive, box.work(), "1");
    Tree want = listTree(box.work());
    if (std::string(c.what) == "sound") {
      EXPECT_TRUE(want["big"] == data);
    }
    for (const char* threads : {"4", "16"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      Sandbox again;
      ToolRun many = extractOn(archive, again.work(), threads);
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.err, one.err);
      EXPECT_TRUE(listTree(again.work()) == want);
    }
  }
}
