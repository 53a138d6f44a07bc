// SPDX-License-Identifier: MIT
// links_beneath_test: symbolic links already on disk are followed by pakextract and pak extract
// only while their whole resolution stays beneath the folder extracted into, at one thread and at
// several.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// What stands in the sandbox before a run: paths relative to its root, so
// that "work/..." lies inside the folder extracted into and the rest outside.
struct Link {
  std::string path;
  std::string target;  // "@ROOT@" stands for the sandbox's root
};

struct LinkCase {
  const char* what;
  Tree before;  // directories ("x/") and files, as makeTree takes them
  std::vector<Link> links;
  std::vector<FixtureEntry> entries;
  Tree inside;  // work/ afterwards, links shown as "-> target"
  int status;   // pakextract's; pak exits 1 where this is 255
  // pakextract's last line, whole; "" for none.
  std::string refusal;
  // What pak names, each followed by ": lies outside the folder extracted into"
  // (refused by its path) or ": a symbolic link on disk, not followed".
  std::vector<std::string> pak_outside;
};

std::string withRoot(const std::string& text, const std::string& root) {
  std::string out = text;
  for (size_t at; (at = out.find("@ROOT@")) != std::string::npos;) out.replace(at, 6, root);
  return out;
}

// The tree below dir, links as "-> target" with the root written "@ROOT@".
Tree snapshot(const std::string& dir, const std::string& root) {
  return describeTree(dir, [&](const std::string& path, const struct stat& st) {
    if (!S_ISLNK(st.st_mode)) return readFile(path);
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    std::string t(target, n > 0 ? size_t(n) : 0);
    if (t.compare(0, root.size(), root) == 0) t = "@ROOT@" + t.substr(root.size());
    return "-> " + t;
  });
}

// Everything in the sandbox that is not below work/.
Tree outsideOf(const Sandbox& box) {
  Tree all = snapshot(box.root(), box.root());
  Tree out;
  for (const auto& [path, data] : all)
    if (path.compare(0, 5, "work/") != 0) out[path] = data;
  return out;
}

void prepare(const Sandbox& box, const LinkCase& c) {
  makeTree(box.root(), c.before);
  for (const Link& l : c.links)
    ASSERT_EQ(symlink(withRoot(l.target, box.root()).c_str(), (box.root() + "/" + l.path).c_str()),
              0)
        << l.path;
}

std::vector<LinkCase> linkCases() {
  const std::string refused = "Refused to write outside the working directory: ";
  return {
      {"a link to a directory inside is followed",
       {{"work/real/", ""}},
       {{"work/alias", "real"}},
       {dirEntry("alias"), fileEntry("f", "F"), dirEntry("more"), fileEntry("g", "G")},
       {{"real/", ""},
        {"real/f", "F"},
        {"real/more/", ""},
        {"real/more/g", "G"},
        {"alias", "-> real"}},
       0,
       "",
       {}},
      {"a link to a directory outside: a file through it is refused",
       {{"outside/", ""}, {"outside/keep", "k"}},
       {{"work/data", "../outside"}},
       {fileEntry("y", "y"), fileEntry("data/x", "x"), fileEntry("after", "a")},
       {{"y", "y"}, {"data", "-> ../outside"}},
       255,
       refused + "data/x\n",
       {"data/x"}},
      {"a link to a directory outside: a directory through it is refused",
       {{"outside/", ""}},
       {{"work/data", "../outside"}},
       {dirEntry("data/sub"), fileEntry("f", "F")},
       {{"data", "-> ../outside"}},
       255,
       refused + "data/sub/\n",
       {"data/sub/"}},  // the file below it is counted with it
      {"a link to a directory outside: the directory entry at the link is refused",
       {{"outside/", ""}},
       {{"work/data", "../outside"}},
       {dirEntry("data")},
       {{"data", "-> ../outside"}},
       255,
       refused + "data/\n",
       {"data/"}},
      {"a dangling link where a directory goes leads nowhere",
       {},
       {{"work/gone", "nowhere"}},
       {dirEntry("gone"), fileEntry("f", "F")},
       {{"gone", "-> nowhere"}},
       255,
       "Failed to open file.\n",
       {}},
      {"a dangling link out of the folder where a directory goes is refused",
       {},
       {{"work/gone", "../made"}},
       {dirEntry("gone"), fileEntry("f", "F")},
       {{"gone", "-> ../made"}},
       255,
       refused + "gone/\n",
       {"gone/"}},
      {"a link to a file outside where a file goes is replaced",
       {{"target", "keep"}},
       {{"work/y", "../target"}},
       {fileEntry("y", "new")},
       {{"y", "new"}},
       0,
       "",
       {}},
      {"a dangling link out of the folder where a file goes is replaced",
       {},
       {{"work/f", "../made"}},
       {fileEntry("f", "F")},
       {{"f", "F"}},
       0,
       "",
       {}},
      {"a relative link climbing out is refused",
       {{"work/d/", ""}, {"elsewhere/", ""}},
       {{"work/d/up", "../../elsewhere"}},
       {dirEntry("d"), fileEntry("up/f", "F")},
       {{"d/", ""}, {"d/up", "-> ../../elsewhere"}},
       255,
       refused + "d/up/f\n",
       {"d/up/f"}},
      {"a link that leaves the folder and comes back is refused",
       {{"work/real/", ""}},
       {{"work/back", "../work/real"}},
       {fileEntry("back/f", "F")},
       {{"real/", ""}, {"back", "-> ../work/real"}},
       255,
       refused + "back/f\n",
       {"back/f"}},
      {"an absolute link to a directory inside is refused",
       {{"work/real/", ""}},
       {{"work/abs", "@ROOT@/work/real"}},
       {dirEntry("abs/sub"), fileEntry("f", "F")},
       {{"real/", ""}, {"abs", "-> @ROOT@/work/real"}},
       255,
       refused + "abs/sub/\n",
       {"abs/sub/"}},
      {"a chain of links ending inside is followed",
       {{"work/sub/", ""}, {"work/real/", ""}},
       {{"work/a", "sub/b"}, {"work/sub/b", "c"}, {"work/sub/c", "../real"}},
       {dirEntry("a"), fileEntry("f", "F")},
       {{"sub/", ""},
        {"real/", ""},
        {"real/f", "F"},
        {"a", "-> sub/b"},
        {"sub/b", "-> c"},
        {"sub/c", "-> ../real"}},
       0,
       "",
       {}},
      {"a chain of links ending outside is refused",
       {{"work/sub/", ""}, {"outside/", ""}},
       {{"work/a", "sub/b"}, {"work/sub/b", "../../outside"}},
       {fileEntry("a/f", "F")},
       {{"sub/", ""}, {"a", "-> sub/b"}, {"sub/b", "-> ../../outside"}},
       255,
       refused + "a/f\n",
       {"a/f"}},
      {"a loop of links where a directory goes fails to open",
       {},
       {{"work/l1", "l2"}, {"work/l2", "l1"}},
       {fileEntry("l1/f", "F")},
       {{"l1", "-> l2"}, {"l2", "-> l1"}},
       255,
       "Failed to open file.\n",
       {}},
  };
}

struct Result {
  ToolRun run;
  Tree inside;
};

// Runs one case in a sandbox of its own and checks what lies outside work/.
Result runCase(const LinkCase& c, bool pak, const char* threads) {
  Sandbox box;
  prepare(box, c);
  FixtureArchive a;
  a.entries = c.entries;
  std::string archive = box.writeArchive(buildArchive(a));
  Tree outside = outsideOf(box);
  Result r;
  if (pak) {
    std::vector<std::string> all = {"pak", "extract", "-j", threads, "-C", box.work(), archive};
    r.run = runProgram(PAK_PATH, all, box.root());
  } else {
    setenv("PAKEXTRACT_THREADS", threads, 1);
    r.run = runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, box.work());
    unsetenv("PAKEXTRACT_THREADS");
  }
  r.inside = snapshot(box.work(), box.root());
  EXPECT_EQ(outsideOf(box), outside) << "written outside the folder";
  EXPECT_EQ(r.run.signal, 0);
  return r;
}

// Runs one row with both tools and checks all it promises.
void checkCase(const LinkCase& c) {
  Result one = runCase(c, false, "1");
  Result many = runCase(c, false, "4");
  EXPECT_EQ(one.run.status, c.status) << one.run.err;
  EXPECT_EQ(one.inside, c.inside);
  const std::string& err = one.run.err;
  if (c.refusal.empty()) {
    EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("Refused"), std::string::npos) << err;
  } else {
    ASSERT_GE(err.size(), c.refusal.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.refusal.size()), c.refusal) << err;
    // A refused file item is reported first; a directory entry is not.
    const std::string prefix = "Refused to write outside the working directory: ";
    if (c.refusal.compare(0, prefix.size(), prefix) == 0) {
      std::string path = c.refusal.substr(prefix.size(), c.refusal.size() - prefix.size() - 1);
      std::string report = "ITEM FILENAME        : " + path + "\nPLEN                 : ";
      bool reported = err.find(report) != std::string::npos;
      EXPECT_EQ(reported, path.back() != '/') << err;
    }
  }
  EXPECT_EQ(many.run.status, one.run.status) << "one thread against four";
  EXPECT_EQ(many.run.err, one.run.err) << "one thread against four";
  EXPECT_EQ(many.inside, one.inside) << "one thread against four";

  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("pak extract -j ") + threads);
    Result p = runCase(c, true, threads);
    EXPECT_EQ(p.run.status, c.status == 0 ? 0 : 1) << p.run.err;
    EXPECT_EQ(p.run.out, "");
    for (const std::string& path : c.pak_outside)
      EXPECT_TRUE(
          p.run.err.find(path + ": lies outside the folder extracted into") != std::string::npos ||
          p.run.err.find(path + ": a symbolic link on disk, not followed") != std::string::npos)
          << p.run.err;
    // pak goes on past a refusal: what one thread of pakextract left before
    // it is there all the same.
    for (const auto& [path, data] : one.inside) {
      auto it = p.inside.find(path);
      ASSERT_NE(it, p.inside.end()) << path;
      EXPECT_EQ(it->second, data) << path;
    }
  }
}

TEST(LinksBeneathTest, LinksOnDiskAreFollowedOnlyBeneathTheFolder) {
  for (const LinkCase& c : linkCases()) {
    SCOPED_TRACE(c.what);
    checkCase(c);
  }
}

}  // namespace
