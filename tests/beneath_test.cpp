// SPDX-License-Identifier: MIT
// beneath_test: the directory cursor stands on the right directory after any
// move, opens a bounded number of levels per step however deep the tree is,
// and holds no more descriptors than it keeps.
#include "beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

constexpr int kDepth = 400;

// chain(i): the path of the first i levels "d/d/...".
std::string chain(int levels) {
  std::string p;
  for (int i = 0; i < levels; i++) p += i == 0 ? "d" : "/d";
  return p;
}

// Makes kDepth levels "d", each holding a directory "s" beside the next one,
// and a link "up" at the bottom that leads to level 10.
void makeChain(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; i++) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    ASSERT_EQ(mkdirat(fd, "s", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  std::string back;
  for (int i = 10; i < kDepth; i++) back += "../";
  ASSERT_EQ(symlinkat(back.c_str(), fd, "up"), 0);
  close(fd);
}

ino_t nodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t nodeAt(const std::string& dir, const std::string& path) {
  struct stat st;
  return stat((dir + "/" + path).c_str(), &st) == 0 ? st.st_ino : 0;
}

int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) n++;
  return n;
}

// One tree for every test of the suite: making and removing it takes long.
class BeneathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new Sandbox;
    makeChain(box_->work());
  }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  void SetUp() override {
    root_ = open(box_->work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override { close(root_); }
  static Sandbox* box_;
  int root_ = -1;
};
Sandbox* BeneathTest::box_ = nullptr;

// Steps as extraction makes them: into each level in turn (the parent of
// the next directory), and with a sibling between two levels.
TEST_F(BeneathTest, StepsDownOpenOneLevelEachAtAnyDepth) {
  const struct {
    const char* name;
    size_t keep;
    bool siblings;
    size_t opens_per_level;  // at most
  } cases[] = {
      {"straight down", PakDirCursor::kKept, false, 1},
      {"straight down, one level kept", 1, false, 1},
      {"with a sibling at each level", PakDirCursor::kKept, true, 3},
      {"with a sibling at each level, two kept", 2, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PakDirCursor cursor;
    startCursor_pak(&cursor, root_);
    setCursorKept_pak(&cursor, c.keep);
    const int before = openDescriptors();
    for (int i = 1; i <= kDepth; i++) {
      int fd = cursorOpen_pak(&cursor, chain(i));
      ASSERT_GE(fd, 0) << i;
      if (i % 50 == 0) ASSERT_EQ(nodeOf(fd), nodeAt(box_->work(), chain(i))) << i;
      if (c.siblings) {
        fd = cursorOpen_pak(&cursor, chain(i - 1) + (i == 1 ? "s" : "/s"));
        ASSERT_GE(fd, 0) << i;
        if (i % 50 == 0) ASSERT_EQ(nodeOf(fd), nodeAt(box_->work(), chain(i - 1) + "/s"));
      }
      if (i % 20 == 0) ASSERT_LE(openDescriptors() - before, int(c.keep)) << i;
    }
    EXPECT_LE(cursor.opens, c.opens_per_level * kDepth);
    resetCursor_pak(&cursor);
    EXPECT_EQ(openDescriptors(), before);
  }
}

// Moves of every kind land on the directory the path names: up past the
// levels kept open, back down, to a sibling, through a link and on from it.
TEST_F(BeneathTest, EveryMoveLandsOnItsDirectory) {
  for (size_t keep : {size_t(1), size_t(3), PakDirCursor::kKept}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    PakDirCursor cursor;
    startCursor_pak(&cursor, root_);
    setCursorKept_pak(&cursor, keep);
    const std::vector<std::string> moves = {
        chain(300),       chain(20),           chain(21),           chain(20) + "/s",
        chain(kDepth),    chain(kDepth) + "/up", chain(kDepth) + "/up/s", chain(150),
        "",               chain(1),            "s",                 chain(299),
    };
    for (const std::string& path : moves) {
      SCOPED_TRACE(path.size() > 40 ? path.substr(path.size() - 40) : path);
      int fd = cursorOpen_pak(&cursor, path);
      ASSERT_GE(fd, 0);
      const std::string expected =
          path.find("/up") == std::string::npos ? path : chain(10) + path.substr(path.find("/up") + 3);
      EXPECT_EQ(nodeOf(fd), path.empty() ? nodeOf(root_) : nodeAt(box_->work(), expected));
    }
  }
}

// A level that is missing fails with the system's reason, and the cursor
// goes on from there.
TEST_F(BeneathTest, AMissingLevelFailsAndTheCursorGoesOn) {
  PakDirCursor cursor;
  startCursor_pak(&cursor, root_);
  errno = 0;
  EXPECT_EQ(cursorOpen_pak(&cursor, chain(5) + "/missing/d"), -1);
  EXPECT_EQ(errno, ENOENT);
  int fd = cursorOpen_pak(&cursor, chain(6));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(nodeOf(fd), nodeAt(box_->work(), chain(6)));
}

}  // namespace
