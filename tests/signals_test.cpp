// SPDX-License-Identifier: MIT
// signals_test: the programs in a hostile environment. Under a file size
// limit with SIGXFSZ at its default a write fails (EFBIG) and is told as a
// failure; a pipe whose reader closes ends the run by SIGPIPE, as cat ends,
// after every temporary name is gone (a caller that ignores SIGPIPE gets a
// run that goes on past the failed writes); pakextract's usage line shows
// the name it was invoked by as every name is shown.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// The temporary names below dir, of pakextract's and pakcreate's making.
std::vector<std::string> temporaryNames(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    if (strstr(e->d_name, ".pakextract-") != nullptr || strstr(e->d_name, ".pakcreate-") != nullptr)
      found.push_back(path);
    if (e->d_type == DT_DIR) {
      std::vector<std::string> below = temporaryNames(path);
      found.insert(found.end(), below.begin(), below.end());
    }
  }
  closedir(d);
  return found;
}

struct Started {
  std::vector<std::string> argv;  // argv[0] is the name it is invoked by
  long long file_size = 0;        // RLIMIT_FSIZE, SIGXFSZ left at its default
  bool ignore_pipe = false;       // SIGPIPE ignored from the start
  size_t read_bytes = 0;          // standard output (and error) read this far, then closed;
                                  // 0 reads everything
  const char* threads = nullptr;  // PAKEXTRACT_THREADS
};

struct Ended {
  int status = -1;
  int signal = 0;
  std::string out;  // standard output and error, as far as they were read
};

// Runs program in cwd with standard output and error on one pipe, the
// signals unblocked and at their defaults but for what s asks.
Ended start(const std::string& program, const Started& s, const std::string& cwd) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) _exit(122);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(122);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
    if (s.ignore_pipe) signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s.file_size > 0) {
      struct rlimit rl = {rlim_t(s.file_size), rlim_t(s.file_size)};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (s.threads != nullptr) setenv("PAKEXTRACT_THREADS", s.threads, 1);
    std::vector<char*> args;
    for (const std::string& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(121);
  }
  close(fds[1]);
  Ended end;
  char buf[4096];
  for (;;) {
    size_t want = sizeof buf;
    if (s.read_bytes > 0) want = std::min(want, s.read_bytes - end.out.size());
    if (want == 0) break;
    ssize_t n = read(fds[0], buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.out.append(buf, size_t(n));
  }
  close(fds[0]);  // the reader is gone
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) end.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) end.signal = WTERMSIG(wstatus);
  return end;
}

// An archive of one file of size bytes that does not compress.
std::string oneLargeFile(size_t size) {
  FixtureArchive a;
  FixtureEntry e = fileEntry("big", noise(size, 7));
  e.stored = rawDeflate(noise(size, 7), 0);
  a.entries.push_back(e);
  return buildArchive(a);
}

constexpr long long kLimit = 4 << 20;

TEST(SignalsTest, AWritePastTheFileSizeLimitFailsAndLeavesNoTemporaryName) {
  POSIX_ONLY("resource limits");
  const std::string archive_bytes = oneLargeFile(size_t(kLimit) * 2);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;  // after the name; ARCHIVE stands for the archive
    int status;
    const char* says;
  };
  const Case kCases[] = {
      {"pakextract", PAKEXTRACT_PATH, {"ARCHIVE"}, 255, "Failed to write file.\n"},
      {"pak extract", PAK_PATH, {"extract", "-q", "ARCHIVE"}, 1,
       ": big: cannot write: File too large\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string archive = box.writeArchive(archive_bytes);
    Started s;
    s.argv.push_back(c.what);
    for (const std::string& a : c.args) s.argv.push_back(a == "ARCHIVE" ? archive : a);
    s.file_size = kLimit;
    Ended end = start(c.program, s, box.work());
    EXPECT_EQ(end.signal, 0) << strsignal(end.signal);
    EXPECT_EQ(end.status, c.status) << end.out;
    EXPECT_NE(end.out.find(c.says), std::string::npos) << end.out;
    EXPECT_EQ(temporaryNames(box.root()), std::vector<std::string>());
    EXPECT_FALSE(pathExists(box.work() + "/big")) << "the file is not taken back";
  }
}

// The data fit under the limit, the archive does not.
TEST(SignalsTest, PakcreatePastTheFileSizeLimitNamesTheCause) {
  POSIX_ONLY("resource limits");
  Sandbox box;
  writeFile(box.work() + "/big", noise(size_t(kLimit) - 100, 3));
  for (const char* to : {"a.pak", "-"}) {
    SCOPED_TRACE(to);
    Started s;
    s.argv = {"pakcreate", "-q", "-0", to, "work"};
    s.file_size = kLimit;
    Ended end = start(PAKCREATE_PATH, s, box.root());
    EXPECT_EQ(end.signal, 0) << strsignal(end.signal);
    if (strcmp(to, "-") == 0) continue;  // the archive went to the pipe, under no limit
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "pakcreate: a.pak: cannot write: File too large\n");
    EXPECT_FALSE(pathExists(box.root() + "/a.pak"));
    EXPECT_EQ(temporaryNames(box.root()), std::vector<std::string>());
  }
}

// A first item of 64 MiB of zeros keeps a worker busy while the lines of the
// small files behind it fill the pipe; every file is there already, so each
// waits under a temporary name until it replaces its old one.
const std::string& replacingArchive() {
  static const std::string archive = [] {
    FixtureArchive a;
    a.entries.push_back(dirEntry("top"));
    FixtureEntry big = fileEntry("big", "");
    big.stored = rawDeflate(std::string(64u << 20, '\0'), 9);
    big.extracted_size = 64u << 20;
    a.entries.push_back(big);
    for (int f = 0; f < 2000; f++)
      a.entries.push_back(fileEntry("f" + std::to_string(f), "new " + std::to_string(f)));
    return buildArchive(a);
  }();
  return archive;
}

void makeOldTree(const std::string& work) {
  mkdir((work + "/top").c_str(), 0755);
  writeFile(work + "/top/big", "old big");
  for (int f = 0; f < 2000; f++) writeFile(work + "/top/f" + std::to_string(f), "old");
}

TEST(SignalsTest, APipeWhoseReaderClosesEndsTheRunBySigpipeWithNoTemporaryName) {
  POSIX_ONLY("signals");
  for (const char* threads : {"1", "15"}) {
    for (bool ignored : {false, true}) {
      SCOPED_TRACE(std::string(threads) + " threads, SIGPIPE " + (ignored ? "ignored" : "default"));
      Sandbox box;
      const std::string archive = box.writeArchive(replacingArchive());
      makeOldTree(box.work());
      Started s;
      s.argv = {"pakextract", archive};
      s.read_bytes = 1;
      s.threads = threads;
      s.ignore_pipe = ignored;
      Ended end = start(PAKEXTRACT_PATH, s, box.work());
      if (ignored)
        EXPECT_EQ(end.signal, 0) << strsignal(end.signal);
      else
        EXPECT_EQ(end.signal, SIGPIPE) << "status " << end.status;
      EXPECT_EQ(temporaryNames(box.root()), std::vector<std::string>());
    }
  }
}

TEST(SignalsTest, PakcreateToAPipeWhoseReaderClosesEndsBySigpipe) {
  POSIX_ONLY("signals");
  Sandbox box;
  writeFile(box.work() + "/big", noise(1 << 20, 5));
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "default");
    Started s;
    s.argv = {"pakcreate", "-q", "-0", "-", "work"};
    s.read_bytes = 1;
    s.ignore_pipe = ignored;
    Ended end = start(PAKCREATE_PATH, s, box.root());
    if (ignored) {
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.status, 1);
    } else {
      EXPECT_EQ(end.signal, SIGPIPE) << "status " << end.status;
    }
    EXPECT_EQ(temporaryNames(box.root()), std::vector<std::string>());
  }
}

// Sent from outside, the signals whose default ends a process end it the
// same way once the temporary names are gone.
TEST(SignalsTest, EverySignalFromOutsideLeavesNoTemporaryName) {
  POSIX_ONLY("signals");
  for (int sig : {SIGPIPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF}) {
    for (const char* threads : {"1", "15"}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", " + threads + " threads");
      Sandbox box;
      const std::string archive = box.writeArchive(replacingArchive());
      makeOldTree(box.work());
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(122);
        if (chdir(box.work().c_str()) != 0) _exit(120);
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setenv("PAKEXTRACT_THREADS", threads, 1);
        execl(PAKEXTRACT_PATH, "pakextract", archive.c_str(), (char*)nullptr);
        _exit(121);
      }
      int wstatus = 0;
      bool ended = false;
      size_t seen = 0;
      for (long i = 0; i < 2000000 && !ended && seen == 0; i++) {
        seen = temporaryNames(box.work()).size();
        ended = waitpid(pid, &wstatus, WNOHANG) == pid;
      }
      if (!ended) {
        kill(pid, sig);
        waitpid(pid, &wstatus, 0);
      }
      EXPECT_GT(seen, 0u);
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig);
      EXPECT_EQ(temporaryNames(box.root()), std::vector<std::string>());
    }
  }
}

TEST(SignalsTest, TheUsageLineShowsTheInvokedNameEscaped) {
  Sandbox box;
  Started s;
  s.argv = {"./pak\x1b[2Jextract"};
  Ended end = start(PAKEXTRACT_PATH, s, box.work());
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "usage : ./pak\\x1b[2Jextract [PAK file]\n");
}

}  // namespace
