// SPDX-License-Identifier: MIT
// walk_test: the order of the index entries alone decides where every
// directory and file lands, and no path leaves the working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

struct TreeCase {
  const char* what;
  std::vector<FixtureEntry> entries;
  Tree expected;  // the working directory afterwards
};

TEST(WalkTest, EntryOrderBuildsTheTree) {
  const TreeCase cases[] = {
      {"the classic layout: nesting, then climbs after files",
       {dirEntry("data"), dirEntry("maps"), fileEntry("a.bin", "A"), fileEntry("b.bin", "B"),
        dirEntry("sound"), dirEntry("fx"), fileEntry("c.wav", "C"), dirEntry("gui")},
       {{"data/", ""},
        {"data/maps/", ""},
        {"data/maps/a.bin", "A"},
        {"data/maps/b.bin", "B"},
        {"data/sound/", ""},
        {"data/sound/fx/", ""},
        {"data/sound/fx/c.wav", "C"},
        {"data/gui/", ""}}},
      {"one directory", {dirEntry("x")}, {{"x/", ""}}},
      {"two directories in a row nest", {dirEntry("x"), dirEntry("y")}, {{"x/", ""}, {"x/y/", ""}}},
      {"no climb after a file at depth 1",
       {dirEntry("x"), fileEntry("f", "F"), dirEntry("y")},
       {{"x/", ""}, {"x/f", "F"}, {"x/y/", ""}}},
      {"two climbs after a file at depth 3, depth 2 afterwards",
       {dirEntry("a"), dirEntry("b"), dirEntry("c"), fileEntry("f", "1"), dirEntry("d"),
        fileEntry("g", "2"), dirEntry("e")},
       {{"a/", ""},
        {"a/b/", ""},
        {"a/b/c/", ""},
        {"a/b/c/f", "1"},
        {"a/d/", ""},
        {"a/d/g", "2"},
        {"a/e/", ""}}},
      {"files before any directory land at the top",
       {fileEntry("top", "T"), dirEntry("x"), fileEntry("in", "I")},
       {{"top", "T"}, {"x/", ""}, {"x/in", "I"}}},
      {"a name with a slash creates its last level when the parent exists",
       {dirEntry("p"), dirEntry("q"), dirEntry("../r/s")},
       {{"p/", ""}, {"p/q/", ""}}},  // p/r does not exist: s is passed over
      {"a name with a slash inside an existing tree",
       {dirEntry("p"), dirEntry("q"), dirEntry("../q/s"), fileEntry("f", "F")},
       {{"p/", ""}, {"p/q/", ""}, {"p/q/s/", ""}, {"p/q/s/f", "F"}}},
      {"dot levels create nothing",
       {dirEntry("."), fileEntry("f", "F"), dirEntry("./x/.")},
       {{"f", "F"}, {"x/", ""}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    FixtureArchive a;
    a.entries = c.entries;
    ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listTree(box.work()), c.expected);
  }
}

TEST(WalkTest, ReportShowsThePrefixAsTheWalkBuiltIt) {
  Sandbox box;
  FixtureArchive a;
  a.entries = {dirEntry("data"),  dirEntry("maps"), fileEntry("a.bin", "A"),
               dirEntry("sound"), dirEntry("fx"),   fileEntry("c.wav", "C")};
  ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("ITEM FILENAME        : data/maps/a.bin\n"), std::string::npos);
  EXPECT_NE(run.err.find("ITEM FILENAME        : data/maps/../sound/fx/c.wav\n"),
            std::string::npos);
}

TEST(WalkTest, ExistingDirectoriesArePassedOver) {
  Sandbox box;
  mkdir((box.work() + "/x").c_str(), 0755);
  mkdir((box.work() + "/x/y").c_str(), 0755);
  writeFile(box.work() + "/x/y/old", "kept");
  FixtureArchive a;
  a.entries = {dirEntry("x"), dirEntry("y"), fileEntry("new", "N")};
  ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(listTree(box.work()),
            (Tree{{"x/", ""}, {"x/y/", ""}, {"x/y/old", "kept"}, {"x/y/new", "N"}}));
}

TEST(WalkTest, IndexEndingInAPartialEntryKeepsTheEarlierItems) {
  uint32_t record[13] = {};
  std::string unterminated = entryBytes(record, "name").substr(0, 52 + 4);  // no NUL
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"fewer than 53 bytes left", std::string(30, '\x07')},
      {"exactly 52 bytes left", std::string(52, '\x07')},
      {"a name with no NUL", unterminated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    FixtureArchive a;
    a.entries = {dirEntry("x"), fileEntry("f", "F")};
    a.index_tail = c.tail;
    ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(listTree(box.work()), (Tree{{"x/", ""}, {"x/f", "F"}}));
    // The last report counts the partial entry as index left over.
    char plen_line[40];
    snprintf(plen_line, sizeof plen_line, "PLEN                 : 0x%08zx\n", c.tail.size());
    EXPECT_EQ(run.err.substr(run.err.size() - strlen(plen_line)), plen_line);
  }
}

struct RefusalCase {
  const char* what;
  std::vector<FixtureEntry> entries;
  std::string refused;  // the path named in the message, as printed
  Tree left;            // what the working directory holds afterwards
};

TEST(WalkTest, PathsOutsideTheWorkingDirectoryAreRefused) {
  const RefusalCase cases[] = {
      {"a first directory named ..", {dirEntry("..")}, "../", {}},
      {"an empty first name makes the prefix begin with /", {dirEntry("")}, "/", {}},
      {"a name beginning with /", {dirEntry("/tmp")}, "/tmp/", {}},
      {"a name that climbs inside itself", {dirEntry("a/../..")}, "a/../../", {}},
      {"a climb after a file goes above the top through dot names",
       {dirEntry("."), dirEntry("."), fileEntry("f", "F"), dirEntry("x")},
       "././../x/",
       {{"f", "F"}}},
      {"a later directory that climbs out",
       {dirEntry("x"), dirEntry("../../y")},
       "x/../../y/",
       {{"x/", ""}}},
      {"control bytes are shown escaped", {dirEntry("\x1b[2J/../..")}, "\\x1b[2J/../../", {}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    FixtureArchive a;
    a.entries = c.entries;
    std::string archive = box.writeArchive(buildArchive(a));
    Tree before_root = listTree(box.root());
    ToolRun run = runExtractor(archive, box.work());
    EXPECT_EQ(run.status, 255);
    std::string message = "Refused to write outside the working directory: " + c.refused + "\n";
    ASSERT_GE(run.err.size(), message.size());
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message);
    EXPECT_EQ(listTree(box.work()), c.left);
    // Nothing appeared beside the working directory either.
    Tree after_root = listTree(box.root());
    for (auto it = after_root.begin(); it != after_root.end();)
      it = it->first.rfind("work/", 0) == 0 ? after_root.erase(it) : std::next(it);
    for (auto it = before_root.begin(); it != before_root.end();)
      it = it->first.rfind("work/", 0) == 0 ? before_root.erase(it) : std::next(it);
    EXPECT_EQ(after_root, before_root);
  }
}

TEST(WalkTest, LongClimbingPrefixStillPlacesEveryDirectory) {
  // Each round climbs back to "root" through "../../../", so the prefix text
  // passes 4,096 characters while the tree stays three levels deep.
  FixtureArchive a;
  Tree expected = {{"root/", ""}};
  a.entries.push_back(dirEntry("root"));
  const int rounds = 300;
  for (int i = 0; i < rounds; i++) {
    std::string top = "a" + std::to_string(i);
    for (const char* d : {top.c_str(), "b", "c"}) a.entries.push_back(dirEntry(d));
    a.entries.push_back(fileEntry("f", std::to_string(i)));
    expected["root/" + top + "/"] = "";
    expected["root/" + top + "/b/"] = "";
    expected["root/" + top + "/b/c/"] = "";
    expected["root/" + top + "/b/c/f"] = std::to_string(i);
  }
  Sandbox box;
  ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
  EXPECT_EQ(listTree(box.work()), expected);
  // Past the short-path limit the report names the file by its resolved path.
  EXPECT_NE(run.err.find("ITEM FILENAME        : root/a299/b/c/f\n"), std::string::npos);
  EXPECT_NE(run.err.find("ITEM FILENAME        : root/a0/b/c/f\n"), std::string::npos);
}

}  // namespace
