// SPDX-License-Identifier: MIT
// engine_test: the engine, called in-process, leaves what a run in index
// order leaves on any number of threads, whether its observer stops it, lets
// it go on past a damaged item or has it keep existing files, and tells the
// observer of every entry in index order.
#include "engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "archive.h"
#include "inflate_parallel.h"
#include "output_file.h"
#include "pak_builder.h"
#include "tool_runner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENGINE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ENGINE_TEST_SANITIZED 1
#endif
#endif

namespace {

using Tree = std::map<std::string, std::string>;

const char* outcomeName(int outcome) {
  static const char* const names[] = {"done",    "kept",   "inflate",   "open",     "write",
                                      "outside", "memory", "no-output", "no-input", "name"};
  return outcome >= 0 && outcome < int(sizeof names / sizeof names[0]) ? names[outcome] : "?";
}

std::string describe(char kind, const PakPlacedEntry& e, const PakFileResult& r) {
  std::string s = std::string(1, kind) + " " + std::string(e.path()) + " " + outcomeName(r.outcome);
  if (r.sys_errno != 0) s += " errno " + std::to_string(r.sys_errno);
  if (r.damaged != 0) s += " damaged " + std::to_string(r.damaged);
  return s;
}

// Writes down every call; verdict, when set, says whether to stop.
class Recorder : public PakEngineObserver {
 public:
  std::vector<std::string> calls;
  size_t files = 0;
  std::function<int(char kind, size_t nth, const PakPlacedEntry&)> verdict;

  int file(const PakPlacedEntry& e, const PakFileResult& r) override {
    calls.push_back(describe('f', e, r));
    size_t nth = files++;
    return verdict ? verdict('f', nth, e) : 0;
  }
  int directory(const PakPlacedEntry& e, const PakFileResult& r) override {
    calls.push_back(describe('d', e, r));
    return verdict ? verdict('d', 0, e) : 0;
  }
  void blocked(const PakPlacedEntry& e, int error) override {
    calls.push_back("b " + std::string(e.path()) + " errno " + std::to_string(error));
  }
  void stopped(const PakPlacedEntry& e) override { calls.push_back("s " + std::string(e.path())); }
};

// An archive written to a sandbox and opened, with the folder it is
// extracted into.
class Opened {
 public:
  Opened(Sandbox& box, const FixtureArchive& a, const std::string& name = "a.pak") {
    std::string path = box.writeArchive(buildArchive(a), name);
    PakError error;
    ok_ = openArchive_pak(path.c_str(), &archive_, &error) == 0;
    EXPECT_TRUE(ok_) << describeError_pak(error);
    source_.fd = archive_.fd;
    source_.header = archive_.header;
    root_ = open(box.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(root_, 0);
  }
  ~Opened() {
    if (root_ >= 0) close(root_);
    closeArchive_pak(&archive_);
  }
  bool ok() const { return ok_ && root_ >= 0; }

  int extractIndex(const PakEngineOptions& options, PakEngineObserver* observer) {
    return extractIndex_pak(source_, archive_.index, archive_.index_size, root_, options, observer);
  }
  int extractPlan(const PakEngineOptions& options, PakEngineObserver* observer) {
    PakPlan plan;
    EXPECT_EQ(planIndex_pak(archive_.index, archive_.index_size, 0, &plan), 0);
    return extractPlan_pak(source_, plan, nullptr, root_, options, observer);
  }
  int decidePlan(const PakEngineOptions& options, PakEngineObserver* observer,
                 bool windows_names, const std::vector<char>* selected = nullptr) {
    PakPlan plan;
    EXPECT_EQ(planIndex_pak(archive_.index, archive_.index_size, 0, &plan, windows_names), 0);
    return decidePlan_pak(source_, plan, selected, options, observer);
  }

 private:
  PakArchive archive_;
  PakSource source_;
  int root_ = -1;
  bool ok_ = false;
};

PakEngineOptions threads(int n, bool keep = false) {
  PakEngineOptions o;
  o.threads = n;
  o.keep_existing = keep;
  return o;
}

// One run of extractIndex_pak on n threads into a fresh folder, expected to
// go through: the observer's calls and the tree left.
struct IndexRun {
  std::vector<std::string> calls;
  Tree tree;
};
IndexRun runIndex(const FixtureArchive& a, int n) {
  IndexRun run;
  Sandbox box;
  Opened o(box, a);
  EXPECT_TRUE(o.ok());
  if (!o.ok()) return run;
  Recorder rec;
  EXPECT_EQ(o.extractIndex(threads(n), &rec), 0);
  run.calls = rec.calls;
  run.tree = listTree(box.work());
  return run;
}

std::string content(int i) {
  std::string s;
  for (int j = 0; j < 200 + i * 37 % 3000; j++) s += char('a' + (i * 7 + j) % 23);
  return s;
}

constexpr int kDirs = 25, kPerDir = 8, kFiles = kDirs * kPerDir;

// "top", then kDirs directories below it with kPerDir files each; file k is
// the k-th file item of the index.
FixtureArchive manyFiles() {
  FixtureArchive a;
  a.entries.push_back(dirEntry("top"));
  int k = 0;
  for (int d = 0; d < kDirs; d++) {
    a.entries.push_back(dirEntry("d" + std::to_string(d)));  // climbs back to top
    for (int f = 0; f < kPerDir; f++, k++)
      a.entries.push_back(fileEntry("f" + std::to_string(f), content(k)));
  }
  return a;
}

std::string dirOf(int k) { return "top/d" + std::to_string(k / kPerDir) + "/"; }
std::string pathOf(int k) { return dirOf(k) + "f" + std::to_string(k % kPerDir); }
FixtureEntry& fileItem(FixtureArchive& a, int k) { return a.entries[1 + k / kPerDir + 1 + k]; }

// What a run in index order leaves when it writes files 0 .. last and
// directories up to dir_last, over what stood there before.
Tree inOrderTree(const Tree& before, int last, int dir_last) {
  Tree t = before;
  t["top/"] = "";
  for (int d = 0; d <= dir_last; d++) t["top/d" + std::to_string(d) + "/"] = "";
  for (int k = 0; k <= last; k++) t[pathOf(k)] = content(k);
  return t;
}

TEST(EngineTest, AStopTakesBackEverythingPastIt) {
  const Tree before = {{"top/", ""}, {"top/d24/", ""}, {"top/d24/f3", "older"}};
  const struct {
    const char* what;
    char kind;  // 'f': stop at file item k; 'd': at directory dk
    int k;
  } cases[] = {
      {"the first file", 'f', 0},
      {"the second file", 'f', 1},
      {"a file midway", 'f', 77},
      {"a late file", 'f', 150},
      {"the last file", 'f', kFiles - 1},
      {"a directory", 'd', 10},
      {"the last directory", 'd', kDirs - 1},
  };
  for (const auto& c : cases) {
    Tree trees[2];
    int slot = 0;
    for (int n : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(n));
      Sandbox box;
      makeTree(box.work(), before);
      Opened o(box, manyFiles());
      ASSERT_TRUE(o.ok());
      Recorder rec;
      const std::string stop_dir = "top/d" + std::to_string(c.k);
      rec.verdict = [&](char kind, size_t nth, const PakPlacedEntry& e) {
        if (c.kind == 'f') return kind == 'f' && nth == size_t(c.k) ? -1 : 0;
        return kind == 'd' && e.path() == stop_dir ? -1 : 0;
      };
      EXPECT_EQ(o.extractIndex(threads(n), &rec), -1);
      if (n > 1) {
        EXPECT_GT(lastEngineThreads_pak(), 1) << "the run went one entry at a time";
      }
      int last = c.kind == 'f' ? c.k : c.k * kPerDir - 1;
      int dir_last = c.kind == 'f' ? c.k / kPerDir : c.k;
      EXPECT_EQ(rec.files, size_t(last + 1));
      ASSERT_FALSE(rec.calls.empty());
      EXPECT_EQ(rec.calls.back(),
                c.kind == 'f' ? "f " + pathOf(c.k) + " done" : "d " + stop_dir + " done");
      trees[slot] = listTree(box.work());
      EXPECT_EQ(trees[slot], inOrderTree(before, last, dir_last));
      EXPECT_EQ(tempFileCount_pak(), 0u);
      slot++;
    }
    EXPECT_EQ(trees[0], trees[1]) << c.what;
  }
}

TEST(EngineTest, GoingOnPastADamagedItemWritesEveryOtherFile) {
  const struct {
    const char* what;
    std::function<void(FixtureEntry*)> damage;
  } cases[] = {
      {"stored bytes that do not inflate", [](FixtureEntry* e) { e->stored = "\xff\xff\xff"; }},
      {"more data than declared",
       [](FixtureEntry* e) { e->extracted_size = uint32_t(e->data.size() - 1); }},
  };
  const int bad = 101;
  for (const auto& c : cases) {
    for (int n : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(n));
      FixtureArchive a = manyFiles();
      c.damage(&fileItem(a, bad));
      Sandbox box;
      makeTree(box.work(), {{"top/", ""}, {"top/d12/", ""}, {pathOf(bad), "older"}});
      Opened o(box, a);
      ASSERT_TRUE(o.ok());
      Recorder rec;
      EXPECT_EQ(o.extractIndex(threads(n), &rec), 0);
      EXPECT_EQ(rec.files, size_t(kFiles));
      Tree expected = inOrderTree({}, kFiles - 1, kDirs - 1);
      expected[pathOf(bad)] = "older";  // a damaged item leaves the old file
      EXPECT_EQ(listTree(box.work()), expected);
      size_t inflate = 0;
      for (const std::string& call : rec.calls)
        if (call.find(" inflate") != std::string::npos) {
          inflate++;
          EXPECT_EQ(call, "f " + pathOf(bad) + " inflate");
        }
      EXPECT_EQ(inflate, 1u);
      EXPECT_EQ(tempFileCount_pak(), 0u);
    }
  }
}

// One file per path: the last entry that inflates is written, a path none
// of whose entries inflate keeps what stood there, and the entries the plan
// can never write and the one it stops at are named.
TEST(EngineTest, APlanRunWritesTheLastEntryThatInflates) {
  FixtureEntry f_bad = fileEntry("f", "second");
  f_bad.stored = "\xff\xff";
  FixtureEntry b_bad1 = fileEntry("b", "one"), b_bad2 = fileEntry("b", "two");
  b_bad1.stored = "\xff";
  b_bad2.extracted_size = 1;
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("f", "first"),      fileEntry("g", "G"),    f_bad, b_bad1,
               b_bad2,        fileEntry("../d", "blocked"), fileEntry("z/", "stop")};
  const std::vector<std::string> expected_calls = {
      "d d done",
      "f d/g done",
      "f d/f done damaged 1",
      "f d/b inflate damaged 1",
      "b d errno " + std::to_string(EISDIR),
      "s d/z",
  };
  for (int n : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    Sandbox box;
    makeTree(box.work(), {{"d/", ""}, {"d/b", "before"}});
    Opened o(box, a);
    ASSERT_TRUE(o.ok());
    Recorder rec;
    EXPECT_EQ(o.extractPlan(threads(n), &rec), 0);
    EXPECT_EQ(rec.calls, expected_calls);
    EXPECT_EQ(listTree(box.work()),
              (Tree{{"d/", ""}, {"d/b", "before"}, {"d/f", "first"}, {"d/g", "G"}}));
    EXPECT_EQ(tempFileCount_pak(), 0u);
  }
}

TEST(EngineTest, KeepingLeavesExistingFilesAsTheyAre) {
  const int kept = 26, dir_at = 40;
  const std::function<int(Opened&, const PakEngineOptions&, Recorder*)> runs[] = {
      [](Opened& o, const PakEngineOptions& opt, Recorder* r) { return o.extractIndex(opt, r); },
      [](Opened& o, const PakEngineOptions& opt, Recorder* r) { return o.extractPlan(opt, r); },
  };
  const char* const run_names[] = {"index", "plan"};
  for (int way = 0; way < 2; way++) {
    for (int n : {1, 4}) {
      SCOPED_TRACE(std::string(run_names[way]) + ", threads " + std::to_string(n));
      Sandbox box;
      const Tree before = {{"top/", ""},
                           {dirOf(kept), ""},
                           {pathOf(kept), "mine"},
                           {dirOf(dir_at), ""},
                           {pathOf(dir_at) + "/", ""}};
      makeTree(box.work(), before);
      Opened o(box, manyFiles());
      ASSERT_TRUE(o.ok());
      Recorder rec;
      runs[way](o, threads(n, true), &rec);
      Tree expected = inOrderTree({}, kFiles - 1, kDirs - 1);
      expected[pathOf(kept)] = "mine";
      expected.erase(pathOf(dir_at));
      expected[pathOf(dir_at) + "/"] = "";
      EXPECT_EQ(listTree(box.work()), expected);
      std::vector<std::string> odd;
      for (const std::string& call : rec.calls)
        if (call.compare(call.size() - 5, 5, " done") != 0) odd.push_back(call);
      EXPECT_EQ(odd, (std::vector<std::string>{
                         "f " + pathOf(kept) + " kept",
                         "f " + pathOf(dir_at) + " open errno " + std::to_string(EISDIR)}));
    }
  }
}

// Without keep_existing a directory at a file's path is no file to replace:
// the failure says so, on every path through the engine.
TEST(EngineTest, ADirectoryAtAFilesPathIsNamedAsOne) {
  for (int n : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    Sandbox box;
    makeTree(box.work(), {{"top/", ""}, {"top/d3/", ""}, {pathOf(30) + "/", ""}});
    Opened o(box, manyFiles());
    ASSERT_TRUE(o.ok());
    Recorder rec;
    EXPECT_EQ(o.extractIndex(threads(n), &rec), 0);
    std::vector<std::string> odd;
    for (const std::string& call : rec.calls)
      if (call.compare(call.size() - 5, 5, " done") != 0) odd.push_back(call);
    EXPECT_EQ(odd, (std::vector<std::string>{"f " + pathOf(30) + " open errno " +
                                             std::to_string(EISDIR)}));
  }
}

TEST(EngineTest, TheObserverSeesEntriesInIndexOrderOnAnyNumberOfThreads) {
  FixtureArchive a = manyFiles();
  fileItem(a, 60).stored = std::string("\x00\x01", 2);
  fileItem(a, 61).extracted_size = 3;
  a.entries.push_back(fileEntry("../x", "at the top"));
  a.entries.push_back(dirEntry("e"));  // climbs from top/d24 to top
  a.entries.push_back(fileEntry("g", "G"));
  a.entries.push_back(fileEntry("end/", "names a directory"));
  std::vector<std::string> runs[2];
  int slot = 0;
  for (int n : {1, 8}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    runs[slot++] = runIndex(a, n).calls;
    if (n > 1) {
      EXPECT_GT(lastEngineThreads_pak(), 1) << "the run went one entry at a time";
    }
  }
  // Every entry once, in the order placement gives them.
  std::vector<std::string> expected = {"d top done"};
  for (int k = 0; k < kFiles; k++) {
    if (k % kPerDir == 0)
      expected.push_back("d " + dirOf(k).substr(0, dirOf(k).size() - 1) + " done");
    expected.push_back("f " + pathOf(k) + (k == 60 || k == 61 ? " inflate" : " done"));
  }
  expected.push_back("f top/x done");
  expected.push_back("d top/e done");
  expected.push_back("f top/e/g done");
  expected.push_back("f top/e/end open errno " + std::to_string(EISDIR));
  EXPECT_EQ(runs[0], expected);
  EXPECT_EQ(runs[1], runs[0]);
}

// A directory entry whose parent is made only by a later entry fails in a
// run in index order, and a later entry at its path makes it: the files
// between the two cannot be written, and a run on threads must leave the
// same.
TEST(EngineTest, ADirectoryMadeOnlyOnItsSecondTryGivesOneThreadResults) {
  FixtureArchive a;
  // a/b (no a yet), a/b/x, a (climbs from a/b), a/b again, a/b/y.
  a.entries = {dirEntry("a/b"), fileEntry("x", "X"), dirEntry(".."), dirEntry("b"),
               fileEntry("y", "Y")};
  std::vector<std::string> calls[2];
  Tree trees[2];
  int slot = 0;
  for (int n : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    IndexRun run = runIndex(a, n);
    calls[slot] = run.calls;
    trees[slot++] = run.tree;
  }
  EXPECT_EQ(trees[0], (Tree{{"a/", ""}, {"a/b/", ""}, {"a/b/y", "Y"}}));
  EXPECT_EQ(trees[1], trees[0]);
  EXPECT_EQ(calls[1], calls[0]);
}

// Writes down each decision: the path, the outcome and, for a sound item,
// the bytes its stream made.
class Decisions : public PakEngineObserver {
 public:
  std::vector<std::string> calls;
  int file(const PakPlacedEntry& e, const PakFileResult& r) override {
    std::string s = std::string(e.path()) + " " + outcomeName(r.outcome);
    if (r.outcome == PAK_FILE_DONE) s += " " + std::to_string(r.produced);
    calls.push_back(s);
    return 0;
  }
  int directory(const PakPlacedEntry& e, const PakFileResult&) override {
    calls.push_back("directory " + std::string(e.path()));
    return 0;
  }
  void blocked(const PakPlacedEntry& e, int) override { calls.push_back("blocked " + std::string(e.path())); }
  void stopped(const PakPlacedEntry& e) override { calls.push_back("stop " + std::string(e.path())); }
};

// Bytes that deflate to about their own size, so that the item's stored
// size passes PAK_PARALLEL_MIN_STORED.
const std::string& largeData() {
  static const std::string data = [] {
    std::string d(size_t(PAK_PARALLEL_MIN_STORED) + (size_t(1) << 20), '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : d) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = char(x >> 56);
    }
    return d;
  }();
  return data;
}

// Deciding inflates every file entry of the plan up to the stop, each
// entry of a path and those it could never write included, writes nothing,
// and gives the same outcomes in index order on one thread and on four,
// where a large item is split over the threads.
TEST(EngineTest, DecidingGivesEveryFileEntryItsOutcomeAndWritesNothing) {
  FixtureEntry damaged = fileEntry("bad", "never");
  damaged.stored = "\xff\xff\xff";
  FixtureEntry over = fileEntry("over", "more than declared");
  over.extracted_size = 4;
  FixtureEntry short_data = fileEntry("short", "ends early");
  short_data.extracted_size = 100;
  FixtureEntry nothing_stored = fileEntry("zeros", "");
  nothing_stored.stored = "";
  nothing_stored.extracted_size = 50;
  FixtureEntry dup_bad = damaged;
  dup_bad.name = "p";
  FixtureEntry large = fileEntry("large", largeData());
  FixtureEntry large_over = large;
  large_over.extracted_size = uint32_t(largeData().size() - 1);
  const std::string large_size = std::to_string(largeData().size());
  const struct {
    const char* what;
    std::vector<FixtureEntry> entries;
    bool windows_names;
    std::vector<std::string> expected;
    bool large;
  } cases[] = {
      {"sound items",
       {dirEntry("d"), fileEntry("a", "alpha"), fileEntry("b", "")},
       false,
       {"d/a done 5", "d/b done 0"},
       false},
      {"damaged items",
       {fileEntry("x", "X"), damaged, over, fileEntry("y", "YY")},
       false,
       {"x done 1", "bad inflate", "over inflate", "y done 2"},
       false},
      {"data that ends short",
       {short_data, nothing_stored},
       false,
       {"short done 10", "zeros done 0"},
       false},
      {"a duplicate path, a file the plan cannot write, and the stop",
       {fileEntry("p", "one"), dirEntry("d"), fileEntry("../p", "three"), dup_bad,
        fileEntry("../d", "blocked"), fileEntry("z/", "stop"), fileEntry("after", "never")},
       false,
       {"p done 3", "p done 5", "d/p inflate", "d done 7", "stop d/z"},
       false},
      {"names Windows cannot hold",
       {fileEntry("con", "device"), fileEntry("ok", "fine"), fileEntry("a:b", "colon")},
       true,
       {"con name", "ok done 4", "a:b name"},
       false},
      {"a large item",
       {fileEntry("s", "small"), large, fileEntry("t", "tiny")},
       false,
       {"s done 5", "large done " + large_size, "t done 4"},
       true},
      {"a large item that does not fit its declared size",
       {large_over, fileEntry("t", "tiny")},
       false,
       {"large inflate", "t done 4"},
       true},
  };
  for (const auto& c : cases) {
    FixtureArchive a;
    a.entries = c.entries;
    for (int n : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(n));
      Sandbox box;
      Opened o(box, a);
      ASSERT_TRUE(o.ok());
      Decisions rec;
      EXPECT_EQ(o.decidePlan(threads(n), &rec, c.windows_names), 0);
      EXPECT_EQ(rec.calls, c.expected);
      if (c.large && n == 4) {
        EXPECT_EQ(lastEngineThreads_pak(), 4) << "the large item was not split";
      }
      EXPECT_EQ(listTree(box.work()), Tree{});
      EXPECT_EQ(tempFileCount_pak(), 0u);
    }
  }
}

// Deciding takes only the selected entries, and the same through
// extractPlan_pak with decide_only set, which writes nothing either.
TEST(EngineTest, DecidingTakesTheSelectedEntries) {
  FixtureEntry damaged = fileEntry("bad", "never");
  damaged.stored = "\xff";
  FixtureArchive a;
  a.entries = {fileEntry("a", "A"), damaged, fileEntry("c", "CCC"), fileEntry("d", "DDDD")};
  const std::vector<char> selected = {0, 1, 0, 1};
  for (int n : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(n));
    Sandbox box;
    Opened o(box, a);
    ASSERT_TRUE(o.ok());
    Decisions rec;
    EXPECT_EQ(o.decidePlan(threads(n), &rec, false, &selected), 0);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"bad inflate", "d done 4"}));
    PakEngineOptions options = threads(n);
    options.decide_only = true;
    Decisions all;
    EXPECT_EQ(o.extractPlan(options, &all), 0);
    EXPECT_EQ(all.calls,
              (std::vector<std::string>{"a done 1", "bad inflate", "c done 3", "d done 4"}));
    EXPECT_EQ(listTree(box.work()), Tree{});
  }
}

// Under an address-space limit the engine starts no more threads than fit
// in it, and still extracts.
TEST(EngineTest, AnAddressSpaceLimitCapsTheThreads) {
#ifdef ENGINE_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
#endif
  const rlim_t limit = rlim_t(96) << 20;
  Sandbox box;
  Opened o(box, manyFiles());
  ASSERT_TRUE(o.ok());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(200);
    Recorder rec;
    int r = o.extractIndex(threads(64), &rec);
    _exit(r == 0 && rec.files == size_t(kFiles) ? lastEngineThreads_pak() : 201);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int started = WEXITSTATUS(status);
  EXPECT_GE(started, 1);
  EXPECT_LE(started, int(limit / (rlim_t(8) << 20)));
  EXPECT_EQ(listTree(box.work()), inOrderTree({}, kFiles - 1, kDirs - 1));
}

}  // namespace
