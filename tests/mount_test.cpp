// SPDX-License-Identifier: MIT
// mount_test: a mounted archive shows exactly the tree and bytes pakextract
// creates, reads at any offset and from many readers at once, gives EIO for
// an item that does not inflate, refuses what pakextract refuses, and leaves
// no process behind once unmounted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "pak_builder.h"
#include "stream_cases.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// Why mounts cannot be tried here, or "".
std::string fuseMissing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable";
  if (findProgram("fusermount3").empty()) return "fusermount3 is not installed";
  return "";
}

#define SKIP_WITHOUT_FUSE()                                      \
  do {                                                           \
    std::string why = fuseMissing();                             \
    if (!why.empty()) GTEST_SKIP() << "no FUSE mounts: " << why; \
  } while (0)

bool isMounted(const std::string& mountpoint) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == mountpoint) return true;
  }
  return false;
}

// The processes running `pak mount ... MOUNTPOINT`.
std::vector<pid_t> mountProcesses(const std::string& mountpoint) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = readdir(proc)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(s, arg, '\0')) args.push_back(arg);
    bool mount = false;
    for (const std::string& a : args) mount = mount || a == "mount";
    if (mount && !args.empty() && args.back() == mountpoint) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// Polls until done() holds, for at most ten seconds.
bool waitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void unmount(const std::string& mountpoint) {
  if (!isMounted(mountpoint)) return;
  ToolRun u = runProgram(findProgram("fusermount3"), {"fusermount3", "-u", mountpoint}, "/");
  EXPECT_EQ(u.status, 0) << u.err;
}

// An archive mounted in the background (the way a user runs it) at
// box.root()/mnt, unmounted at the end.
class Mounted {
 public:
  Mounted(Sandbox& box, const std::string& archive) : Mounted(box, std::vector<std::string>{archive}) {}
  // pak mount with args (options and archives) before the mount point.
  Mounted(Sandbox& box, const std::vector<std::string>& args) : mountpoint_(box.root() + "/mnt") {
    mkdir(mountpoint_.c_str(), 0755);
    std::vector<std::string> argv = {"pak", "mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(mountpoint_);
    run_ = runProgram(PAK_PATH, argv, box.root());
    // The program returns once the mount is ready.
    ok_ = run_.status == 0 && isMounted(mountpoint_);
    if (ok_) pids_ = mountProcesses(mountpoint_);
  }
  ~Mounted() {
    unmount(mountpoint_);
    EXPECT_TRUE(waitFor([&] { return mountProcesses(mountpoint_).empty(); }))
        << "a pak mount process is left behind";
  }
  bool ok() const { return ok_; }
  const ToolRun& run() const { return run_; }
  const std::string& path() const { return mountpoint_; }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::string mountpoint_;
  ToolRun run_;
  bool ok_ = false;
  std::vector<pid_t> pids_;
};

// `pak mount -f` started by the test itself, its standard error in a file.
// stop() unmounts it (with fusermount3 -u or a signal) and returns its exit
// status; a sanitizer report makes that non-zero.
class Foreground {
 public:
  Foreground(Sandbox& box, const std::string& archive)
      : mountpoint_(box.root() + "/fg"), err_path_(box.root() + "/fg.err") {
    mkdir(mountpoint_.c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
      execl(PAK_PATH, "pak", "mount", "-f", archive.c_str(), mountpoint_.c_str(),
            static_cast<char*>(nullptr));
      _exit(121);
    }
    ok_ =
        waitFor([&] { return isMounted(mountpoint_) || waitpid(pid_, &status_, WNOHANG) != 0; }) &&
        isMounted(mountpoint_);
  }
  ~Foreground() {
    if (pid_ > 0) stop(false);
  }
  int stop(bool by_signal) {
    if (by_signal)
      kill(pid_, SIGTERM);
    else
      unmount(mountpoint_);
    if (waitpid(pid_, &status_, 0) != pid_) status_ = -1;
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return mountpoint_; }
  std::string err() const { return readFile(err_path_); }

 private:
  std::string mountpoint_, err_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ok_ = false;
};

FixtureEntry withType(FixtureEntry e, uint32_t type) {
  e.type = type;
  return e;
}

// What the mount shows beside the bytes: kind, mode, owner, size and time.
Tree describe(const std::string& dir) {
  return describeTree(dir, [](const std::string&, const struct stat& st) {
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " "
      << st.st_size << " " << st.st_mtime;
    return s.str();
  });
}

struct TreeCase {
  const char* what;
  std::vector<FixtureEntry> entries;
};

std::vector<TreeCase> treeCases() {
  FixtureEntry short_stream = fileEntry("short", "the stream ends before the size does");
  short_stream.extracted_size = 5000;
  FixtureEntry nothing_stored = fileEntry("zeros", "");
  nothing_stored.compressed_size = 0;
  nothing_stored.extracted_size = 3000;
  nothing_stored.stored = std::string();
  FixtureEntry junk_after = fileEntry("junk", "data then junk");
  junk_after.stored = rawDeflate("data then junk") + "JUNKJUNK";
  FixtureEntry empty_stream = fileEntry("empty", "");
  empty_stream.stored = emptyDeflateStream();
  // The last item's declared bytes pass the archive's end: they read as zeros.
  FixtureEntry past_end = fileEntry("last", "the archive ends inside this item's bytes");
  past_end.compressed_size = uint32_t(rawDeflate(past_end.data).size() + 4000);
  return {
      {"climbs back to the top directory",
       {dirEntry("data"), dirEntry("maps"), fileEntry("a.bin", "map a"), dirEntry("sound"),
        dirEntry("fx"), fileEntry("c.wav", "wave c"), dirEntry("more"),
        fileEntry("d.txt", "deep")}},
      {"the last of several items at one path",
       {fileEntry("same", "first"), dirEntry("d"), fileEntry("x", "one"), fileEntry("x", "two"),
        fileEntry("../same", "second, from below")}},
      {"empty files and files of zeros",
       {empty_stream, nothing_stored, fileEntry("e2", ""), withType(fileEntry("t17", "17"), 17)}},
      {"short streams and stored bytes past the stream or the archive",
       {short_stream, junk_after, past_end}},
      {"empty directories",
       {dirEntry("empty"), fileEntry("f", "x"), dirEntry("a"), dirEntry("b"), dirEntry("c"),
        dirEntry("lone")}},
      {"control bytes and levels inside names",
       {dirEntry("ctl\x01\x1b[31m"), fileEntry("tab\tname\x7f", "c"), fileEntry("sub/../in", "i"),
        dirEntry("./dot/"), fileEntry(".//c", "levels"), dirEntry("dot"),
        fileEntry("\xff\xfe", "high bytes")}},
  };
}

// Each archive of the table mounted and extracted: the same tree, bytes and
// kinds, with the mount's modes, owner and time.
TEST(MountTest, TreeIsWhatTheExtractorCreates) {
  SKIP_WITHOUT_FUSE();
  for (const TreeCase& c : treeCases()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    FixtureArchive a;
    a.entries = c.entries;
    std::string archive = box.writeArchive(buildArchive(a));
    ToolRun ex = runExtractor(archive, box.work());
    ASSERT_EQ(ex.status, 0) << ex.err;
    Mounted m(box, archive);
    ASSERT_TRUE(m.ok()) << m.run().err;
    EXPECT_EQ(listTree(m.path()), listTree(box.work()));

    struct stat ast;
    ASSERT_EQ(stat(archive.c_str(), &ast), 0);
    Tree expected;
    for (const auto& entry : listTree(box.work())) {
      bool dir = entry.first.back() == '/';
      std::ostringstream s;
      s << std::oct << (dir ? (S_IFDIR | 0555) : (S_IFREG | 0444)) << std::dec << " " << getuid()
        << ":" << getgid() << " " << (dir ? 0 : entry.second.size()) << " " << ast.st_mtime;
      expected[entry.first] = dir ? "" : s.str();
    }
    EXPECT_EQ(describe(m.path()), expected);
    struct stat top;
    ASSERT_EQ(stat(m.path().c_str(), &top), 0);
    EXPECT_EQ(top.st_mode, mode_t(S_IFDIR | 0555));
  }
}

// Entries that extraction cannot create are left out, and the entries after
// them are shown, up to a file that names a directory, where extraction
// stops.
TEST(MountTest, WhatTheExtractorCannotCreateIsLeftOut) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive a;
  a.entries = {
      fileEntry("nodir/f", "its directory was never created"),
      fileEntry("x", "a file"),
      dirEntry("x"),  // mkdir over a file fails
      fileEntry("y", "inside a file"),
      dirEntry("../d"),  // "x/../d" is d
      fileEntry("in-d", "kept"),
      fileEntry("../d", "at the path of a directory"),
      dirEntry("missing/deeper"),  // climbs back to the top; mkdir without its parent fails
      fileEntry("g", "inside it"),
      fileEntry("../../after", "shown"),
      fileEntry("dir/", "names a directory"),
      fileEntry("later", "not shown"),
  };
  Sandbox box;
  Mounted m(box, box.writeArchive(buildArchive(a)));
  ASSERT_TRUE(m.ok()) << m.run().err;
  Tree expected = {{"x", "a file"}, {"d/", ""}, {"d/in-d", "kept"}, {"after", "shown"}};
  EXPECT_EQ(listTree(m.path()), expected);
  // Inode numbers follow the index: entry i is i + 2, the top 1.
  const std::pair<const char*, ino_t> inodes[] = {
      {"", 1}, {"/x", 3}, {"/d", 6}, {"/d/in-d", 7}, {"/after", 11}};
  for (const auto& p : inodes) {
    struct stat st;
    ASSERT_EQ(stat((m.path() + p.first).c_str(), &st), 0) << p.first;
    EXPECT_EQ(st.st_ino, p.second) << p.first;
  }
  // The extractor stops at the first of them with a message.
  ToolRun ex = runExtractor(box.root() + "/a.pak", box.work());
  EXPECT_NE(ex.status, 0);
  EXPECT_TRUE(listTree(box.work()).empty());
}

std::string preadAll(int fd, uint64_t off, size_t len) {
  std::string out(len, '\0');
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, &out[done], len - done, off_t(off + done));
    if (n <= 0) break;
    done += size_t(n);
  }
  out.resize(done);
  return out;
}

// Reads at random offsets and lengths of a multi-MiB item, with the kernel's
// cache of the file dropped before each so that the mount serves every one
// from its access points.
TEST(MountTest, ReadsAtAnyOffset) {
  SKIP_WITHOUT_FUSE();
  std::string big = sampleData(size_t(24) << 20, 1);
  FixtureEntry tail = fileEntry("tail", sampleData(300000, 2));
  tail.extracted_size = 300000 + (1 << 20);  // a zero tail of 1 MiB
  FixtureArchive a;
  a.entries = {fileEntry("before", "small"), fileEntry("big", big), tail};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  ASSERT_EQ(runExtractor(archive, box.work()).status, 0);
  Mounted m(box, archive);
  ASSERT_TRUE(m.ok()) << m.run().err;
  for (const char* name : {"big", "tail"}) {
    SCOPED_TRACE(name);
    std::string expected = readFile(box.work() + "/" + name);
    int fd = open((m.path() + "/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; i++) {
      uint64_t off = rng() % (expected.size() + 1000);
      size_t len = 1 + rng() % (i % 2 == 0 ? 4096 : 400000);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      std::string got = preadAll(fd, off, len);
      ASSERT_EQ(got, off >= expected.size() ? "" : expected.substr(off, len)) << "at " << off;
    }
    // Backwards through the file in pieces.
    std::string back;
    for (uint64_t end = expected.size(); end > 0;) {
      uint64_t off = end > 777777 ? end - 777777 : 0;
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      back.insert(0, preadAll(fd, off, size_t(end - off)));
      end = off;
    }
    EXPECT_TRUE(back == expected);
    close(fd);
  }
}

// Eight readers at once, each on files of its own and all on one shared file,
// against a mount in the foreground, which must end with status 0 (no
// sanitizer report) once unmounted.
TEST(MountTest, ConcurrentReadersGetTheirBytes) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive a;
  std::vector<std::string> datas;
  for (int i = 0; i < 8; i++) {
    datas.push_back(sampleData(size_t(3) << 20, unsigned(100 + i)));
    a.entries.push_back(fileEntry("f" + std::to_string(i), datas.back()));
  }
  std::string shared = sampleData(size_t(8) << 20, 99);
  a.entries.push_back(fileEntry("shared", shared));
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  Foreground m(box, archive);
  ASSERT_TRUE(m.ok()) << m.err();
  std::vector<std::string> failures(8);
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      std::string own = m.path() + "/f" + std::to_string(t);
      // The own file whole, sequentially, then both files at random.
      if (readFile(own) != datas[size_t(t)]) failures[size_t(t)] += "sequential read; ";
      int fd_own = open(own.c_str(), O_RDONLY);
      int fd_shared = open((m.path() + "/shared").c_str(), O_RDONLY);
      std::mt19937_64 rng{uint64_t(t)};
      for (int i = 0; i < 60 && fd_own >= 0 && fd_shared >= 0; i++) {
        bool use_shared = i % 2 == 1;
        const std::string& expected = use_shared ? shared : datas[size_t(t)];
        int fd = use_shared ? fd_shared : fd_own;
        uint64_t off = rng() % expected.size();
        size_t len = 1 + rng() % 300000;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (preadAll(fd, off, len) != expected.substr(off, len))
          failures[size_t(t)] += "at " + std::to_string(off) + "; ";
      }
      if (fd_own < 0 || fd_shared < 0) failures[size_t(t)] += "open; ";
      if (fd_own >= 0) close(fd_own);
      if (fd_shared >= 0) close(fd_shared);
    });
  }
  for (std::thread& r : readers) r.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(failures[size_t(t)], "") << "reader " << t;
  EXPECT_EQ(m.stop(false), 0) << m.err();
  EXPECT_FALSE(isMounted(m.path()));
}

// In the foreground SIGINT and SIGTERM unmount as fusermount3 -u does.
TEST(MountTest, SignalInTheForegroundUnmounts) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive a;
  a.entries = {fileEntry("f", "x")};
  Sandbox box;
  Foreground m(box, box.writeArchive(buildArchive(a)));
  ASSERT_TRUE(m.ok()) << m.err();
  EXPECT_EQ(readFile(m.path() + "/f"), "x");
  EXPECT_EQ(m.stop(true), 0) << m.err();
  EXPECT_FALSE(isMounted(m.path()));
}

// An item that does not inflate gives EIO on every read, however often it is
// opened; the items around it read as they should.
TEST(MountTest, ItemThatFailsGivesEIOAndTheOthersRead) {
  SKIP_WITHOUT_FUSE();
  std::string big = sampleData(size_t(3) << 20, 5);
  FixtureEntry garbage = fileEntry("garbage", "x");
  garbage.stored = std::string(100, '\xff');
  garbage.extracted_size = 2 << 20;
  FixtureEntry too_long = fileEntry("too-long", big);
  too_long.extracted_size = uint32_t(big.size() - 1);  // fails at its very end
  FixtureEntry cut = fileEntry("cut", big);
  cut.compressed_size = uint32_t(rawDeflate(big).size() - 10);
  // Last, so that its declared bytes run past the archive's end: the zeros
  // read there decode without end, and its open decides it after little output.
  FixtureEntry zeros = fileEntry("zeros", "");
  zeros.stored = zerosWithoutEnd();
  zeros.compressed_size = 0x28280c36;
  zeros.extracted_size = 0xff71616d;
  FixtureArchive a;
  a.entries = {fileEntry("good1", "first"), garbage, too_long, cut, fileEntry("good2", big), zeros};
  Sandbox box;
  Mounted m(box, box.writeArchive(buildArchive(a)));
  ASSERT_TRUE(m.ok()) << m.run().err;
  for (const char* name : {"garbage", "too-long", "cut", "zeros"}) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 2; round++) {
      int fd = open((m.path() + "/" + name).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << strerror(errno);
      char buf[4096];
      errno = 0;
      EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(pread(fd, buf, sizeof buf, 1 << 20), -1);
      EXPECT_EQ(errno, EIO);
      close(fd);
    }
  }
  EXPECT_EQ(readFile(m.path() + "/good1"), "first");
  EXPECT_TRUE(readFile(m.path() + "/good2") == big);
  struct stat st;
  ASSERT_EQ(stat((m.path() + "/too-long").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(big.size() - 1));
}

// An archive cut short while it is mounted: reads of what now lies past its
// end fail with EIO, of an item decided before as of one not yet opened, and
// the mount serves on (it reads the archive, it maps none of it: no SIGBUS).
TEST(MountTest, AnArchiveCutShortWhileMountedGivesEIO) {
  SKIP_WITHOUT_FUSE();
  const std::string big = randomBytes(size_t(12) << 20, 6);  // stored: decided on threads
  const std::string later = randomBytes(size_t(5) << 20, 7);
  FixtureArchive a;
  a.entries = {fileEntry("first", "first"), fileEntry("big", big), fileEntry("later", later)};
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(a));
  Mounted m(box, archive);
  ASSERT_TRUE(m.ok()) << m.run().err;
  int fd = open((m.path() + "/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  char buf[4096];
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), ssize_t(sizeof buf));  // decided: sound
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  ASSERT_EQ(truncate(archive.c_str(), st.st_size / 3), 0);  // inside big
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  errno = 0;
  EXPECT_EQ(pread(fd, buf, sizeof buf, off_t(big.size() - 5000)), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  fd = open((m.path() + "/later").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  errno = 0;
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_EQ(readFile(m.path() + "/first"), "first");
  EXPECT_TRUE(isMounted(m.path()));
  for (pid_t pid : m.pids()) EXPECT_EQ(kill(pid, 0), 0) << "the mount process ended";
}

// With the metadata block, each file shows its mode without the write bits
// and each directory its mode, both with their times to the nanosecond; a
// file whose bytes do not match its CRC-32 gives EIO for every read, where
// the others read whole.
TEST(MountTest, TheBlocksModesAndTimesAndChecksums) {
  SKIP_WITHOUT_FUSE();
  const std::string data = "a file stored as it is, a byte of it flipped";
  FixtureEntry mismatch = fileEntry("mismatch", data);
  std::string stored = rawDeflate(data, 0);
  stored[5 + data.size() / 2] ^= 0x20;  // past the stored block's head
  mismatch.stored = stored;
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("run", "#!/bin/sh\n"), fileEntry("mine", "m"), mismatch,
               dirEntry("open")};
  addMetadata(&a, {{0, 0750, 1000000000, 5},
                   {0, 0775, 1100000000, 123456789},
                   {0, 0600, 1200000000, 0},
                   {0, 0644, 1300000000, 0},
                   {0, 0777, -1, 0}});
  Sandbox box;
  Mounted m(box, box.writeArchive(buildArchive(a)));
  ASSERT_TRUE(m.ok()) << m.run().err;
  const struct {
    const char* path;
    mode_t mode;
    time_t sec;
    long nsec;
  } cases[] = {{"d", S_IFDIR | 0550, 1000000000, 5},
               {"d/run", S_IFREG | 0555, 1100000000, 123456789},
               {"d/mine", S_IFREG | 0400, 1200000000, 0},
               {"d/mismatch", S_IFREG | 0444, 1300000000, 0},
               {"d/open", S_IFDIR | 0555, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(stat((m.path() + "/" + c.path).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
  }
  EXPECT_EQ(readFile(m.path() + "/d/run"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(m.path() + "/d/mine"), "m");
  int fd = open((m.path() + "/d/mismatch").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  for (off_t offset : {off_t(0), off_t(7)}) {
    char buf[64];
    errno = 0;
    EXPECT_EQ(pread(fd, buf, sizeof buf, offset), -1);
    EXPECT_EQ(errno, EIO);
  }
  close(fd);
}

// What pakextract refuses at its index, pak mount refuses before mounting,
// with status 1 and a message naming the reason.
TEST(MountTest, RefusedArchivesAreNotMounted) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive good;
  good.entries = {dirEntry("d"), fileEntry("f", "data")};
  FixtureArchive bad_magic = good;
  bad_magic.magic = std::string("PAK\1", 4);
  FixtureArchive bad_index = good;
  bad_index.stored_index = std::string(50, '\xff');
  FixtureArchive small_index = good;
  small_index.extracted_size = uint32_t(buildIndex(good).size() - 1);
  FixtureArchive climbs = good;
  climbs.entries.push_back(dirEntry("../../out"));
  FixtureArchive absolute;
  absolute.entries = {fileEntry("/etc/passwd", "x")};
  FixtureArchive file_climbs = good;
  file_climbs.entries.push_back(fileEntry("../../x\x01", "x"));
  FixtureArchive override_climbs = good;
  override_climbs.entries.push_back(fileEntry("../../x\xe2\x80\xae", "x"));
  const std::string whole = buildArchive(good);
  // The index as one stored block: cut inside its length check, the zeros
  // read in place of the rest fail the check (zeros elsewhere could inflate).
  FixtureArchive stored_as_block = good;
  const std::string index = buildIndex(good);
  const uint16_t len = uint16_t(index.size());
  stored_as_block.stored_index = std::string("\x01", 1) + char(len & 0xff) + char(len >> 8) +
                                 char(~len & 0xff) + char((~len >> 8) & 0xff) + index;
  const std::string stored_whole = buildArchive(stored_as_block);
  // A damaged header or index gives 2, a refused entry 1.
  const struct {
    const char* what;
    std::string bytes;
    int status;
    std::string message;
  } cases[] = {
      {"empty file", "", 2, "not a PAK archive"},
      {"shorter than the header", whole.substr(0, 39), 2, "not a PAK archive"},
      {"wrong magic", buildArchive(bad_magic), 2, "not a PAK archive"},
      {"the index does not inflate", buildArchive(bad_index), 2, "the index is damaged"},
      {"the index is larger than declared", buildArchive(small_index), 2, "the index is damaged"},
      {"the archive ends inside the index", stored_whole.substr(0, 40 + 3), 2,
       "the index: truncated: " + std::to_string(stored_as_block.stored_index->size() - 3) +
           " of its " + std::to_string(stored_as_block.stored_index->size()) +
           " stored bytes are missing"},
      {"a directory climbs out", buildArchive(climbs), 1, "outside the folder: d/../../out/"},
      {"an absolute path", buildArchive(absolute), 1, "outside the folder: /etc/passwd"},
      {"a file climbs out", buildArchive(file_climbs), 1, "outside the folder: d/../../x\\x01"},
      {"a name with a direction override climbs out", buildArchive(override_climbs), 1,
       "outside the folder: d/../../x\\xe2\\x80\\xae"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string archive = box.writeArchive(c.bytes);
    std::string mnt = box.root() + "/mnt";
    mkdir(mnt.c_str(), 0755);
    ToolRun run = runProgram(PAK_PATH, {"pak", "mount", archive, mnt}, box.root());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find("pak mount: " + archive + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(isMounted(mnt));
    unmount(mnt);
    EXPECT_TRUE(mountProcesses(mnt).empty());
  }
}

// An archive that ends inside its stored index, where the bytes there and
// zeros for the rest still inflate to the index, is mounted as pakextract
// extracts it: the index is judged by its inflation alone.
TEST(MountTest, AnIndexCutWhereItStillInflatesIsMounted) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive a;
  a.entries = {dirEntry("d"), dirEntry("d/e")};
  // The stored index ends in a byte after its stream, which the archive
  // lacks: read as zero, it changes nothing.
  a.stored_index = rawDeflate(buildIndex(a)) + std::string(1, '\0');
  const std::string whole = buildArchive(a);
  Sandbox box;
  std::string archive = box.writeArchive(whole.substr(0, 40 + a.stored_index->size() - 1));
  ToolRun ex = runExtractor(archive, box.work());
  ASSERT_EQ(ex.status, 0) << ex.err;
  Mounted m(box, archive);
  ASSERT_TRUE(m.ok()) << m.run().err;
  EXPECT_EQ(listTree(m.path()), listTree(box.work()));
}

// The archive must be a file that can be read at any offset; the mount
// point must be a directory; usage errors have status 2.
TEST(MountTest, ArgumentsThatCannotBeMounted) {
  SKIP_WITHOUT_FUSE();
  Sandbox box;
  FixtureArchive a;
  a.entries = {fileEntry("f", "x")};
  std::string archive = box.writeArchive(buildArchive(a));
  std::string fifo = box.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string mnt = box.root() + "/mnt";
  mkdir(mnt.c_str(), 0755);
  // A mount would hide what the folder holds.
  std::string full = box.root() + "/full";
  mkdir(full.c_str(), 0755);
  writeFile(full + "/kept", "kept");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{fifo, mnt}, 1, "fifo: not a file"},
      {{box.root(), mnt}, 1, ": not a file"},
      {{box.root() + "/none.pak", mnt}, 1, "none.pak: cannot open: No such file"},
      {{box.root() + "/none\xc2\x9b.pak", mnt}, 1, "none\\xc2\\x9b.pak: cannot open"},
      {{archive, box.root() + "/none"}, 1, "none: No such file or directory"},
      {{archive, box.root() + "/none\x1b"}, 1, "none\\x1b: No such file or directory"},
      {{archive, archive}, 1, "not a directory"},
      {{archive, full}, 1, "full: not an empty directory"},
      {{archive}, 2, "pak mount: an ARCHIVE and a MOUNTPOINT are needed\nTry 'pak help mount'.\n"},
      {{archive, mnt, "extra"}, 1, "mnt: not a file"},
      {{"-o", "rw", archive, mnt}, 2, "-o rw: the mount is read-only"},
      {{"-oallow_other,rw", archive, mnt}, 2, "-o rw: the mount is read-only"},
      {{"-o", "ro,writeback_cache", archive, mnt}, 2, "-o writeback_cache: the mount is read-only"},
      {{"-o", "uid=root", archive, mnt}, 2, "-o uid=root: not a number"},
      {{"-o", "gid=", archive, mnt}, 2, "-o gid=: not a number"},
      {{archive, mnt, "-o"}, 2, "-o needs OPTIONS"},
      {{"-o", "no_such_option", archive, mnt}, 2,
       "cannot start a FUSE session with -o no_such_option"},
      {{"-x", archive, mnt}, 2, "unknown option -x"},
      {{"-\x1b[2J", archive, mnt}, 2, "unknown option -\\x1b[2J\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pak", "mount"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    ToolRun run = runProgram(PAK_PATH, args, box.root());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(isMounted(mnt));
  }
  ToolRun help = runProgram(PAK_PATH, {"pak", "mount", "--help"}, box.root());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: pak mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT"),
            std::string::npos);
}

// Several archives mounted as one are the tree that `pak extract` of each in
// turn into one empty folder leaves; -o's options reach the mount (the owner
// shown, default_permissions), and each archive with truncated files says so
// in one line as it mounts.
TEST(MountTest, ArchivesLaidOverOneAnother) {
  SKIP_WITHOUT_FUSE();
  Sandbox box;
  FixtureArchive base, patch, hotfix;
  base.entries = {fileEntry("lone", "base lone"), dirEntry("maps"), fileEntry("a.map", "base a"),
                  fileEntry("b.map", "base b"), dirEntry("../sound"), fileEntry("x.wav", "wave")};
  FixtureEntry cut = fileEntry("cut", "the archive ends inside this item's bytes");
  cut.compressed_size = uint32_t(rawDeflate(cut.data).size() + 4000);
  patch.entries = {fileEntry("sound", "a file over a directory"), dirEntry("lone"),
                   fileEntry("in", "below a file"), dirEntry("../maps"),
                   fileEntry("a.map", "patched a"), fileEntry("c.map", "new c"), cut};
  hotfix.entries = {dirEntry("maps"), fileEntry("a.map", "hotfix a")};
  std::vector<std::string> archives = {box.writeArchive(buildArchive(base), "base.pak"),
                                       box.writeArchive(buildArchive(patch), "patch.pak"),
                                       box.writeArchive(buildArchive(hotfix), "hotfix.pak")};
  for (const std::string& archive : archives) {
    ToolRun ex = runProgram(PAK_PATH, {"pak", "extract", "-q", "-C", box.work(), archive}, box.root());
    EXPECT_LE(ex.status, 1) << ex.err;
  }
  std::vector<std::string> args = {"-o", "default_permissions,uid=1234", "-ogid=4321"};
  args.insert(args.end(), archives.begin(), archives.end());
  Mounted m(box, args);
  ASSERT_TRUE(m.ok()) << m.run().err;
  EXPECT_EQ(listTree(m.path()), listTree(box.work()));
  EXPECT_EQ(readFile(m.path() + "/maps/a.map"), "hotfix a");
  EXPECT_EQ(readFile(m.path() + "/sound/x.wav"), "wave");  // no file over the directory
  EXPECT_EQ(readFile(m.path() + "/lone"), "base lone");    // no directory over the file
  EXPECT_EQ(m.run().err, "pak mount: " + archives[1] +
                            ": 1 file is truncated (the archive ends inside its stored bytes): "
                            "maps/cut\n");
  struct stat st;
  ASSERT_EQ(stat((m.path() + "/maps/c.map").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_t(1234));
  EXPECT_EQ(st.st_gid, gid_t(4321));
}

// Files read whole as a reader first reads them, from what the kernel keeps
// of each once it is decided: the bytes of the entry shown and no other,
// where the data ends inside a page, where zeros follow a stream that ends
// short, and where a later entry at the path was tried and refused at its
// very end.
TEST(MountTest, FirstReadsShowTheDecidedBytes) {
  SKIP_WITHOUT_FUSE();
  Sandbox box;
  // Decided on threads, and stored in the cache beside the decision.
  const std::string big = randomBytes((size_t(9) << 20) + 4321, 11);
  // Each entry of the patch declares its path's size, so that the choice
  // waits for the open: one byte too long, it fails at its very end.
  const std::string other = randomBytes(big.size() + 1, 12);
  FixtureEntry tail = fileEntry("tail", sampleData(300001, 13));
  tail.extracted_size = 300001 + 20000;
  FixtureEntry too_long = fileEntry("big", other);
  too_long.extracted_size = uint32_t(other.size() - 1);
  FixtureEntry small_too_long = fileEntry("small", sampleData(5001, 15));
  small_too_long.extracted_size = 5000;
  FixtureArchive base, patch;
  base.entries = {fileEntry("big", big), tail, fileEntry("small", sampleData(5000, 14))};
  patch.entries = {too_long, small_too_long};
  std::vector<std::string> archives = {box.writeArchive(buildArchive(base), "base.pak"),
                                       box.writeArchive(buildArchive(patch), "patch.pak")};
  for (const std::string& archive : archives)
    EXPECT_LE(runProgram(PAK_PATH, {"pak", "extract", "-q", "-C", box.work(), archive}, box.root())
                  .status,
              1);
  Mounted m(box, archives);
  ASSERT_TRUE(m.ok()) << m.run().err;
  for (const char* name : {"big", "tail", "small"}) {
    SCOPED_TRACE(name);
    const std::string expected = readFile(box.work() + "/" + name);
    EXPECT_TRUE(readFile(m.path() + "/" + name) == expected);
    EXPECT_TRUE(readFile(m.path() + "/" + name) == expected);  // as the kernel keeps it
  }
  EXPECT_TRUE(readFile(box.work() + "/big") == big);
}

// How many mounts stand at mountpoint.
int mountsAt(const std::string& mountpoint) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    n += point == mountpoint;
  }
  return n;
}

// A second mount on an active one is refused and leaves the first serving.
TEST(MountTest, AMountPointInUseIsRefused) {
  SKIP_WITHOUT_FUSE();
  Sandbox box;
  FixtureArchive a;
  a.entries = {fileEntry("f", "first")};
  FixtureArchive b;
  b.entries = {fileEntry("g", "second")};
  std::string second = box.writeArchive(buildArchive(b), "b.pak");
  Mounted m(box, box.writeArchive(buildArchive(a)));
  ASSERT_TRUE(m.ok()) << m.run().err;
  for (const std::string& point : {m.path(), m.path() + "/", m.path() + "/."}) {
    SCOPED_TRACE(point);
    ToolRun again = runProgram(PAK_PATH, {"pak", "mount", second, point}, box.root());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "pak mount: " + m.path() + ": already a mount point\n");
  }
  EXPECT_EQ(mountsAt(m.path()), 1);
  EXPECT_EQ(readFile(m.path() + "/f"), "first");
}

// Without -f the program returns once the mount is ready, leaving one
// process that serves it; fusermount3 -u ends that process.
TEST(MountTest, UnmountLeavesNoProcess) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive a;
  a.entries = {fileEntry("f", "x")};
  Sandbox box;
  std::string mnt;
  std::vector<pid_t> pids;
  {
    Mounted m(box, box.writeArchive(buildArchive(a)));
    ASSERT_TRUE(m.ok()) << m.run().err;
    mnt = m.path();
    pids = m.pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(readFile(mnt + "/f"), "x");
    unmount(mnt);
    EXPECT_TRUE(waitFor([&] { return kill(pids[0], 0) != 0 && errno == ESRCH; }))
        << "the daemon is still running after the unmount";
  }
  EXPECT_FALSE(isMounted(mnt));
}

// The process serving a mount in the background unmounts on SIGTERM too,
// also when it was given a mount point relative to where it started.
TEST(MountTest, SignalToTheBackgroundProcessUnmounts) {
  SKIP_WITHOUT_FUSE();
  FixtureArchive a;
  a.entries = {fileEntry("f", "x")};
  Sandbox box;
  box.writeArchive(buildArchive(a));
  std::string mnt = box.root() + "/rel";
  mkdir(mnt.c_str(), 0755);
  ToolRun run = runProgram(PAK_PATH, {"pak", "mount", "a.pak", "rel"}, box.root());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(isMounted(mnt));
  std::vector<pid_t> pids = mountProcesses("rel");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(readFile(mnt + "/f"), "x");
  kill(pids[0], SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !isMounted(mnt) && kill(pids[0], 0) != 0; }))
      << "still mounted or still running after SIGTERM";
  unmount(mnt);
}

}  // namespace
