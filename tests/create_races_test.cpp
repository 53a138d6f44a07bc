// SPDX-License-Identifier: MIT
// create_races_test: what pakcreate writes and reads stays what it found
// while the names around it change. The destination is opened once and a
// regular file is renamed into place only over what was checked; a source
// directory that becomes a link after the scan is refused, with -L too, and
// none of the bytes it leads to are packed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "create.h"
#include "tool_runner.h"

namespace {

std::string kindOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// The names in dir that pakcreate's temporary archives take.
std::vector<std::string> temporaryNames(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d))
    if (strstr(e->d_name, ".pakcreate-") != nullptr) found.push_back(e->d_name);
  closedir(d);
  return found;
}

// A process of the test's own, ended by its id.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::function<void()>& body) {
    pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// ARCHIVE swaps, as fast as a process can rename, between a link to a FIFO
// that a reader drains (standing in for /dev/null) and a second name of a
// regular file: the file is never written in place, the FIFO never
// renamed over, whatever moment each run meets.
TEST(CreateRacesTest, AnArchiveNameSwappedBetweenALinkAndAFileIsNeverWrittenInPlace) {
  Sandbox box;
  const std::string dir = box.root();
  makeTree(dir + "/tree", {{"a", std::string(3000, 'a')}, {"sub/", ""}, {"sub/b", "bee"}});
  writeFile(dir + "/keep", "KEEP");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  Child reader([&] {
    int fd = open((dir + "/fifo").c_str(), O_RDWR);  // never waits, never sees an end
    char buf[65536];
    while (fd >= 0 && read(fd, buf, sizeof buf) >= 0) {
    }
  });
  Child swapper([&] {
    if (chdir(dir.c_str()) != 0) return;
    for (;;) {
      unlink("l.tmp");
      if (symlink("fifo", "l.tmp") == 0) rename("l.tmp", "a.pak");
      unlink("r.tmp");
      if (link("keep", "r.tmp") == 0) rename("r.tmp", "a.pak");
    }
  });
  int written = 0;
  for (int i = 0; i < 200; i++) {
    ToolRun run = runProgram(PAKCREATE_PATH, {"pakcreate", "-q", "-j", "2", "a.pak", "tree"}, dir);
    // A refusal may name any step the swap met: the link's target, the
    // open, the rename.
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << " " << run.signal << run.err;
    written += run.status == 0;
    ASSERT_EQ(readFile(dir + "/keep"), "KEEP") << "try " << i << ": written in place";
    ASSERT_EQ(kindOf(dir + "/fifo"), "fifo") << "try " << i;
  }
  EXPECT_GT(written, 0);
  EXPECT_EQ(temporaryNames(dir), std::vector<std::string>());
}

// Runs pakcreate in this process with change() run between the scan and the
// packing.
int createWith(const std::string& archive, const std::string& tree, bool follow,
               const std::function<void()>& change, Failure* failure) {
  CreateOptions options;
  options.archive = archive;
  options.sources.directories = {tree};
  options.threads = 2;
  options.follow_links = follow;
  options.scanned = [&](uint64_t, uint64_t) { change(); };
  return createArchive(options, failure);
}

// What stands at ARCHIVE is checked again just before the rename: anything
// put there while packing is left as it is, and nothing is written.
TEST(CreateRacesTest, WhatAppearsAtTheArchiveWhilePackingIsNotRenamedOver) {
  struct Case {
    const char* what;
    bool existed;                 // a regular file stands at ARCHIVE at the start
    const char* becomes;          // "fifo", "file" (another one) or "link"
  };
  const Case kCases[] = {
      {"a file that becomes a FIFO", true, "fifo"},
      {"a file replaced by another", true, "file"},
      {"a file that becomes a link", true, "link"},
      {"no file, then a FIFO", false, "fifo"},
      {"no file, then a file", false, "file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string dir = box.root();
    makeTree(dir + "/tree", {{"a", "apple"}, {"sub/", ""}, {"sub/b", "bee"}});
    const std::string archive = dir + "/a.pak";
    if (c.existed) writeFile(archive, "OLD");
    writeFile(dir + "/other", "OTHER");
    Failure failure;
    int result = createWith(archive, dir + "/tree", false, [&] {
      // Made before the old name goes, the new file has an inode of its own.
      if (strcmp(c.becomes, "file") == 0) {
        writeFile(dir + "/new", "NEW");
        rename((dir + "/new").c_str(), archive.c_str());
        return;
      }
      unlink(archive.c_str());
      if (strcmp(c.becomes, "fifo") == 0) mkfifo(archive.c_str(), 0644);
      if (strcmp(c.becomes, "link") == 0) symlink("other", archive.c_str());
    }, &failure);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(failureText(failure), archive + ": changed while being written");
    EXPECT_EQ(kindOf(archive), c.becomes);
    if (strcmp(c.becomes, "file") == 0) {
      EXPECT_EQ(readFile(archive), "NEW");
    }
    EXPECT_EQ(readFile(dir + "/other"), "OTHER");
    EXPECT_EQ(temporaryNames(dir), std::vector<std::string>());
  }
}

// tree/sub turns into a link to secret/, whose files have the same sizes,
// after the scan: the files are read level by level below the tree's
// descriptor, so the link is refused (without -L it is never followed; with
// -L the files it leads to are not the ones the scan found).
TEST(CreateRacesTest, ALevelSwappedForALinkAfterTheScanIsRefused) {
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "-L" : "no -L");
    Sandbox box;
    const std::string dir = box.root();
    makeTree(dir + "/tree", {{"a", "apple"}, {"sub/", ""}, {"sub/b", "bee"},
                             {"sub/deep/", ""}, {"sub/deep/c", std::string(5000, 'c')}});
    makeTree(dir + "/secret", {{"b", "SEC"}, {"deep/", ""}, {"deep/c", std::string(5000, 'S')}});
    const std::string archive = dir + "/a.pak";
    Failure failure;
    int result = createWith(archive, dir + "/tree", follow, [&] {
      rename((dir + "/tree/sub").c_str(), (dir + "/sub.orig").c_str());
      symlink("../secret", (dir + "/tree/sub").c_str());
    }, &failure);
    EXPECT_EQ(result, -1);
    EXPECT_NE(failureText(failure).find(": changed while being packed"), std::string::npos)
        << failureText(failure);
    EXPECT_EQ(kindOf(archive), "missing") << "an archive was written";
    EXPECT_EQ(temporaryNames(dir), std::vector<std::string>());
  }
}

}  // namespace
