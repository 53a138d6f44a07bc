// SPDX-License-Identifier: MIT
// create_operands_test: what pakcreate packs from several DIRECTORY
// operands, a list (-T, newline- or NUL-ended, SOURCE<TAB>ARCHIVE-PATH
// lines), excludes and a prefix. Each run that packs is held against
// pakcreate of one staging tree that holds what the operands name at the
// paths they give, with the same modes and times: the two archives must be
// the same bytes, so the entries, their attributes and the index order are
// all what a single tree gives. Runs that are refused name what is wrong and
// write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Every file 0644, every directory 0755, all at one time, so that trees
// built apart differ only where a test makes them.
void settle(const std::string& dir) {
  // Access time first, then modification time, as utimensat takes them. The value only has to be
  // the same for every tree and differ from the 0 that levels get later.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& node : listTree(dir)) {
    const std::string path = dir + "/" + node.first;
    // A name ending in '/' is a directory, the convention Tree keys follow too. The top directory
    // is not among the nodes, so it keeps the mode and time it was made with.
    chmod(path.c_str(), node.first.back() == '/' ? 0755 : 0644);
    // Stamping a node leaves its parent's modification time alone, so the walk may go in any
    // order. Files must all be made before this runs, since making one would touch its folder's
    // time again.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// Runs the program in cwd with -q ahead of args, so paths in args are relative to cwd. Input is
// ignored unless with_input is set, which lets a caller pass a list either way and choose with the
// flag.
ToolRun pakcreate(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input = std::string(), bool with_input = false) {
  std::vector<std::string> all = {"pakcreate", "-q"};
  all.insert(all.end(), args.begin(), args.end());
  if (with_input) return runWithInput(PAKCREATE_PATH, all, cwd, input, 1 << 16);
  return runProgram(PAKCREATE_PATH, all, cwd);
}

// One run and what it must give. A status of 0 means the run packs, and then expected and levels
// are checked; with any other status only message is checked, and that no archive appears. An
// empty b is not built, so args must not name it then.
struct OperandCase {
  const char* what;
  Tree a;  // built at a/
  Tree b;  // built at b/ when not empty
  std::vector<std::string> args;  // after -q; the archive is out.pak
  std::string list;               // written to list.txt when not empty
  // With this set, list.txt is not written, so args have to name the list as "-".
  bool list_on_input = false;     // the list is standard input instead
  int status = 0;
  std::string message;  // what standard error holds (refusals)
  Tree expected;        // the staging tree (packs)
  // Directories of the staging tree that the run makes only as levels above
  // what it packs (the prefix, a mapped path's folders): 0755 at time 0.
  std::vector<std::string> levels;
  // For what a Tree cannot describe, such as symbolic links. It runs after settle because chmod
  // there would follow a link and change its target.
  std::function<void(const std::string& root)> setup;  // after the trees are settled
};

// Shared by most cases: a file at the top, a nested directory and a second directory, so that a
// selection can take a whole subtree, one file of it, or nothing from a branch.
const Tree kGame = {{"x", "x bytes"},
                    {"sub/", ""},
                    {"sub/y", "y bytes"},
                    {"sub/deep/", ""},
                    {"sub/deep/z", "z bytes"},
                    {"other/", ""},
                    {"other/o", "o bytes"}};

std::vector<OperandCase> operandCases() {
  std::vector<OperandCase> cases;
  {
    OperandCase c;
    c.what = "two trees merged at the top, a directory in both";
    c.a = {{"x", "1"}, {"sub/", ""}, {"sub/y", "2"}};
    c.b = {{"other/", ""}, {"other/z", "3"}, {"sub/", ""}, {"sub/w", "4"}};
    c.args = {"out.pak", "a", "b"};
    // sub/ is in both operands but appears once, holding y from a and w from b. Directories merge,
    // while the next case shows that files do not.
    c.expected = {{"x", "1"},      {"sub/", ""},       {"sub/y", "2"},
                  {"sub/w", "4"}, {"other/", ""}, {"other/z", "3"}};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a file two trees give";
    c.a = {{"x", "1"}};
    c.b = {{"x", "2"}};
    c.args = {"out.pak", "a", "b"};
    c.status = 1;
    // The later operand is the one refused and the earlier one is named as the holder of the path.
    // The closing newline pins the end of the message.
    c.message = "pakcreate: b/x: the same archive path as a/x\n";
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a file in one tree where the other has a directory";
    c.a = {{"x", "1"}};
    c.b = {{"x/", ""}, {"x/y", "2"}};
    c.args = {"out.pak", "a", "b"};
    c.status = 1;
    // Only the part naming a/x is checked, so the case does not fix which path of b is reported, x
    // or x/y.
    c.message = "the same archive path as a/x";
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a list, one path a line, a directory with its tree";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    c.list = "sub\nx\n";
    c.expected = {{"x", "x bytes"},
                  {"sub/", ""},
                  {"sub/y", "y bytes"},
                  {"sub/deep/", ""},
                  {"sub/deep/z", "z bytes"}};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a list of NUL-ended paths on standard input";
    c.a = kGame;
    c.args = {"-T", "-", "--null", "out.pak", "a"};
    // The length is given because a plain C string would end at the first NUL. It counts 8 bytes
    // of sub/deep, 7 of other/o and a NUL after each: 17.
    c.list = std::string("sub/deep\0other/o\0", 17);
    c.list_on_input = true;
    c.expected = {{"sub/", ""}, {"sub/deep/", ""}, {"sub/deep/z", "z bytes"}, {"other/", ""},
                  {"other/o", "o bytes"}};
    // sub/ and other/ are not listed themselves, only something below them, so they carry no
    // attributes of their source. sub/deep is listed and keeps its own time.
    c.levels = {"sub/", "other/"};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a list's paths written as ./a//b/, and one listed twice";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    // The first line comes down to sub/deep, which already brings z with it. Naming z again is no
    // clash, as it is the same source at the same path, and the empty last line is skipped.
    c.list = "./sub//deep/\nsub/deep/z\n\n";
    c.expected = {{"sub/", ""}, {"sub/deep/", ""}, {"sub/deep/z", "z bytes"}};
    c.levels = {"sub/"};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "SOURCE<TAB>ARCHIVE-PATH lines map sources";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    // One source may be packed at several paths: sub/y becomes both m/n/renamed and copy/y.
    c.list = "sub/y\tm/n/renamed\nsub\tcopy\nx\n";
    c.expected = {{"x", "x bytes"},
                  {"m/", ""},
                  {"m/n/", ""},
                  {"m/n/renamed", "y bytes"},
                  {"copy/", ""},
                  {"copy/y", "y bytes"},
                  {"copy/deep/", ""},
                  {"copy/deep/z", "z bytes"}};
    // copy/ is missing here because it stands for the listed directory sub and takes that
    // directory's attributes. m/ and m/n/ have no source at all.
    c.levels = {"m/", "m/n/"};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a list that maps two sources to one path";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    // Unlike a path listed twice, these are two different sources for x, so the run is refused and
    // the second line's source is named.
    c.list = "x\nsub/y\tx\n";
    c.status = 1;
    c.message = "pakcreate: a/sub/y: the same archive path as a/x\n";
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a listed path that is missing";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    // The good line ahead of the missing one does not help: the run is refused as a whole and no
    // archive is left.
    c.list = "x\nnot-here\n";
    c.status = 1;
    c.message = "pakcreate: a/not-here: cannot open: No such file or directory\n";
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a listed path that leads out of DIRECTORY";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    // Seen from a, this does reach an existing file, a/x. It is refused for the way it is written,
    // and the message shows the path as listed, without a/ in front.
    c.list = "../a/x\n";
    c.status = 1;
    c.message = "pakcreate: ../a/x: is no path below a";
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a list that cannot be read";
    c.a = kGame;
    c.args = {"-T", "no-list.txt", "out.pak", "a"};
    c.status = 1;
    c.message = "pakcreate: no-list.txt: cannot open: No such file or directory\n";
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "excludes by name, at any level, a directory with its tree";
    c.a = {{"x", "1"},         {"x.tmp", "2"},      {"sub/", ""},        {"sub/y.tmp", "3"},
           {"cache/", ""},     {"cache/z", "4"},    {"sub/cache/", ""},  {"sub/cache/w", "5"},
           {"keep/", ""},      {"keep/k", "6"}};
    // A pattern without a slash is held against the name at every level, so *.tmp drops x.tmp and
    // sub/y.tmp. sub/ stays although nothing in it is left.
    c.args = {"--exclude", "*.tmp", "--exclude", "cache", "out.pak", "a"};
    c.expected = {{"x", "1"}, {"sub/", ""}, {"keep/", ""}, {"keep/k", "6"}};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "an exclude by path leaves the same name elsewhere";
    c.a = kGame;
    c.args = {"--exclude", "sub/deep", "--exclude", "o*/o", "out.pak", "a"};
    c.expected = {{"x", "x bytes"}, {"sub/", ""}, {"sub/y", "y bytes"}, {"other/", ""}};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "an exclude matches the listed paths and below them";
    c.a = kGame;
    // An exclude wins over the list: x is named in list.txt and still dropped. z is dropped two
    // levels below the listed sub, while sub/deep/ stays.
    c.args = {"-T", "list.txt", "--exclude", "z", "--exclude", "x", "out.pak", "a"};
    c.list = "x\nsub\n";
    c.expected = {{"sub/", ""}, {"sub/y", "y bytes"}, {"sub/deep/", ""}};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a prefix puts everything under it";
    c.a = {{"x", "1"}, {"sub/", ""}, {"sub/y", "2"}};
    // The slash at the end makes no difference to the paths; a later case gives its prefix without
    // one.
    c.args = {"--prefix", "mods/m/", "out.pak", "a"};
    c.expected = {{"mods/", ""}, {"mods/m/", ""}, {"mods/m/x", "1"}, {"mods/m/sub/", ""},
                  {"mods/m/sub/y", "2"}};
    c.levels = {"mods/", "mods/m/"};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a mod from a list with excludes under a prefix";
    c.a = {{"textures/", ""},       {"textures/a.png", "a"}, {"textures/a.psd", "big"},
           {"scripts/", ""},        {"scripts/s.lua", "s"},  {"scripts/.git/", ""},
           {"scripts/.git/HEAD", "h"}, {"notes.txt", "n"}};
    c.args = {"-T", "list.txt", "--exclude", "*.psd", "--exclude", ".git", "--prefix",
              "mods/mine", "out.pak", "a"};
    // The prefix goes in front of mapped paths as well, so notes.txt ends up at
    // mods/mine/docs/readme.txt. Its folder docs/ has no source and therefore counts as a level.
    c.list = "textures\nscripts\nnotes.txt\tdocs/readme.txt\n";
    c.expected = {{"mods/", ""},
                  {"mods/mine/", ""},
                  {"mods/mine/textures/", ""},
                  {"mods/mine/textures/a.png", "a"},
                  {"mods/mine/scripts/", ""},
                  {"mods/mine/scripts/s.lua", "s"},
                  {"mods/mine/docs/", ""},
                  {"mods/mine/docs/readme.txt", "n"}};
    c.levels = {"mods/", "mods/mine/", "mods/mine/docs/"};
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a listed file that is a symbolic link";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    c.list = "link\n";
    c.status = 1;
    c.message = "pakcreate: a/link: a symbolic link (-L follows links)\n";
    // The target is relative to a/, so the link leads to the real file a/x. The refusal is thus
    // about the link and not about a missing file.
    c.setup = [](const std::string& root) { symlink("x", (root + "/a/link").c_str()); };
    cases.push_back(c);
  }
  {
    OperandCase c;
    c.what = "a listed path through a level that is a symbolic link";
    c.a = kGame;
    c.args = {"-T", "list.txt", "out.pak", "a"};
    c.list = "link/y\n";
    c.status = 1;
    c.message = "pakcreate: a/link/y: a symbolic link on its way (-L follows links)\n";
    c.setup = [](const std::string& root) { symlink("sub", (root + "/a/link").c_str()); };
    cases.push_back(c);
  }
  return cases;
}

TEST(CreateOperandsTest, OperandsListsExcludesAndPrefixes) {
  for (const OperandCase& c : operandCases()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string root = box.root();
    mkdir((root + "/a").c_str(), 0755);
    makeTree(root + "/a", c.a);
    settle(root + "/a");
    if (!c.b.empty()) {
      mkdir((root + "/b").c_str(), 0755);
      makeTree(root + "/b", c.b);
      settle(root + "/b");
    }
    if (c.setup) c.setup(root);
    // The list lies beside a and b, not in them, so it cannot become an entry of the archive.
    if (!c.list.empty() && !c.list_on_input) writeFile(root + "/list.txt", c.list);
    ToolRun run = pakcreate(c.args, root, c.list, c.list_on_input);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      // A search and not a comparison, since some cases give only part of the message.
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_FALSE(pathExists(root + "/out.pak"));
      continue;
    }
    EXPECT_EQ(run.err, "");
    mkdir((root + "/staging").c_str(), 0755);
    makeTree(root + "/staging", c.expected);
    // This must come before the levels are set to time 0, because it stamps every directory of the
    // staging tree, the levels included.
    settle(root + "/staging");
    const struct timespec zero[2] = {{0, 0}, {0, 0}};
    for (const std::string& level : c.levels)
      utimensat(AT_FDCWD, (root + "/staging/" + level).c_str(), zero, 0);
    ToolRun staged = pakcreate({"staged.pak", "staging"}, root);
    ASSERT_EQ(staged.status, 0) << staged.err;
    // Compared inside EXPECT_TRUE so that a failure prints the sentence below and not the bytes of
    // both archives.
    EXPECT_TRUE(readFile(root + "/out.pak") == readFile(root + "/staged.pak"))
        << "the archive is not the one the staging tree gives";
    // And what it holds, as extraction leaves it.
    mkdir(box.work().c_str(), 0755);
    ToolRun extracted = runExtractor(root + "/out.pak", box.work());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    // Catches what the byte comparison cannot: a fault that both archives share. Names and
    // contents are compared here, not times.
    EXPECT_EQ(listTree(box.work()), c.expected);
  }
}

// An absolute SOURCE in a mapped line is packed as a DIRECTORY operand is:
// a directory with its tree, a file by itself.
TEST(CreateOperandsTest, AbsoluteSourcesAreMapped) {
  Sandbox box;
  const std::string root = box.root();
  // The trees are not settled, since this test looks at extracted names and contents and compares
  // no archive bytes.
  makeTree(root, {{"a/", ""}, {"a/x", "x"}, {"elsewhere/", ""}, {"elsewhere/f", "f"},
                  {"elsewhere/d/", ""}, {"elsewhere/d/g", "g"}});
  // Of the four lines, only the last gives an absolute source without a tab and an archive path.
  writeFile(root + "/list.txt", "x\n" + root + "/elsewhere/f\tfrom/f\n" + root +
                                    "/elsewhere/d\tfrom/d\n" + root + "/elsewhere/f\n");
  ToolRun run = pakcreate({"-T", "list.txt", "out.pak", "a"}, root);
  // An absolute source needs an archive path: alone it is no path below
  // DIRECTORY, and so nothing is written.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/elsewhere/f: is no path below a"), std::string::npos) << run.err;
  EXPECT_FALSE(pathExists(root + "/out.pak"));

  // The same list without its last line, which shows that this line alone caused the refusal.
  writeFile(root + "/list.txt", "x\n" + root + "/elsewhere/f\tfrom/f\n" + root +
                                    "/elsewhere/d\tfrom/d\n");
  run = pakcreate({"-T", "list.txt", "out.pak", "a"}, root);
  ASSERT_EQ(run.status, 0) << run.err;
  mkdir(box.work().c_str(), 0755);
  ASSERT_EQ(runExtractor(root + "/out.pak", box.work()).status, 0);
  EXPECT_EQ(listTree(box.work()), (Tree{{"x", "x"},
                                        {"from/", ""},
                                        {"from/f", "f"},
                                        {"from/d/", ""},
                                        {"from/d/g", "g"}}));
}

// The archive itself is left out wherever an operand's tree holds it.
TEST(CreateOperandsTest, TheArchiveInATreeIsLeftOut) {
  Sandbox box;
  const std::string root = box.root();
  makeTree(root, {{"a/", ""}, {"a/x", "x"}, {"b/", ""}, {"b/y", "y"}});
  ToolRun run = pakcreate({"b/out.pak", "a", "b"}, root);
  ASSERT_EQ(run.status, 0) << run.err;
  // The notice appears although pakcreate passes -q, and the run still ends with status 0.
  EXPECT_NE(run.err.find("b/out.pak: the archive itself is not packed"), std::string::npos)
      << run.err;
  mkdir(box.work().c_str(), 0755);
  ASSERT_EQ(runExtractor(root + "/b/out.pak", box.work()).status, 0);
  // Had the archive packed itself, out.pak would be listed here beside x and y.
  EXPECT_EQ(listTree(box.work()), (Tree{{"x", "x"}, {"y", "y"}}));
}

}  // namespace
