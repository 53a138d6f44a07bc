// SPDX-License-Identifier: MIT
// cli_update_test: pak update writes an archive anew from a tree, copying
// the stored bytes of every file whose size, mode and time its old entry
// holds and compressing the rest; with --delete the result is byte for byte
// what pakcreate makes of the same tree at the same level. pak delete writes
// the archive without the entries its PATHs select. A run that fails leaves
// the old archive as it was, and no other name beside it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fcntl.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

ToolRun pak(const std::vector<std::string>& args, const std::string& cwd,
            const RunLimits& limits = {}) {
  std::vector<std::string> all = {"pak"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(PAK_PATH, all, cwd, limits);
}

ToolRun pakcreate(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all = {"pakcreate", "-q"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(PAKCREATE_PATH, all, cwd);
}

void setTime(const std::string& path, long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Every file and directory of dir at one time, so that a test changes a
// file's time only where it means to.
void settle(const std::string& dir) {
  for (const auto& node : listTree(dir)) setTime(dir + "/" + node.first, 1000000000);
}

// What extraction of archive leaves, in a fresh folder below root.
Tree extracted(const std::string& root, const std::string& archive) {
  static int n = 0;
  const std::string dir = root + "/x" + std::to_string(n++);
  mkdir(dir.c_str(), 0755);
  ToolRun run = runExtractor(archive, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return listTree(dir);
}

// The closing line without its time: "pak update: a.pak: 1 changed, ..., 3 copied".
std::string countsOf(const std::string& err) {
  size_t in = err.rfind(" in ");
  return in == std::string::npos ? err : err.substr(0, in);
}

// The names in the folder root itself.
std::vector<std::string> namesIn(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& node : listTree(root)) {
    const std::string& path = node.first;
    size_t slash = path.find('/');
    if (slash == std::string::npos || slash == path.size() - 1) names.push_back(path);
  }
  return names;
}

const Tree kTree = {{"a", "aaaa"},          {"b", "bbbbbbbb"},     {"sub/", ""},
                    {"sub/c", "cc"},        {"sub/d", "dddddd"},   {"sub/deep/", ""},
                    {"sub/deep/e", "eeeee"}, {"empty/", ""}};

struct UpdateCase {
  const char* what;
  std::vector<std::string> pack_options;  // the first pack's and the update's
  std::function<void(const std::string& tree)> edit;
  bool remove_missing = false;  // --delete
  std::string counts;           // the closing line, less its time
  // Extra files kept from the old archive beyond the tree (without --delete).
  Tree kept;
  // Bytes of random data at sub/noise, packed first and left as they are.
  size_t noise = 0;
};

std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 24);
  }
  return s;
}

std::vector<UpdateCase> updateCases() {
  std::vector<UpdateCase> cases;
  cases.push_back({"nothing changed", {}, [](const std::string&) {}, false,
                   "pak update: a.pak: 0 changed, 0 added, 0 removed, 6 copied", {}});
  cases.push_back({"nothing changed, with --delete", {"-9"}, [](const std::string&) {}, true,
                   "pak update: a.pak: 0 changed, 0 added, 0 removed, 6 copied", {}});
  // Of the six files (sub/large among them) the edits change three in size,
  // time or mode, add one and remove one; two stay as they were.
  auto edits = [](const std::string& tree) {
    writeFile(tree + "/sub/c", "CC");  // the same size, another time
    setTime(tree + "/sub/c", 1000000100);
    writeFile(tree + "/b", "longer b bytes");
    setTime(tree + "/b", 1000000000);  // another size, the same time
    chmod((tree + "/a").c_str(), 0600);  // another mode
    writeFile(tree + "/sub/new", "new");
    unlink((tree + "/sub/deep/e").c_str());
  };
  cases.push_back({"changed, added and removed", {}, edits, false,
                   "pak update: a.pak: 3 changed, 1 added, 0 removed, 3 copied",
                   {{"sub/deep/e", "eeeee"}}});
  cases.push_back({"changed, added and removed, with --delete", {}, edits, true,
                   "pak update: a.pak: 3 changed, 1 added, 1 removed, 2 copied", {}});
  cases.push_back({"the same at level 0", {"-0"}, edits, true,
                   "pak update: a.pak: 3 changed, 1 added, 1 removed, 2 copied", {}});
  // Without the metadata block nothing tells a file's mode and time: every
  // file is compressed again.
  cases.push_back({"an archive without the metadata block", {"--no-metadata"}, edits, true,
                   "pak update: a.pak: 5 changed, 1 added, 1 removed, 0 copied", {}});
  cases.push_back({"a file that became a directory", {},
                   [](const std::string& tree) {
                     unlink((tree + "/a").c_str());
                     mkdir((tree + "/a").c_str(), 0755);
                     writeFile(tree + "/a/inner", "i");
                   },
                   false, "pak update: a.pak: 0 changed, 1 added, 1 removed, 5 copied", {}});
  // A data area of more than 16 MiB is copied into the archive on threads,
  // in stretches that cross from the old archive's bytes to the new ones.
  cases.push_back({"a data area large enough to be copied on threads", {"-0", "-j", "3"}, edits,
                   true, "pak update: a.pak: 3 changed, 1 added, 1 removed, 3 copied", {},
                   size_t(20) << 20});
  return cases;
}

TEST(CliUpdateTest, UpdatesAsAFreshPackWould) {
  for (const UpdateCase& c : updateCases()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string root = box.root(), tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
    makeTree(tree, kTree);
    // A file large enough to be compressed in pieces, copied as a whole.
    writeFile(tree + "/sub/large", std::string(3 << 20, 'L') + "tail");
    if (c.noise != 0) writeFile(tree + "/sub/noise", randomBytes(c.noise, 11));
    settle(tree);
    std::vector<std::string> first = c.pack_options;
    first.insert(first.end(), {"a.pak", "tree"});
    ASSERT_EQ(pakcreate(first, root).status, 0);
    const std::string before = readFile(root + "/a.pak");
    const Tree old_tree = extracted(root, root + "/a.pak");

    c.edit(tree);
    setTime(tree, 1000000000);
    setTime(tree + "/sub", 1000000000);
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), c.pack_options.begin(), c.pack_options.end());
    if (c.remove_missing) args.push_back("--delete");
    args.insert(args.end(), {"a.pak", "tree"});
    ToolRun run = pak(args, root);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(countsOf(run.err), c.counts) << run.err;

    Tree expected = listTree(tree);
    for (const auto& kept : c.kept) expected.insert(kept);
    EXPECT_EQ(extracted(root, root + "/a.pak"), expected);
    if (c.remove_missing) {
      std::vector<std::string> fresh = c.pack_options;
      fresh.insert(fresh.end(), {"fresh.pak", "tree"});
      ASSERT_EQ(pakcreate(fresh, root).status, 0);
      EXPECT_TRUE(readFile(root + "/a.pak") == readFile(root + "/fresh.pak"))
          << "the updated archive is not the one pakcreate makes of the tree";
    }
    if (std::string(c.what).rfind("nothing changed", 0) == 0) {
      EXPECT_TRUE(readFile(root + "/a.pak") == before);
      EXPECT_EQ(extracted(root, root + "/a.pak"), old_tree);
    }
  }
}

// A file whose size, mode and time are those of its entry is not read: its
// stored bytes are copied, even where its bytes changed behind the times.
TEST(CliUpdateTest, AnUnchangedFileIsCopiedNotRead) {
  Sandbox box;
  const std::string root = box.root(), tree = root + "/tree";
  mkdir(tree.c_str(), 0755);
  makeTree(tree, {{"f", "first"}, {"g", "other"}});
  settle(tree);
  ASSERT_EQ(pakcreate({"a.pak", "tree"}, root).status, 0);
  writeFile(tree + "/f", "FIRST");
  settle(tree);
  ToolRun run = pak({"update", "a.pak", "tree"}, root);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(countsOf(run.err), "pak update: a.pak: 0 changed, 0 added, 0 removed, 2 copied");
  EXPECT_EQ(extracted(root, root + "/a.pak"), (Tree{{"f", "first"}, {"g", "other"}}));
}

// The operands, the list, the excludes and the prefix are pakcreate's.
TEST(CliUpdateTest, TakesPakcreatesOperands) {
  Sandbox box;
  const std::string root = box.root(), tree = root + "/tree";
  mkdir(tree.c_str(), 0755);
  makeTree(tree, {{"keep", "k"}, {"skip.tmp", "s"}, {"d/", ""}, {"d/f", "f"}});
  settle(tree);
  writeFile(root + "/list.txt", "keep\nskip.tmp\nd\n");
  const std::vector<std::string> options = {"-T", "list.txt", "--exclude", "*.tmp",
                                            "--prefix", "mods/m/"};
  std::vector<std::string> first = options;
  first.insert(first.end(), {"a.pak", "tree"});
  ASSERT_EQ(pakcreate(first, root).status, 0);
  writeFile(tree + "/d/f", "F2");
  std::vector<std::string> args = {"update", "--delete"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"a.pak", "tree"});
  ToolRun run = pak(args, root);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(countsOf(run.err), "pak update: a.pak: 1 changed, 0 added, 0 removed, 1 copied");
  std::vector<std::string> fresh = options;
  fresh.insert(fresh.end(), {"fresh.pak", "tree"});
  ASSERT_EQ(pakcreate(fresh, root).status, 0);
  EXPECT_TRUE(readFile(root + "/a.pak") == readFile(root + "/fresh.pak"));
  EXPECT_EQ(extracted(root, root + "/a.pak"),
            (Tree{{"mods/", ""}, {"mods/m/", ""}, {"mods/m/keep", "k"}, {"mods/m/d/", ""},
                  {"mods/m/d/f", "F2"}}));
}

// A run that fails writes nothing: the old archive stays whole, and no
// temporary name is left beside it.
TEST(CliUpdateTest, AFailedRunLeavesTheOldArchiveWhole) {
  POSIX_ONLY("a file size limit");
  Sandbox box;
  const std::string root = box.root(), tree = root + "/tree";
  mkdir(tree.c_str(), 0755);
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; i++) noise += char((x = x * 1103515245u + 12345u) >> 24);
  makeTree(tree, {{"a", noise}, {"b", "b"}});
  settle(tree);
  ASSERT_EQ(pakcreate({"a.pak", "tree"}, root).status, 0);
  const std::string before = readFile(root + "/a.pak");
  writeFile(tree + "/c", noise + "more");  // the new archive outgrows the limit
  writeFile(root + "/list.txt", "b\nnot-here\n");
  const std::vector<std::string> names = namesIn(root);

  struct Failing {
    const char* what;
    std::vector<std::string> args;
    RunLimits limits;
    int status;
    std::string message;
    std::string unsaid = "";  // what standard error must not hold ("" for nothing)
  };
  RunLimits small;
  small.file_size = 64 * 1024;
  const std::vector<Failing> failing = {
      {"a write past the file size limit", {"update", "a.pak", "tree"}, small, 1,
       "File too large"},
      {"a missing tree", {"update", "a.pak", "nowhere"}, {}, 1, "nowhere: cannot open"},
      {"a listed path that is missing", {"update", "-T", "list.txt", "a.pak", "tree"}, {}, 1,
       "pak: update: tree/not-here: cannot open: No such file or directory"},
      {"no archive to update", {"update", "none.pak", "tree"}, {}, 1, "none.pak"},
      // The archive is read while the tree is: its failure is told first, alone.
      {"no archive, and a listed path missing", {"update", "-T", "list.txt", "none.pak", "tree"},
       {}, 1, "none.pak", "not-here"},
      {"standard input as the archive", {"update", "-", "tree"}, {}, 2, "not standard input"},
      {"delete of a path not in it", {"delete", "a.pak", "not-there"}, {}, 1, "not-there"},
      {"delete past the file size limit", {"delete", "a.pak", "b"}, small, 1, "File too large"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.what);
    ToolRun run = pak(f.args, root, f.limits);
    EXPECT_EQ(run.status, f.status) << run.err;
    EXPECT_NE(run.err.find(f.message), std::string::npos) << run.err;
    if (!f.unsaid.empty()) {
      EXPECT_EQ(run.err.find(f.unsaid), std::string::npos) << run.err;
    }
    EXPECT_TRUE(readFile(root + "/a.pak") == before);
    EXPECT_EQ(namesIn(root), names);
  }
}

// The temporary names beside the archive in dir.
size_t temporaryNames(const std::string& dir) {
  size_t found = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) found += strstr(e->d_name, ".pakcreate-") != nullptr;
  closedir(d);
  return found;
}

// A signal while the new archive is being written: the temporary file goes,
// the old archive stays as it was; for pak update as for pakcreate, whose
// writer it shares.
TEST(CliUpdateTest, ASignalLeavesTheOldArchiveWhole) {
  POSIX_ONLY("signals");
  Sandbox box;
  const std::string root = box.root(), tree = root + "/tree";
  mkdir(tree.c_str(), 0755);
  std::string noise(64 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < noise.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(&noise[i], &x, 8);
  }
  makeTree(tree, {{"large", noise}, {"small", "s"}});
  settle(tree);
  ASSERT_EQ(pakcreate({"-0", "a.pak", "tree"}, root).status, 0);
  const std::string before = readFile(root + "/a.pak");
  writeFile(tree + "/small", "changed");
  struct Program {
    const char* path;
    std::vector<const char*> argv;
  };
  const std::vector<Program> programs = {
      {PAK_PATH, {"pak", "update", "-0", "a.pak", "tree", nullptr}},
      {PAKCREATE_PATH, {"pakcreate", "-0", "a.pak", "tree", nullptr}}};
  for (const Program& program : programs)
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(std::string(program.argv[0]) + ", " + strsignal(sig));
    // A run may end between the temporary name's showing and the signal:
    // it then wrote the new archive whole, which is put back as it was for
    // the next try.
    int wstatus = 0;
    for (int attempt = 0; attempt < 20; attempt++) {
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(122);
        if (chdir(root.c_str()) != 0) _exit(120);
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.path, const_cast<char* const*>(program.argv.data()));
        _exit(121);
      }
      bool ended = false;
      size_t seen = 0;
      for (long i = 0; i < 2000000 && !ended && seen == 0; i++) {
        seen = temporaryNames(root);
        ended = waitpid(pid, &wstatus, WNOHANG) == pid;
      }
      if (!ended) {
        kill(pid, sig);
        waitpid(pid, &wstatus, 0);
      }
      if (!(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) break;
      writeFile(root + "/a.pak", before);
    }
    ASSERT_FALSE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        << "every run ended before the signal came";
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig);
    EXPECT_EQ(temporaryNames(root), 0u);
    EXPECT_TRUE(readFile(root + "/a.pak") == before);
  }
}

// pak delete: what the PATHs select is gone, the rest as it was, byte for
// byte what pakcreate makes of the tree without them.
TEST(CliUpdateTest, DeleteLeavesOutWhatThePathsSelect) {
  struct DeleteCase {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> gone;  // removed from the tree for the fresh pack
    std::string counts;
  };
  const std::vector<DeleteCase> cases = {
      {"one file", {"a"}, {"a"}, "pak delete: a.pak: 1 removed, 4 copied"},
      {"a directory with its tree", {"sub"}, {"sub"}, "pak delete: a.pak: 3 removed, 2 copied"},
      {"a pattern and a file", {"sub/*/e", "b"}, {"sub/deep/e", "b"},
       "pak delete: a.pak: 2 removed, 3 copied"},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string root = box.root(), tree = root + "/tree";
    mkdir(tree.c_str(), 0755);
    makeTree(tree, kTree);
    settle(tree);
    ASSERT_EQ(pakcreate({"a.pak", "tree"}, root).status, 0);
    std::vector<std::string> args = {"delete", "a.pak"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    ToolRun run = pak(args, root);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(countsOf(run.err), c.counts);
    for (const std::string& gone : c.gone)
      ASSERT_EQ(system(("rm -r '" + tree + "/" + gone + "'").c_str()), 0);
    settle(tree);
    ASSERT_EQ(pakcreate({"fresh.pak", "tree"}, root).status, 0);
    EXPECT_TRUE(readFile(root + "/a.pak") == readFile(root + "/fresh.pak"));
    EXPECT_EQ(extracted(root, root + "/a.pak"), listTree(tree));
  }
}

}  // namespace
