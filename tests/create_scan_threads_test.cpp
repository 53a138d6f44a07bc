// SPDX-License-Identifier: MIT
// create_scan_threads_test: the scan of a tree reads its directories on
// several threads, and what it finds is the same as on one: the tree (names,
// modes, times, which directories hold files), every refusal in the same
// order with the same count past those named, and where the archive itself
// was left out. Trees with links that lead to a directory twice or back up
// (-L) are in the table, for the scan then reads them again on one thread. A
// directory of many long names is read whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "create.h"
#include "tool_runner.h"

namespace {

void describe(const TreeDir& dir, const std::string& at, std::string* out) {
  *out += "d " + at + " " + std::to_string(dir.mode) + " " + std::to_string(dir.mtime_sec) +
          (dir.holds_files ? " holds\n" : "\n");
  for (const TreeFile& f : dir.files)
    *out += "f " + at + "/" + f.name + " " + std::to_string(f.size) + " " +
            std::to_string(f.mode) + " " + std::to_string(f.ino) + "\n";
  for (const TreeDir& sub : dir.dirs) describe(sub, at + "/" + sub.name, out);
}

void describeFindings(const std::vector<std::string>& skipped, const Refusals& refused,
                      std::string* out) {
  for (const std::string& s : skipped) *out += "skipped " + s + "\n";
  for (const Failure& f : refused.named) *out += "refused " + failureText(f) + "\n";
  *out += "more " + std::to_string(refused.more) + "\n";
}

// What scanTree and gatherSources find below root/top on threads threads.
std::string scanned(const std::string& root, const ScanLimits& base, int threads,
                    const std::vector<std::string>& excludes) {
  ScanLimits limits = base;
  limits.threads = threads;
  limits.excludes = excludes;
  std::string out;
  TreeDir top;
  std::vector<std::string> skipped;
  Refusals refused;
  Failure failure;
  out += "scan " + std::to_string(scanTree(root + "/top", limits, &top, &skipped, &refused,
                                           &failure)) + "\n";
  describe(top, "", &out);
  describeFindings(skipped, refused, &out);

  SourceOptions sources;
  sources.directories = {root + "/top"};
  sources.excludes = excludes;
  Gathered gathered;
  std::vector<std::string> skipped2;
  Refusals refused2;
  out += "gather " + std::to_string(gatherSources(sources, limits, &gathered, &skipped2,
                                                  &refused2, &failure)) + "\n";
  for (const GatheredFile& f : gathered.files)
    out += "file " + f.path + " " + f.top + " " + f.below + " " +
           std::to_string(f.status.size) + "\n";
  for (const GatheredDir& d : gathered.dirs)
    out += "dir " + d.path + " " + std::to_string(d.mode) + "\n";
  describeFindings(skipped2, refused2, &out);
  return out;
}

void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

struct ScanCase {
  const char* what;
  bool follow_links;
  std::vector<std::string> excludes;
  std::function<void(const std::string& top)> make;
  const char* found;  // a line of what the scan on one thread finds
};

TEST(CreateScanThreadsTest, TheThreadsNeverChangeWhatTheScanFinds) {
  const ScanCase cases[] = {
      {"a wide and deep tree, with empty directories and excludes",
       false,
       {"*.skip", "drop"},
       [](const std::string& top) {
         for (int i = 0; i < 30; i++) {
           const std::string d = top + "/d" + std::to_string(i);
           ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
           makeTree(d, {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/c/f", "x"}, {"e/", ""},
                        {"e/g/", ""},
                        {"f.skip", "s"}, {"drop/", ""}, {"drop/inner", "i"},
                        {"file" + std::to_string(i), std::string(size_t(i), 'y')}});
           chmod((d + "/e").c_str(), 0700);
         }
         writeFile(top + "/top-file", "t");
       },
       "d /d29/e 448 "},
      {"refusals in many directories, more than are named",
       false,
       {},
       [](const std::string& top) {
         for (int i = 0; i < 12; i++) {
           const std::string d = top + "/r" + std::to_string(i);
           ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
           makeTree(d, {{"sub/", ""}, {"sub/fine", "f"}});
           ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
           for (int k = 0; k < 10; k++) link("sub", d + "/l" + std::to_string(k));
           link("sub/fine", d + "/sub/to-fine");
         }
       },
       "more 44\n"},
      {"with -L: a directory reached twice and a link back up",
       true,
       {},
       [](const std::string& top) {
         makeTree(top, {{"real/", ""}, {"real/deep/", ""}, {"real/deep/f", "f"}, {"other/", ""},
                        {"other/g", "g"}});
         link("../real", top + "/other/again");
         link("../..", top + "/real/deep/up");
         link("real/deep/f", top + "/file-link");
         link("missing", top + "/dangling");
       },
       "leads back to the directory above it at"},
      {"the archive itself in the tree, at the top and as a link's target",
       true,
       {},
       [](const std::string& top) {
         makeTree(top, {{"a/", ""}, {"a/out.pak", "old archive"}, {"b/", ""}, {"b/keep", "k"}});
         link("../a/out.pak", top + "/b/to-archive");
       },
       "/top/b/to-archive\n"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string top = box.root() + "/top";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    c.make(top);
    ScanLimits limits;
    limits.follow_links = c.follow_links;
    struct stat folder;
    if (stat((top + "/a").c_str(), &folder) == 0) {
      limits.archive_dev = folder.st_dev;
      limits.archive_ino = folder.st_ino;
      limits.archive_name = "out.pak";
    }
    const std::string one = scanned(box.root(), limits, 1, c.excludes);
    EXPECT_NE(one.find(c.found), std::string::npos) << one;
    for (int threads : {2, 8, 0}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      EXPECT_EQ(scanned(box.root(), limits, threads, c.excludes), one);
    }
  }
}

// A directory whose names take many reads of the system's listing: every
// name is found once, on one thread and on several.
TEST(CreateScanThreadsTest, ADirectoryOfManyLongNamesIsReadWhole) {
  Sandbox box;
  const std::string top = box.root() + "/top";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 2000; i++) {
    char number[8];
    snprintf(number, sizeof number, "%04d", i);
    names.push_back(std::string(200, 'n') + number);
    writeFile(top + "/" + names.back(), "");
  }
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ScanLimits limits;
    limits.threads = threads;
    TreeDir dir;
    std::vector<std::string> skipped;
    Refusals refused;
    Failure failure;
    ASSERT_EQ(scanTree(top, limits, &dir, &skipped, &refused, &failure), 0);
    std::vector<std::string> found;
    for (const TreeFile& f : dir.files) found.push_back(f.name);
    EXPECT_EQ(found, names);
  }
}

}  // namespace
