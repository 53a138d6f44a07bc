// deep_tree_test: a tree far deeper than PATH_MAX extracts whole with pakextract and pak extract,
// and a single name longer than the file system allows fails to open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

// Removes everything in the directory open at fd, by descriptors alone.
void emptyAt(int fd) {
  DIR* d = fdopendir(dup(fd));
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      emptyAt(sub);
      close(sub);
      unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(fd, n.c_str(), 0);
    }
  }
}

// The sandbox removes paths whole, which fails past PATH_MAX: the deep part
// goes first.
struct DeepCleanup {
  std::string dir;
  ~DeepCleanup() {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    emptyAt(fd);
    close(fd);
  }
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
