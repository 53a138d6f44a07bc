// SPDX-License-Identifier: MIT
// deep_tree_test: a tree far deeper than PATH_MAX extracts whole with pakextract and pak extract,
// and a single name longer than the file system allows fails to open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

constexpr int kLevels = 100;
constexpr size_t kNameLength = 200;

std::string levelName(int i) {
  std::string digits = std::to_string(i);
  return std::string(kNameLength - digits.size(), char('a' + i % 26)) + digits;
}

std::string bottomData() {
  std::string s;
  for (int i = 0; i < 5000; i++) s += char('A' + (i * 31) % 26);
  return s;
}

// 100 directories, each in the one before, a file at the bottom, then a
// directory that climbs back to the first level and a file in it: its path
// text holds 99 "../" after the 20 KB of names.
std::string deepArchive() {
  FixtureArchive a;
  for (int i = 0; i < kLevels; i++) a.entries.push_back(dirEntry(levelName(i)));
  a.entries.push_back(fileEntry("bottom", bottomData()));
  a.entries.push_back(dirEntry("side"));
  a.entries.push_back(fileEntry("last", "L"));
  return buildArchive(a);
}

std::set<std::string> namesIn(int fd);

// Removes everything below dir by descriptors alone, two open at a time, so
// that a tree of any depth goes: down through the first directory of each
// level, the files removed on the way, and up through "..", removing the
// directory left behind.
void removeBelow(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> below;  // the levels walked down from dir
  for (;;) {
    bool down = false;
    for (const std::string& n : namesIn(fd)) {
      int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        close(fd);
        fd = sub;
        below.push_back(n);
        down = true;
        break;
      }
      unlinkat(fd, n.c_str(), 0);
    }
    if (down) continue;
    if (below.empty()) break;
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (up < 0) return;
    fd = up;
    unlinkat(fd, below.back().c_str(), AT_REMOVEDIR);
    below.pop_back();
  }
  close(fd);
}

// The sandbox removes paths whole, which fails past PATH_MAX: the deep part
// goes first.
struct DeepCleanup {
  std::string dir;
  ~DeepCleanup() { removeBelow(dir); }
};

std::set<std::string> namesIn(int fd) {
  std::set<std::string> names;
  DIR* d = fdopendir(dup(fd));
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
  closedir(d);
  return names;
}

std::string readAt(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<cannot open>";
  std::string s;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  close(fd);
  return s;
}

// Walks the tree below dir level by level, as the names are too long
// together for any call that takes a path.
void expectDeepTree(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(namesIn(fd), std::set<std::string>{levelName(0)});
  for (int i = 0; i < kLevels; i++) {
    SCOPED_TRACE("level " + std::to_string(i));
    int next = openat(fd, levelName(i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << "missing";
    fd = next;
    std::set<std::string> want;
    if (i + 1 < kLevels) want.insert(levelName(i + 1));
    if (i == 0) want.insert("side");
    if (i + 1 == kLevels) want.insert("bottom");
    EXPECT_EQ(namesIn(fd), want);
    if (i == 0) {
      int side = openat(fd, "side", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      EXPECT_EQ(namesIn(side), std::set<std::string>{"last"});
      EXPECT_EQ(readAt(side, "last"), "L");
      close(side);
    }
  }
  EXPECT_TRUE(readAt(fd, "bottom") == bottomData()) << "the file at the bottom";
  close(fd);
}

ToolRun runPakextract(const std::string& archive, const std::string& cwd, const char* threads) {
  setenv("PAKEXTRACT_THREADS", threads, 1);
  ToolRun run = runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, cwd);
  unsetenv("PAKEXTRACT_THREADS");
  return run;
}

TEST(DeepTreeTest, TwentyKilobytePathsExtractWhole) {
  const std::string archive = deepArchive();
  std::string one_err;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("pakextract on ") + threads);
    Sandbox box;
    DeepCleanup cleanup{box.work()};
    ToolRun run = runPakextract(box.writeArchive(archive), box.work(), threads);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("Failed"), std::string::npos) << run.err.substr(run.err.size() - 200);
    expectDeepTree(box.work());
    if (one_err.empty())
      one_err = run.err;
    else
      EXPECT_TRUE(run.err == one_err) << "one thread against four";
  }
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("pak extract -j ") + threads);
    Sandbox box;
    DeepCleanup cleanup{box.work()};
    ToolRun run = runProgram(
        PAK_PATH, {"pak", "extract", "-j", threads, "-C", box.work(), box.writeArchive(archive)},
        box.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expectDeepTree(box.work());
  }
}

// One directory per level, levels deep, a file at the bottom.
constexpr int kManyLevels = 10000;
std::string chainName(int i) { return std::string(1, char('a' + i % 26)); }

std::string chainArchive(int levels, const std::string& bottom) {
  FixtureArchive a;
  for (int i = 0; i < levels; i++) a.entries.push_back(dirEntry(chainName(i)));
  a.entries.push_back(fileEntry("bottom", bottom));
  return buildArchive(a);
}

// The chain below dir, level by level: each level holds the next one alone,
// the last the file.
void expectChain(const std::string& dir, int levels, const std::string& bottom) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i <= levels; i++) {
    std::set<std::string> want{i < levels ? chainName(i) : "bottom"};
    if (namesIn(fd) != want) {
      close(fd);
      FAIL() << "level " << i << " does not hold " << *want.begin() << " alone";
    }
    if (i == levels) break;
    int next = openat(fd, chainName(i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
  }
  EXPECT_EQ(readAt(fd, "bottom"), bottom);
  close(fd);
}

// Each entry costs the cursor a bounded number of lookups whatever the depth
// (beneath_test counts them); a walk down again from a fixed depth for every
// entry would take many minutes here. The runs go into one folder, each
// with a bottom file of its own (removing such a tree takes long): the
// first makes the levels, the others walk them all.
TEST(DeepTreeTest, TenThousandLevelsExtractWhole) {
  Sandbox box;
  DeepCleanup cleanup{box.work()};
  std::string one_err;
  int run_number = 0;
  for (const char* threads : {"1", "15"}) {
    SCOPED_TRACE(std::string("pakextract on ") + threads);
    const std::string bottom = "bottom " + std::to_string(run_number++);
    ToolRun run = runPakextract(box.writeArchive(chainArchive(kManyLevels, bottom)), box.work(),
                                threads);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("Failed"), std::string::npos);
    expectChain(box.work(), kManyLevels, bottom);
    if (one_err.empty())
      one_err = run.err;
    else
      EXPECT_TRUE(run.err == one_err) << "one thread against fifteen";
  }
  for (const char* threads : {"1", "15"}) {
    SCOPED_TRACE(std::string("pak extract -j ") + threads);
    const std::string bottom = "bottom " + std::to_string(run_number++);
    ToolRun run = runProgram(PAK_PATH,
                             {"pak", "extract", "-j", threads, "-C", box.work(),
                              box.writeArchive(chainArchive(kManyLevels, bottom))},
                             box.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expectChain(box.work(), kManyLevels, bottom);
  }
}

// The descriptors kept for the levels fit the process's limit, shared among
// the threads: a deep tree with directories beside its levels and files at
// several of them comes out whole with 16 descriptors or 32, on one thread
// and on fifteen.
TEST(DeepTreeTest, DeepTreesExtractWithinFewDescriptors) {
  POSIX_ONLY("resource limits on a program");
  FixtureArchive a;
  std::map<std::string, std::string> expected;
  std::string path;
  for (int i = 0; i < 150; i++) {
    a.entries.push_back(dirEntry("l" + std::to_string(i)));
    path += "l" + std::to_string(i) + "/";
    expected[path] = "";
  }
  // Files at the bottom and, through names of several levels, beside levels
  // far above it; then a directory that climbs back to the first level.
  a.entries.push_back(fileEntry("bottom", "b"));
  expected[path + "bottom"] = "b";
  a.entries.push_back(fileEntry("../../../up3", "u"));
  expected[path.substr(0, path.size() - std::string("l147/l148/l149/").size()) + "up3"] = "u";
  a.entries.push_back(dirEntry("side"));
  expected["l0/side/"] = "";
  a.entries.push_back(fileEntry("one", "1"));
  expected["l0/side/one"] = "1";
  a.entries.push_back(fileEntry("two", "2"));
  expected["l0/side/two"] = "2";
  const std::string archive = buildArchive(a);
  for (long long limit : {16, 32}) {
    RunLimits limits;
    limits.open_files = limit;
    for (const char* threads : {"1", "15"}) {
      SCOPED_TRACE(std::to_string(limit) + " descriptors, " + threads + " threads");
      {
        Sandbox box;
        setenv("PAKEXTRACT_THREADS", threads, 1);
        ToolRun run = runProgram(PAKEXTRACT_PATH, {"pakextract", box.writeArchive(archive)},
                                 box.work(), limits);
        unsetenv("PAKEXTRACT_THREADS");
        EXPECT_EQ(run.status, 0) << run.err.substr(run.err.size() < 300 ? 0 : run.err.size() - 300);
        EXPECT_EQ(run.err.find("Failed"), std::string::npos);
        EXPECT_TRUE(listTree(box.work()) == expected) << "pakextract";
      }
      Sandbox box;
      ToolRun run = runProgram(
          PAK_PATH, {"pak", "extract", "-j", threads, "-C", box.work(), box.writeArchive(archive)},
          box.root(), limits);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(listTree(box.work()) == expected) << "pak extract";
    }
  }
}

TEST(DeepTreeTest, NamesLongerThanTheFileSystemAllowsFailToOpen) {
  const struct {
    size_t length;
    bool fits;
  } cases[] = {{255, true}, {256, false}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes");
    FixtureArchive a;
    a.entries = {fileEntry(std::string(c.length, 'n'), "x"), fileEntry("after", "a")};
    const std::string archive = buildArchive(a);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      Sandbox box;
      ToolRun run = runPakextract(box.writeArchive(archive), box.work(), threads);
      if (c.fits) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(listTree(box.work()), (std::map<std::string, std::string>{
                                            {std::string(c.length, 'n'), "x"}, {"after", "a"}}));
      } else {
        EXPECT_EQ(run.status, 255);
        const std::string tail = "Failed to open file.\n";
        ASSERT_GE(run.err.size(), tail.size());
        EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
        EXPECT_NE(run.err.find("ITEM FILENAME        : " + std::string(c.length, 'n') + "\n"),
                  std::string::npos);
        EXPECT_TRUE(listTree(box.work()).empty());
      }
    }
    // pak names the file and goes on.
    Sandbox box;
    ToolRun run = runProgram(
        PAK_PATH, {"pak", "extract", "-C", box.work(), box.writeArchive(archive)}, box.root());
    EXPECT_EQ(run.status, c.fits ? 0 : 1) << run.err;
    EXPECT_EQ(listTree(box.work()).count("after"), 1u);
    EXPECT_EQ(listTree(box.work()).size(), c.fits ? 2u : 1u);
  }
}

}  // namespace
