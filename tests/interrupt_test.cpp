// SPDX-License-Identifier: MIT
// interrupt_test: SIGINT and SIGTERM leave no temporary name behind and only old or new files,
// however many replacements wait, and a signal the caller ignores stays ignored; for pakextract and
// pak extract.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

constexpr int kDirs = 8;
constexpr int kFilesPerDir = 250;
constexpr uint32_t kBigSize = 200u << 20;

std::string oldData(int d, int f) { return "old " + std::to_string(d) + " " + std::to_string(f); }
std::string newData(int d, int f) {
  return "new contents of " + std::to_string(d) + "/" + std::to_string(f) +
         std::string(f % 50, '+');
}
std::string filePath(int d, int f) {
  return "top/d" + std::to_string(d) + "/f" + std::to_string(f);
}

// A first item of 200 MiB of zeros, a few hundred bytes stored, that keeps a
// worker busy while the others finish the 2000 small files behind it.
const std::string& interruptArchive() {
  static const std::string archive = [] {
    FixtureArchive a;
    a.entries.push_back(dirEntry("top"));
    FixtureEntry big = fileEntry("big", "");
    big.stored = rawDeflate(std::string(kBigSize, '\0'), 9);
    big.extracted_size = kBigSize;
    a.entries.push_back(big);
    for (int d = 0; d < kDirs; d++) {
      a.entries.push_back(dirEntry("d" + std::to_string(d)));  // climbs back to top
      for (int f = 0; f < kFilesPerDir; f++)
        a.entries.push_back(fileEntry("f" + std::to_string(f), newData(d, f)));
    }
    return buildArchive(a);
  }();
  return archive;
}

// The tree the archive replaces: every file of it there already.
void makeOldTree(const std::string& work) {
  mkdir((work + "/top").c_str(), 0755);
  writeFile(work + "/top/big", "old big");
  for (int d = 0; d < kDirs; d++) {
    mkdir((work + "/top/d" + std::to_string(d)).c_str(), 0755);
    for (int f = 0; f < kFilesPerDir; f++) writeFile(work + "/" + filePath(d, f), oldData(d, f));
  }
}

bool isTemporary(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 12, ".pakextract-") == 0;
}

// The temporary names the tree below dir holds, each with its size and
// number of links.
std::vector<std::string> temporaryNames(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    if (strncmp(e->d_name, ".pakextract-", 12) == 0) {
      struct stat st;
      bool known = lstat(path.c_str(), &st) == 0;
      found.push_back(path + " (" + (known ? std::to_string(st.st_size) : "?") + " bytes, " +
                      (known ? std::to_string(st.st_nlink) : "?") + " links)");
    }
    if (e->d_type == DT_DIR) {
      std::vector<std::string> below = temporaryNames(path);
      found.insert(found.end(), below.begin(), below.end());
    }
  }
  closedir(d);
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Whether the big file is its old contents or whole zeros, read in pieces.
bool bigIsOldOrNew(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size != off_t(kBigSize)) return readFile(path) == "old big";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(1 << 20, '\0');
  bool zeros = true;
  ssize_t n;
  while (zeros && (n = read(fd, &buf[0], buf.size())) > 0)
    for (ssize_t i = 0; i < n && zeros; i++) zeros = buf[size_t(i)] == '\0';
  close(fd);
  return zeros;
}

struct Tool {
  const char* name;
  bool pak;
};

struct Interrupted {
  int status = -1;
  int signal = 0;
  size_t seen = 0;  // temporary names present when the signal was sent
  std::string err;
};

// Starts the tool on two threads in box.work(), with sig ignored if asked,
// waits (polling) until replacements wait under temporary names, sends sig
// and waits for the end.
Interrupted interruptRun(const Sandbox& box, const std::string& archive, const Tool& tool, int sig,
                         bool ignored) {
  const std::string err_path = box.root() + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || dup2(err, 2) < 0 || dup2(err, 1) < 0) _exit(122);
    int in = open(archive.c_str(), O_RDONLY);  // a standard input that is no terminal
    if (in < 0 || dup2(in, 0) < 0) _exit(122);
    if (chdir(box.work().c_str()) != 0) _exit(120);
    signal(sig, ignored ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (tool.pak) {
      execl(PAK_PATH, "pak", "extract", "-q", "-j", "2", archive.c_str(), (char*)nullptr);
    } else {
      setenv("PAKEXTRACT_THREADS", "2", 1);
      execl(PAKEXTRACT_PATH, "pakextract", archive.c_str(), (char*)nullptr);
    }
    _exit(121);
  }
  Interrupted run;
  int wstatus = 0;
  bool ended = false;
  // Bounded: the run ends by itself if no name ever shows.
  for (long i = 0; i < 2000000 && !ended; i++) {
    run.seen = temporaryNames(box.work()).size();
    if (run.seen > 0) break;
    ended = waitpid(pid, &wstatus, WNOHANG) == pid;
  }
  if (!ended) {
    kill(pid, sig);
    waitpid(pid, &wstatus, 0);
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.err = readFile(err_path);
  unlink(err_path.c_str());
  return run;
}


const Tool kTools[] = {{"pakextract", false}, {"pak extract", true}};

TEST(InterruptTest, ASignalLeavesNoTemporaryNameAndOnlyOldOrNewFiles) {
  const std::string& archive_bytes = interruptArchive();
  std::string leftovers;  // temporary names still there, with size and links
  for (const Tool& tool : kTools) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(tool.name) + ", " + strsignal(sig));
      Sandbox box;
      std::string archive = box.writeArchive(archive_bytes);
      makeOldTree(box.work());
      Interrupted run = interruptRun(box, archive, tool, sig, false);
      EXPECT_GT(run.seen, 0u) << "no replacement waited under a temporary name";
      EXPECT_EQ(run.signal, sig) << "status " << run.status << ": " << run.err.substr(0, 300);
      for (const auto& [path, data] :
           describeTree(box.work(), [](const std::string&p, const struct stat&st) {
             return S_ISREG(st.st_mode) && st.st_size < 4096 ? readFile(p) : std::string();
           })) {
        if (isTemporary(path) || path.back() == '/' || path == "top/big") continue;
        int d = 0, f = 0;
        ASSERT_EQ(sscanf(path.c_str(), "top/d%d/f%d", &d, &f), 2) << path;
        EXPECT_EQ(path, filePath(d, f));
        EXPECT_TRUE(data == oldData(d, f) || data == newData(d, f)) << path << ": " << data;
      }
      EXPECT_TRUE(bigIsOldOrNew(box.work() + "/top/big"));
      leftovers += joined(temporaryNames(box.work()));
    }
  }
  EXPECT_EQ(leftovers, "") << "temporary names left behind after the runs ended";
}

TEST(InterruptTest, ASignalTheCallerIgnoresStaysIgnored) {
  const std::string& archive_bytes = interruptArchive();
  std::string leftovers;  // temporary names still there, with size and links
  for (const Tool& tool : kTools) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(tool.name) + ", " + strsignal(sig) + " ignored");
      Sandbox box;
      std::string archive = box.writeArchive(archive_bytes);
      makeOldTree(box.work());
      Interrupted run = interruptRun(box, archive, tool, sig, true);
      EXPECT_GT(run.seen, 0u) << "no replacement waited under a temporary name";
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
      leftovers += joined(temporaryNames(box.work()));
      for (int d = 0; d < kDirs; d++)
        for (int f = 0; f < kFilesPerDir; f++)
          ASSERT_EQ(readFile(box.work() + "/" + filePath(d, f)), newData(d, f)) << filePath(d, f);
      EXPECT_TRUE(bigIsOldOrNew(box.work() + "/top/big"));
      struct stat st;
      ASSERT_EQ(stat((box.work() + "/top/big").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, off_t(kBigSize)) << "the big file is not the new one";
    }
  }
  EXPECT_EQ(leftovers, "") << "temporary names left behind after the runs ended";
}

}  // namespace
