// SPDX-License-Identifier: MIT
// cli_workflows_test: what modders and packagers do with pak: extract part
// of an archive (--exclude), at other paths (--strip-components,
// --junk-paths), list what that writes, and tell two archives apart (pak
// diff). Archives are packed by pakcreate from trees built in each test's
// folder, with the metadata block and without it, or built in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <pak/pak.h>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

ToolRun pak(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all = {"pak"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(PAK_PATH, all, cwd);
}

// Every file and directory of dir: mode 0644 or 0755 and one time, so that
// two trees built apart differ only where a test makes them.
void settle(const std::string& dir) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& node : listTree(dir)) {
    const std::string path = dir + "/" + node.first;
    const bool directory = node.first.back() == '/';
    chmod(path.c_str(), directory ? 0755 : 0644);
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

// Packs tree, built at box.root()/name.d, into box.root()/name; tweak runs
// on the built tree before it is packed.
std::string pack(const Sandbox& box, const std::string& name, const Tree& tree, bool metadata,
                 void (*tweak)(const std::string& dir) = nullptr) {
  const std::string dir = box.root() + "/" + name + ".d";
  mkdir(dir.c_str(), 0755);
  makeTree(dir, tree);
  settle(dir);
  if (tweak != nullptr) tweak(dir);
  const std::string archive = box.root() + "/" + name;
  std::vector<std::string> args = {"pakcreate", "-q"};
  if (!metadata) args.push_back("--no-metadata");
  args.push_back(archive);
  args.push_back(dir);
  ToolRun run = runProgram(PAKCREATE_PATH, args, box.root());
  EXPECT_EQ(run.status, 0) << run.err;
  return archive;
}

// The names pak list prints, one a line, as a tree's keys.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

const Tree kMod = {{"mod/", ""},           {"mod/readme.txt", "read me"},
                   {"mod/docs/", ""},      {"mod/docs/a.md", "a"},
                   {"mod/docs/b.txt", "b"}, {"mod/data/", ""},
                   {"mod/data/x.bin", "x"}, {"top.txt", "top"}};

// Each selection, as extract leaves it and as list shows it: the folder
// holds exactly the tree, nothing is written beside it, and list names
// exactly its paths.
TEST(CliWorkflowsTest, SelectionsExtractAndListTheSameTree) {
  struct Case {
    const char* name;
    std::vector<std::string> options, operands;
    Tree expected;
  };
  const Tree all = kMod;
  const std::vector<Case> cases = {
      {"nothing left out", {}, {}, all},
      {"a pattern",
       {"--exclude", "*.txt"},
       {},
       {{"mod/", ""}, {"mod/docs/", ""}, {"mod/docs/a.md", "a"}, {"mod/data/", ""},
        {"mod/data/x.bin", "x"}}},
      {"a directory by its name, and what is below it",
       {"--exclude=docs"},
       {},
       {{"mod/", ""}, {"mod/readme.txt", "read me"}, {"mod/data/", ""},
        {"mod/data/x.bin", "x"}, {"top.txt", "top"}}},
      {"a directory by its whole path",
       {"--exclude", "mod/data"},
       {},
       {{"mod/", ""}, {"mod/readme.txt", "read me"}, {"mod/docs/", ""},
        {"mod/docs/a.md", "a"}, {"mod/docs/b.txt", "b"}, {"top.txt", "top"}}},
      {"several",
       {"--exclude", "*.txt", "--exclude", "data"},
       {},
       {{"mod/", ""}, {"mod/docs/", ""}, {"mod/docs/a.md", "a"}}},
      {"after the operands select",
       {"--exclude", "*.md"},
       {"mod/docs"},
       {{"mod/", ""}, {"mod/docs/", ""}, {"mod/docs/b.txt", "b"}}},
      {"a pattern that matches nothing", {"--exclude", "*.wav"}, {}, all},
      {"strip 0", {"--strip-components", "0"}, {}, all},
      {"strip 1: an entry of one level is left out",
       {"--strip-components", "1"},
       {},
       {{"readme.txt", "read me"}, {"docs/", ""}, {"docs/a.md", "a"}, {"docs/b.txt", "b"},
        {"data/", ""}, {"data/x.bin", "x"}}},
      {"strip 2", {"--strip-components=2"}, {}, {{"a.md", "a"}, {"b.txt", "b"}, {"x.bin", "x"}}},
      {"strip more levels than any path has", {"--strip-components", "9"}, {}, {}},
      {"strip with an exclude, matched on the paths before stripping",
       {"--strip-components", "1", "--exclude", "mod/docs"},
       {},
       {{"readme.txt", "read me"}, {"data/", ""}, {"data/x.bin", "x"}}},
      {"strip with an operand on the paths before stripping",
       {"--strip-components", "2"},
       {"mod/docs"},
       {{"a.md", "a"}, {"b.txt", "b"}}},
      {"junk paths: every file by its last level, no directory",
       {"--junk-paths"},
       {},
       {{"readme.txt", "read me"}, {"a.md", "a"}, {"b.txt", "b"}, {"x.bin", "x"},
        {"top.txt", "top"}}},
      {"junk paths with an exclude",
       {"--junk-paths", "--exclude", "docs"},
       {},
       {{"readme.txt", "read me"}, {"x.bin", "x"}, {"top.txt", "top"}}},
  };
  for (bool metadata : {true, false}) {
    Sandbox box;
    const std::string archive = pack(box, "mod.pak", kMod, metadata);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (metadata ? "" : ", no metadata"));
      const std::string out = box.work() + "/out";
      std::vector<std::string> args = {"extract", "-q", "-C", out};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(archive);
      args.insert(args.end(), c.operands.begin(), c.operands.end());
      ToolRun run = pak(args, box.work());
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(listTree(out), c.expected);
      Tree beside = listTree(box.work());
      for (const auto& node : beside)
        EXPECT_EQ(node.first.rfind("out/", 0), 0u) << node.first << " written beside the folder";

      std::vector<std::string> list_args = {"list"};
      list_args.insert(list_args.end(), c.options.begin(), c.options.end());
      list_args.push_back(archive);
      list_args.insert(list_args.end(), c.operands.begin(), c.operands.end());
      ToolRun listed = pak(list_args, box.work());
      EXPECT_EQ(listed.status, 0) << listed.err;
      // Every file it writes, and directories it makes; list leaves out a
      // directory made only to hold what an operand selects.
      std::vector<std::string> sorted = lines(listed.out);
      std::sort(sorted.begin(), sorted.end());
      std::vector<std::string> keys;
      for (const auto& node : c.expected)
        if (c.operands.empty() || node.first.back() != '/' ||
            std::find(sorted.begin(), sorted.end(), node.first) != sorted.end())
          keys.push_back(node.first);
      EXPECT_EQ(sorted, keys) << listed.out;
      std::filesystem::remove_all(out);
    }
  }
}

// Two entries that a new placement puts at one path: the later one in index
// order wins, as for two entries at one path of the archive itself; what
// list shows keeps both, in index order.
TEST(CliWorkflowsTest, PlacementsThatCollideLeaveTheLaterEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Tree expected;
    std::string listed;
  };
  const Tree tree = {{"a/", ""}, {"a/f", "first"}, {"b/", ""}, {"b/f", "second"},
                     {"b/sub/", ""}, {"b/sub/g", "g"}};
  const std::vector<Case> cases = {
      {"strip 1", {"--strip-components", "1"}, {{"f", "second"}, {"sub/", ""}, {"sub/g", "g"}},
       "f\nf\nsub/\nsub/g\n"},
      {"junk paths", {"--junk-paths"}, {{"f", "second"}, {"g", "g"}}, "f\nf\ng\n"},
  };
  Sandbox box;
  const std::string archive = pack(box, "c.pak", tree, true);
  // A file that the new paths put below a file is named as one that cannot
  // be created, as the plan decides it on the paths written.
  {
    const std::string blocked = pack(box, "blocked.pak",
                                     {{"a/", ""}, {"a/f", "file"}, {"b/", ""}, {"b/f/", ""},
                                      {"b/f/g", "g"}},
                                     true);
    const std::string out = box.work() + "/blocked";
    ToolRun run = pak({"extract", "-q", "--strip-components", "1", "-C", out, blocked}, box.work());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("blocked.pak: f/g: cannot create: Not a directory"), std::string::npos)
        << run.err;
    EXPECT_EQ(listTree(out), (Tree{{"f", "file"}}));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* threads : {"1", "4"}) {
      const std::string out = box.work() + "/out" + threads;
      std::vector<std::string> args = {"extract", "-q", "-j", threads, "-C", out};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(archive);
      ToolRun run = pak(args, box.work());
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(listTree(out), c.expected);
      std::filesystem::remove_all(out);
    }
    std::vector<std::string> list_args = {"list"};
    list_args.insert(list_args.end(), c.options.begin(), c.options.end());
    list_args.push_back(archive);
    EXPECT_EQ(pak(list_args, box.work()).out, c.listed);
  }
}

// A stripped path is looked up below the folder like any other: a link in
// the folder that leads out of it is not followed, and the levels are those
// of the path as resolved (no ".." is left to strip).
TEST(CliWorkflowsTest, PlacementsWriteNothingOutsideTheFolder) {
  POSIX_ONLY("symbolic links");
  Sandbox box;
  const std::string archive = pack(box, "l.pak", {{"a/", ""}, {"a/x/", ""}, {"a/x/f", "in"}},
                                   true);
  const std::string outside = box.root() + "/outside";
  mkdir(outside.c_str(), 0755);
  // The stripped directory x meets the link x; a junked file, f, is written
  // through no link at all, and the link is left alone.
  struct Case {
    std::vector<std::string> options;
    int status;
    Tree in_folder;
  };
  const std::vector<Case> cases = {
      {{"--strip-components", "1"}, 1, {{"x", "<link>"}}},
      {{"--strip-components", "2"}, 0, {{"f", "in"}, {"x", "<link>"}}},
      {{"--junk-paths"}, 0, {{"f", "in"}, {"x", "<link>"}}},
  };
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.options[0]);
    const std::string out = box.work() + "/out" + std::to_string(k);
    mkdir(out.c_str(), 0755);
    ASSERT_EQ(symlink(outside.c_str(), (out + "/x").c_str()), 0);
    std::vector<std::string> args = {"extract", "-q", "-C", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(archive);
    ToolRun run = pak(args, box.work());
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("x/: a symbolic link on disk, not followed"), std::string::npos)
          << run.err;
    }
    EXPECT_EQ(listTree(out), c.in_folder);
    EXPECT_EQ(listTree(outside), Tree{});
  }

  // Names with "." and "..", resolved before any level is dropped: "d/.."
  // is no level of its own.
  FixtureArchive a;
  a.entries = {fileEntry("d/../e/./f", "z"), fileEntry("k/l/../m", "m")};
  const std::string dotted = box.writeArchive(buildArchive(a), "dotted.pak");
  EXPECT_EQ(pak({"list", dotted}, box.work()).out, "e/f\nk/m\n");
  EXPECT_EQ(pak({"list", "--strip-components", "1", dotted}, box.work()).out, "f\nm\n");
  const std::string out = box.work() + "/dots";
  ToolRun run = pak({"extract", "-q", "--strip-components", "1", "-C", out, dotted}, box.work());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listTree(out), (Tree{{"f", "z"}, {"m", "m"}}));
  EXPECT_EQ(listTree(outside), Tree{});
}

// The library's side: placement is set before the plan is made, and the
// plan's verdicts are those of the paths written.
TEST(CliWorkflowsTest, PlacementDecidesTheVerdictsOnThePathsWritten) {
  Sandbox box;
  const std::string archive = pack(box, "v.pak", {{"a/", ""}, {"a/f", "1"}, {"b/", ""},
                                                  {"b/f", "2"}, {"t", "top"}},
                                   true);
  pak_archive* h = pak_archive_new();
  ASSERT_EQ(pak_open_path(h, archive.c_str()), PAK_OK);
  ASSERT_EQ(pak_set_placement(h, 1, 0), PAK_OK);
  size_t count = 0;
  ASSERT_EQ(pak_entry_count(h, &count), PAK_OK);
  std::string seen;
  for (size_t i = 0; i < count; i++) {
    const pak_entry* e = pak_entry_at(h, i);
    seen += std::string(e->path, e->path_len) + ":" + std::to_string(int(e->verdict)) + " ";
  }
  // In index order t, a/, a/f, b/, b/f: t is left out, a/ and b/ are the
  // top, and a/f falls back to b/f, which is written.
  auto verdict = [](const char* path, pak_verdict v) {
    return std::string(path) + ":" + std::to_string(int(v)) + " ";
  };
  EXPECT_EQ(seen, verdict("", PAK_VERDICT_LEFT_OUT) + verdict("", PAK_VERDICT_NO_DIRECTORY) +
                      verdict("f", PAK_VERDICT_FALLBACK) + verdict("", PAK_VERDICT_NO_DIRECTORY) +
                      verdict("f", PAK_VERDICT_WRITTEN));
  size_t found = SIZE_MAX;
  ASSERT_EQ(pak_find(h, "f", 1, &found), PAK_OK);
  EXPECT_EQ(std::string(pak_entry_at(h, found)->name), "f");
  int written = 0, fallback = 0, left_out = 0;
  for (size_t i = 0; i < count; i++) {
    pak_verdict v = pak_entry_at(h, i)->verdict;
    written += v == PAK_VERDICT_WRITTEN;
    fallback += v == PAK_VERDICT_FALLBACK;
    left_out += v == PAK_VERDICT_LEFT_OUT;
  }
  EXPECT_EQ(written, 1) << seen;
  EXPECT_EQ(fallback, 1) << seen;
  EXPECT_EQ(left_out, 1) << seen;
  EXPECT_EQ(pak_set_placement(h, 0, 1), PAK_ERR_INVALID);
  // Exclusion matches the paths before stripping.
  pak_selection* selection = nullptr;
  ASSERT_EQ(pak_select(h, nullptr, 0, &selection), PAK_OK);
  const char* patterns[] = {"b"};
  ASSERT_EQ(pak_exclude(h, selection, patterns, 1), PAK_OK);
  for (size_t i = 0; i < count; i++) {
    const pak_entry* e = pak_entry_at(h, i);
    if (e->verdict == PAK_VERDICT_WRITTEN) {
      EXPECT_FALSE(pak_selected(selection, i));
    } else if (e->verdict == PAK_VERDICT_FALLBACK) {
      EXPECT_TRUE(pak_selected(selection, i));
    }
  }
  pak_selection_free(selection);
  pak_archive_free(h);
}

// --exclude for test and cat: what they leave out is what extract leaves out.
TEST(CliWorkflowsTest, TestAndCatTakeExcludes) {
  Sandbox box;
  const std::string archive = pack(box, "mod.pak", kMod, true);
  ToolRun tested = pak({"test", "--exclude", "*.txt", archive}, box.work());
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.out, "2 files tested, checksums verified: 0 failed, 0 short, 0 truncated\n");
  ToolRun cat = pak({"cat", "--exclude", "docs", archive, "mod/*"}, box.work());
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "read mex");
}

// ---- pak diff ------------------------------------------------------------

void makeExecutable(const std::string& dir) { chmod((dir + "/f").c_str(), 0755); }
void touchLater(const std::string& dir) {
  const struct timespec times[2] = {{1000000500, 0}, {1000000500, 0}};
  utimensat(AT_FDCWD, (dir + "/f").c_str(), times, 0);
}

// Every kind of change, with checksums and without: the records, and the
// exit status.
TEST(CliWorkflowsTest, DiffNamesEveryKindOfChange) {
  struct Case {
    const char* name;
    Tree b;
    void (*tweak)(const std::string&);
    std::string with_checksums, without;  // pak diff's standard output
  };
  const Tree a = {{"f", "abc"}, {"k", "kk"}, {"d/", ""}, {"d/g", "g"}};
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> changes,
                  std::initializer_list<std::string> removed = {}) {
    Tree t = a;
    for (const std::string& r : removed) t.erase(r);
    for (const auto& c : changes) t[c.first] = c.second;
    return t;
  };
  const std::vector<Case> cases = {
      {"the same", a, nullptr, "", ""},
      {"added", with({{"n", "new"}}), nullptr, "+ n\n", "+ n\n"},
      {"removed", with({}, {"k"}), nullptr, "- k\n", "- k\n"},
      {"content, the same size", with({{"f", "abd"}}), nullptr, "M f\n", "M f\n"},
      {"content, another size", with({{"f", "abcd"}}), nullptr, "M f\n", "M f\n"},
      {"a file become a directory", with({{"k/", ""}}, {"k"}), nullptr, "m k/\n", "m k/\n"},
      {"a directory become a file", with({{"d", "g"}}, {"d/", "d/g"}), nullptr, "m d\n- d/g\n",
       "m d\n- d/g\n"},
      {"mode only", a, makeExecutable, "m f\n", ""},
      {"time only", a, touchLater, "m f\n", ""},
      {"several, in B's order then A's",
       with({{"d/h", "h"}, {"d/g", "G"}}, {"f"}), nullptr, "M d/g\n+ d/h\n- f\n", "M d/g\n+ d/h\n- f\n"},
  };
  for (bool metadata : {true, false}) {
    Sandbox box;
    const std::string archive_a = pack(box, "a.pak", a, metadata);
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (metadata ? "" : ", no metadata"));
      const std::string archive_b =
          pack(box, "b" + std::to_string(n++) + ".pak", c.b, metadata, c.tweak);
      const std::string& expected = metadata ? c.with_checksums : c.without;
      ToolRun run = pak({"diff", archive_a, archive_b}, box.work());
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, expected);
      EXPECT_EQ(run.status, expected.empty() ? 0 : 1);
    }
  }
}

TEST(CliWorkflowsTest, DiffStatAndNulRecords) {
  Sandbox box;
  const std::string a = pack(box, "a.pak", {{"x/", ""}, {"x/1", "1"}, {"x/2", "2"}, {"y", "y"}},
                             true);
  const std::string b = pack(box, "b.pak", {{"x/", ""}, {"x/2", "22"}, {"x/3", "3"}}, true);
  ToolRun stat = pak({"diff", "--stat", a, b}, box.work());
  EXPECT_EQ(stat.status, 1);
  EXPECT_EQ(stat.out, "1 added, 2 removed, 1 changed, 0 changed in kind, mode or time; "
                      "5 bytes differ\n");
  ToolRun nul = pak({"diff", "-0", a, b}, box.work());
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.out, std::string("M\tx/2\0+\tx/3\0-\ty\0-\tx/1\0", 22));
  ToolRun same = pak({"diff", "--stat", a, a}, box.work());
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "0 added, 0 removed, 0 changed, 0 changed in kind, mode or time; "
                      "0 bytes differ\n");
}

// Files compared by their bytes, shared out among threads, large ones
// among them: the same records, in the same order, as on one thread; a
// damaged item among them is named.
TEST(CliWorkflowsTest, DiffOnThreadsAsOnOne) {
  Sandbox box;
  Tree a, b;
  std::string expected;
  for (int i = 0; i < 40; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%02d", i);
    const std::string bytes(1000 + i, char('a' + i % 26));
    a[name] = bytes;
    b[name] = i % 3 == 0 ? std::string(bytes.size(), '#') : bytes;
    if (i % 3 == 0) expected += std::string("M ") + name + "\n";
  }
  // Two large items that do not compress, read before the rest: one the
  // same, one with its last byte changed.
  uint64_t seed = 7;
  for (const char* name : {"z1", "z2"}) {
    std::string bytes(5 << 20, '\0');
    for (char& c : bytes) c = char((seed = seed * 6364136223846793005u + 1442695040888963407u) >> 56);
    a[name] = bytes;
    if (name[1] == '2') bytes.back() = char(bytes.back() ^ 1);
    b[name] = bytes;
  }
  expected += "M z2\n";
  const std::string archive_a = pack(box, "a.pak", a, false);
  const std::string archive_b = pack(box, "b.pak", b, false);
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    ToolRun run = pak({"diff", "-j", threads, archive_a, archive_b}, box.work());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, expected);
  }

  FixtureArchive damaged, sound;
  for (int i = 0; i < 6; i++) {
    const std::string name = "g" + std::to_string(i);
    damaged.entries.push_back(fileEntry(name, "hello"));
    sound.entries.push_back(fileEntry(name, i == 4 ? "hellp" : "hello"));
  }
  damaged.entries[2].stored = std::string("not deflate at all");
  damaged.entries[2].compressed_size = uint32_t(damaged.entries[2].stored->size());
  const std::string bad = box.writeArchive(buildArchive(damaged), "bad.pak");
  const std::string good = box.writeArchive(buildArchive(sound), "good.pak");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    ToolRun run = pak({"diff", "-j", threads, bad, good}, box.work());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "M g4\n");
    EXPECT_EQ(run.err, "pak: " + bad + ": g2: does not inflate within its declared size\n");
  }
}

// Items that are the same stored bytes under the same record leave the same
// bytes, whatever those are, and where they lie does not matter; a pair that
// differs in its stored bytes, or whose bytes the archive does not hold, is
// inflated.
TEST(CliWorkflowsTest, DiffOfTheSameStoredBytes) {
  Sandbox box;
  auto damagedEntry = [](const std::string& name) {
    FixtureEntry e = fileEntry(name, "hello");
    e.stored = std::string("not deflate at all");
    e.compressed_size = uint32_t(e.stored->size());
    return e;
  };
  FixtureArchive a, b, c;
  a.entries = {fileEntry("same", "hello"), damagedEntry("bad")};
  b.entries = {fileEntry("first", "moved along"), damagedEntry("bad"), fileEntry("same", "hello")};
  c.entries = {fileEntry("same", "hello"), damagedEntry("bad")};
  c.entries[1].stored = std::string("not deflate at alL");
  const std::string pa = box.writeArchive(buildArchive(a), "a.pak");
  const std::string pb = box.writeArchive(buildArchive(b), "b.pak");
  const std::string pc = box.writeArchive(buildArchive(c), "c.pak");
  // a.pak cut inside its damaged item's stored bytes: they are not all there.
  std::string cut = buildArchive(a);
  const size_t at = cut.find("not deflate at all");
  ASSERT_NE(at, std::string::npos);
  const std::string pcut = box.writeArchive(cut.substr(0, at + 4), "cut.pak");
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    ToolRun same = pak({"diff", "-j", threads, pa, pb}, box.work());
    EXPECT_EQ(same.status, 1) << same.err;
    EXPECT_EQ(same.out, "+ first\n");
    EXPECT_EQ(same.err, "");
    ToolRun other = pak({"diff", "-j", threads, pa, pc}, box.work());
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("bad: does not inflate"), std::string::npos) << other.err;
    ToolRun short_one = pak({"diff", "-j", threads, pcut, pa}, box.work());
    EXPECT_EQ(short_one.status, 2) << short_one.out;
    EXPECT_NE(short_one.err.find("cut.pak: bad: does not inflate"), std::string::npos)
        << short_one.err;
  }
}

// Trouble is status 2, and names what it is about.
TEST(CliWorkflowsTest, DiffTroubleIsStatusTwo) {
  Sandbox box;
  FixtureArchive damaged;
  damaged.entries = {fileEntry("f", "hello")};
  damaged.entries[0].stored = std::string("not deflate at all");
  damaged.entries[0].compressed_size = uint32_t(damaged.entries[0].stored->size());
  const std::string bad = box.writeArchive(buildArchive(damaged), "bad.pak");
  FixtureArchive sound;
  sound.entries = {fileEntry("f", "hellp")};
  const std::string good = box.writeArchive(buildArchive(sound), "good.pak");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a damaged item", {"diff", bad, good}, "bad.pak: f: does not inflate"},
      {"an archive that cannot be opened", {"diff", good, box.root() + "/none.pak"},
       "none.pak: cannot open"},
      {"not an archive", {"diff", good, box.root() + "/work"}, "cannot open"},
      {"one archive", {"diff", good}, "Try 'pak help diff'."},
      {"an unknown option", {"diff", "--frob", good, good}, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = pak(c.args, box.work());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

}  // namespace
