// SPDX-License-Identifier: MIT
// plan_test: the plan names, from the placed entries alone, the directories
// and files extraction makes, the file entries that can never be written,
// where extraction stops, and whether the order of effects matters.
#include "plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <memory>

#include "pak_builder.h"

namespace {

using Files = std::vector<std::pair<std::string, std::vector<size_t>>>;
using Blocked = std::vector<std::pair<size_t, int>>;

// The plan reads its entries' records in the index, which it holds with it.
struct Planned {
  int result = 0;
  std::unique_ptr<std::string> index;
  PakPlan plan;
};

Planned planOf(const std::vector<FixtureEntry>& entries, size_t budget = 0) {
  FixtureArchive a;
  a.entries = entries;
  Planned p;
  p.index.reset(new std::string(buildIndex(a)));
  p.result = planIndex_pak(reinterpret_cast<const uint8_t*>(p.index->data()),
                           uint32_t(p.index->size()), budget, &p.plan);
  return p;
}

std::vector<std::string> directoryPaths(const PakPlan& plan) {
  std::vector<std::string> out;
  for (size_t d : plan.directories) out.emplace_back(plan.entries[d].path());
  return out;
}

Files filesOf(const PakPlan& plan) {
  Files out;
  for (const PakPlanFile& f : plan.files)
    out.emplace_back(std::string(plan.entries[f.entries.back()].path()),
                     std::vector<size_t>(f.entries.begin(), f.entries.end()));
  return out;
}

Blocked blockedOf(const PakPlan& plan) {
  Blocked out;
  for (const PakPlanBlocked& b : plan.blocked) out.emplace_back(b.entry, b.error);
  return out;
}

// The lookups agree with the lists they index, and each entry's file is the
// one that lists it.
void expectMapsAgree(PakPlan* plan) {
  size_t listed = 0;
  for (size_t i = 0; i < plan->files.size(); i++) {
    const PakPlanFile f = plan->files[i];
    ASSERT_FALSE(f.entries.empty());
    const std::string path(plan->entries[f.entries.back()].path());
    EXPECT_EQ(findFile_pak(plan, path), i) << path;
    for (size_t e : f.entries) {
      EXPECT_FALSE(plan->entries[e].directory);
      EXPECT_EQ(plan->entries[e].path(), path);
      EXPECT_EQ(plan->file_of[e], i);
      listed++;
    }
  }
  size_t numbered = 0;
  for (uint32_t f : plan->file_of) numbered += f != kPakNoEntry;
  EXPECT_EQ(numbered, listed);
  for (size_t i = 0; i < plan->directories.size(); i++) {
    const std::string path(plan->entries[plan->directories[i]].path());
    EXPECT_EQ(findDirectory_pak(plan, path), i) << path;
    EXPECT_EQ(findFile_pak(plan, path), SIZE_MAX) << path;
  }
  EXPECT_EQ(findFile_pak(plan, "no/such/path"), SIZE_MAX);
  EXPECT_EQ(findDirectory_pak(plan, "no/such/path"), SIZE_MAX);
}

struct PlanCase {
  const char* what;
  std::vector<FixtureEntry> entries;
  bool order_matters;
  std::vector<std::string> directories;
  Files files;
  Blocked blocked;
  bool stopped;
  size_t placed;  // entries the plan holds
};

TEST(PlanTest, ThePlanFollowsFromTheEntries) {
  const PlanCase cases[] = {
      {"a plain tree, with a climb after a file",
       {dirEntry("a"), dirEntry("b"), fileEntry("x", "X"), dirEntry("c"), fileEntry("y", "Y"),
        fileEntry("z", "Z")},
       false,
       {"a", "a/b", "a/c"},
       {{"a/b/x", {2}}, {"a/c/y", {4}}, {"a/c/z", {5}}},
       {},
       false,
       6},
      {"a directory made twice is made once",
       {dirEntry("a"), dirEntry(".."), dirEntry("a"), fileEntry("x", "X")},
       false,
       {"a"},
       {{"a/x", {3}}},
       {},
       false,
       4},
      {"a file in a directory nobody makes does not depend on order",
       {fileEntry("q/x", "X"), fileEntry("y", "Y")},
       false,
       {},
       {{"q/x", {0}}, {"y", {1}}},
       {},
       false,
       2},
      {"two files at one path: listed by their last entry",
       {fileEntry("f", "1"), fileEntry("g", "G"), fileEntry("f", "2"), fileEntry("h", "H")},
       true,
       {},
       {{"g", {1}}, {"f", {0, 2}}, {"h", {3}}},
       {},
       false,
       4},
      {"a file, then a directory at its path",
       {fileEntry("x", "X"), dirEntry("x"), fileEntry("y", "Y")},
       true,
       {},
       {{"x", {0}}},
       {{2, ENOTDIR}},
       false,
       3},
      {"a directory, then a file at its path",
       {dirEntry("x"), fileEntry("../y", "Y"), fileEntry("../x", "X")},
       true,
       {"x"},
       {{"y", {1}}},
       {{2, EISDIR}},
       false,
       3},
      {"a file below a file",
       {fileEntry("a", "A"), fileEntry("b", "B"), fileEntry("a/c", "C")},
       true,
       {},
       {{"a", {0}}, {"b", {1}}},
       {{2, ENOTDIR}},
       false,
       3},
      {"a directory below a file is not made",
       {fileEntry("a", "A"), dirEntry("a/b"), fileEntry("y", "Y")},
       true,
       {},
       {{"a", {0}}},
       {{2, ENOTDIR}},
       false,
       3},
      {"a file whose directory only a later entry makes",
       // a/b/x lands in a/b; the next directory does not climb (depth 1)
       // and so makes a/b after it.
       {dirEntry("a"), fileEntry("b/x", "X"), dirEntry("b"), fileEntry("y", "Y")},
       true,
       {"a", "a/b"},
       {{"a/b/y", {3}}},
       {{1, ENOENT}},
       false,
       4},
      {"a directory refused at \"..\" stops the plan",
       {fileEntry("x", "X"), dirEntry(".."), fileEntry("never", "N")},
       false,
       {},
       {{"x", {0}}},
       {},
       true,
       2},
      {"a file named with a trailing / stops the plan",
       {dirEntry("d"), fileEntry("k", "K"), fileEntry("x/", "X"), fileEntry("never", "N")},
       false,
       {"d"},
       {{"d/k", {1}}},
       {},
       true,
       3},
      {"a file climbing out stops the plan",
       {dirEntry("d"), fileEntry("../../x", "X"), dirEntry("never")},
       false,
       {"d"},
       {},
       {},
       true,
       2},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Planned p = planOf(c.entries);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.plan.entries.size(), c.placed);
    EXPECT_EQ(p.plan.order_matters, c.order_matters);
    EXPECT_EQ(directoryPaths(p.plan), c.directories);
    EXPECT_EQ(filesOf(p.plan), c.files);
    EXPECT_EQ(blockedOf(p.plan), c.blocked);
    EXPECT_EQ(p.plan.stopped, c.stopped);
    if (c.stopped && !p.plan.entries.empty()) {
      EXPECT_TRUE(stopsExtraction_pak(p.plan.entries.back()));
    }
    expectMapsAgree(&p.plan);
  }
}

// A directory entry whose own parent the archive makes only later fails
// (ENOENT) in a run in index order, and a later entry at the same path then
// makes it. The plan must not count the first entry as the one that makes
// it: a file between the two cannot be written in index order.
TEST(PlanTest, ADirectoryWhoseParentComesLaterIsNotMadeByItsFirstEntry) {
  // a/b (fails), a/b/x, a (climbs back from a/b), a/b again, a/b/y.
  Planned p = planOf({dirEntry("a/b"), fileEntry("x", "X"), dirEntry(".."), dirEntry("b"),
                      fileEntry("y", "Y")});
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.plan.entries.size(), 5u);
  EXPECT_EQ(p.plan.entries[3].path(), "a/b");
  EXPECT_TRUE(p.plan.order_matters);
  EXPECT_EQ(directoryPaths(p.plan), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(blockedOf(p.plan), (Blocked{{1, ENOENT}}));
}

// With Windows' rules, paths that differ only in case (as Windows compares
// names) are one path, so the later entry wins there as at any repeated
// path, and an entry a level of whose path Windows cannot hold is set apart
// and makes nothing.
TEST(PlanTest, WindowsRulesMakePathsThatDifferInCaseOnePath) {
  struct Case {
    const char* what;
    std::vector<FixtureEntry> entries;
    bool order_matters;
    std::vector<std::string> directories;
    Files files;  // by the path of the entry that wins
    Blocked blocked;
    std::vector<size_t> refused;
  };
  const std::string a_umlaut = "\xC3\x84", a_umlaut_small = "\xC3\xA4";
  const Case cases[] = {
      {"two files that differ in case: the later wins",
       {fileEntry("Read.ME", "1"), fileEntry("x", "X"), fileEntry("READ.me", "2")},
       true,
       {},
       {{"x", {1}}, {"READ.me", {0, 2}}},
       {},
       {}},
      {"the same letter in UTF-8, in Windows-1252 (0xE4) and in the other case",
       {fileEntry(a_umlaut, "1"), fileEntry("\xE4", "2"), fileEntry(a_umlaut_small, "3")},
       true,
       {},
       {{a_umlaut_small, {0, 1, 2}}},
       {},
       {}},
      {"Latin, Greek and Cyrillic letters in two cases",
       {fileEntry("\xC5\x81", "1"), fileEntry("\xC5\x82", "2"), fileEntry("\xCE\xA3", "3"),
        fileEntry("\xCF\x83", "4"), fileEntry("\xD0\x96", "5"), fileEntry("\xD0\xB6", "6")},
       true,
       {},
       {{"\xC5\x82", {0, 1}}, {"\xCF\x83", {2, 3}}, {"\xD0\xB6", {4, 5}}},
       {},
       {}},
      {"a file at a directory's path in another case",
       // "Data/" then "../data" lands at data.
       {dirEntry("Data"), fileEntry("../data", "X")},
       true,
       {"Data"},
       {},
       {{1, EISDIR}},
       {}},
      {"a directory named again in another case holds the files of both",
       // After a file at depth 1 the next directory does not climb.
       {dirEntry("Gfx"), fileEntry("a", "A"), dirEntry("../GFX"), fileEntry("b", "B")},
       false,
       {"Gfx"},
       {{"Gfx/a", {1}}, {"GFX/b", {3}}},
       {},
       {}},
      {"what Windows keeps apart: sharp s and SS, micro and mu, dotless i and I, beyond the plane",
       {fileEntry("\xC3\x9F", "1"), fileEntry("SS", "2"), fileEntry("\xC2\xB5", "3"),
        fileEntry("\xCE\x9C", "4"), fileEntry("\xC4\xB1", "5"), fileEntry("I", "6"),
        fileEntry("\xF0\x90\x90\xA8", "7"), fileEntry("\xF0\x90\x90\x80", "8")},
       false,
       {},
       {{"\xC3\x9F", {0}},
        {"SS", {1}},
        {"\xC2\xB5", {2}},
        {"\xCE\x9C", {3}},
        {"\xC4\xB1", {4}},
        {"I", {5}},
        {"\xF0\x90\x90\xA8", {6}},
        {"\xF0\x90\x90\x80", {7}}},
       {},
       {}},
      {"refused names make nothing, and nothing below them is made",
       {dirEntry("ok"), fileEntry("aux.txt", "A"), dirEntry("CON"), fileEntry("x", "X"),
        fileEntry("../y", "Y"), fileEntry("../Aux.TXT", "B")},
       false,
       {"ok"},
       {{"ok/y", {4}}},
       {},
       {1, 2, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    a.entries = c.entries;
    std::string index = buildIndex(a);
    PakPlan plan;
    ASSERT_EQ(planIndex_pak(reinterpret_cast<const uint8_t*>(index.data()), uint32_t(index.size()),
                            0, &plan, true),
              0);
    EXPECT_EQ(plan.order_matters, c.order_matters);
    EXPECT_EQ(directoryPaths(plan), c.directories);
    EXPECT_EQ(filesOf(plan), c.files);
    EXPECT_EQ(blockedOf(plan), c.blocked);
    EXPECT_EQ(plan.names_refused, c.refused);
    // The lookups are keyed by the path of the entry that stands for it.
    for (size_t i = 0; i < plan.files.size(); i++)
      EXPECT_EQ(findFile_pak(&plan, plan.entries[plan.files[i].entries.back()].path()), i);
    for (size_t i = 0; i < plan.directories.size(); i++)
      EXPECT_EQ(findDirectory_pak(&plan, plan.entries[plan.directories[i]].path()), i);
    // Without the rules every path stands apart and nothing is refused.
    PakPlan posix;
    ASSERT_EQ(planIndex_pak(reinterpret_cast<const uint8_t*>(index.data()), uint32_t(index.size()),
                            0, &posix, false),
              0);
    EXPECT_TRUE(posix.names_refused.empty());
    expectMapsAgree(&posix);
  }
}

TEST(PlanTest, ABudgetTooSmallGivesNoPlan) {
  std::vector<FixtureEntry> entries;
  for (int i = 0; i < 40; i++) entries.push_back(fileEntry("file" + std::to_string(i), "x"));
  for (size_t budget : {size_t(1), size_t(1000)}) {
    SCOPED_TRACE(budget);
    Planned p = planOf(entries, budget);
    EXPECT_EQ(p.result, -1);
    EXPECT_TRUE(p.plan.entries.empty());
    EXPECT_TRUE(p.plan.files.empty());
    EXPECT_FALSE(p.plan.stopped);
  }
  Planned roomy = planOf(entries, size_t(1) << 20);
  EXPECT_EQ(roomy.result, 0);
  EXPECT_EQ(roomy.plan.files.size(), 40u);
}

}  // namespace
