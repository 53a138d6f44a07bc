// SPDX-License-Identifier: MIT
// deep_levels_test: a tree 300 levels deep, its paths longer than Windows'
// MAX_PATH, lands whole through pakextract and pak extract, on one thread and
// on four, on every system.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

constexpr int kLevels = 300;

std::string levelName(int i) { return "level" + std::to_string(i); }

}  // namespace

TEST(DeepLevelsTest, ThreeHundredLevelsLandWhole) {
  // Directories in a row nest; the one file comes at the bottom.
  FixtureArchive a;
  std::map<std::string, std::string> expected;
  std::string path;
  for (int i = 0; i < kLevels; i++) {
    a.entries.push_back(dirEntry(levelName(i)));
    path += levelName(i) + "/";
    expected[path] = "";
  }
  a.entries.push_back(fileEntry("bottom", "the bottom of the tree"));
  expected[path + "bottom"] = "the bottom of the tree";
  ASSERT_GT(path.size(), 2000u);
  const std::string archive = buildArchive(a);

  Sandbox box;
  const std::string file = box.writeArchive(archive);
  // runExtractor runs it on one thread and on four and compares the two.
  ToolRun run = runExtractor(file, box.work());
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
  EXPECT_EQ(run.err.find("Failed"), std::string::npos);
  EXPECT_TRUE(listTree(box.work()) == expected) << "pakextract";

  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("pak extract -j ") + threads);
    Sandbox out;
    ToolRun p =
        runProgram(PAK_PATH, {"pak", "extract", "-j", threads, "-C", out.work(), file}, out.root());
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(listTree(out.work()) == expected);
  }
}
