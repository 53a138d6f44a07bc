// SPDX-License-Identifier: MIT
// cut_short_test: an archive cut short while pakextract or pak test reads its
// large item (a download still being written, a file replaced) ends the run
// as a stream cut there ends it, on one thread and on sixteen: the item is
// reported, the status is the failure's, and no run dies of a signal.
//
// The archive is cut by this process once the program has read a part of
// the item (its read count, in /proc), while the program still runs. A run
// that read all of the item before the cut landed is sound and is tried
// again, up to a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

// An item of text and noise, large enough (about 14 MiB stored) to be
// inflated in chunks and to take some tens of milliseconds on one thread.
std::string largeData() {
  std::string s;
  uint32_t x = 2463534242u;
  for (int part = 0; part < 6; part++) {
    for (int i = 0; i < (3 << 20); i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s.push_back(char(x & 0xFF));
    }
    for (int i = 0; i < 60000; i++)
      s += "record " + std::to_string((i * 7919 + part) % 100003) + " holds " +
           std::to_string(x % 977 + uint32_t(i)) + "\n";
  }
  return s;
}

// The bytes pid has read so far (rchar of /proc/PID/io), or -1 once it
// cannot be read.
long long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// The CPU time pid has taken so far, in clock ticks (user and system, the
// 14th and 15th fields of /proc/PID/stat), or -1.
long long ticksTaken(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long user = -1, system = -1;
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) user = atoll(field.c_str());
    if (i == 15) system = atoll(field.c_str());
  }
  return user < 0 || system < 0 ? -1 : user + system;
}

struct CutRun {
  bool landed = false;  // the archive was cut while the program still ran
  ToolRun run;
};

// Runs program args in cwd with PAKEXTRACT_THREADS set to threads, cutting
// archive to cut_to bytes once it has read past read_mark, or has taken
// ticks of CPU time (where the archive is mapped, its reads are not
// counted).
CutRun runAndCut(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd, const char* threads, const std::string& archive,
                 long long read_mark, long long ticks, off_t cut_to) {
  CutRun r;
  const std::string err_path = cwd + "/../stderr.txt", out_path = cwd + "/../stdout.txt";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("PAKEXTRACT_THREADS", threads, 1);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || out < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int status = 0;
  bool reaped = false;
  // Bounded: a run of the item reads it in well under this many looks.
  for (long i = 0; i < 50000000L; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    if (bytesRead(pid) >= read_mark || ticksTaken(pid) >= ticks) break;
  }
  if (!reaped) {
    if (truncate(archive.c_str(), cut_to) != 0) ADD_FAILURE() << "truncate failed";
    // Still running after the cut: the cut landed in the run.
    r.landed = waitpid(pid, &status, WNOHANG) == 0;
    if (r.landed) waitpid(pid, &status, 0);
  }
  r.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.run.err = readFile(err_path);
  r.run.out = readFile(out_path);
  return r;
}

}  // namespace

TEST(CutShortTest, AnArchiveCutWhileItsLargeItemIsReadEndsTheRunWithoutASignal) {
  const std::string data = largeData();
  FixtureArchive a;
  FixtureEntry big = fileEntry("big", data);
  big.stored = rawDeflate(data, 6);
  a.entries.push_back(big);
  const std::string bytes = buildArchive(a);
  ASSERT_GE(bytes.size(), size_t(8) << 20);
  // What each program may say, and the status it ends with: of an item
  // whose stream ends where the archive was cut, or, where the cut came
  // before the program read the archive's size, of a truncated archive.
  struct Said {
    std::string anywhere;  // in what it writes
    std::string out_tail;  // the end of its standard output
  };
  const std::string summary = " (the archive carries no checksums: only the streams were checked)\n";
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    int status;
    std::vector<Said> outcomes;
  } cases[] = {
      {"pakextract", PAKEXTRACT_PATH, {"pakextract", "../a.pak"}, 255,
       {{"\nFailed to inflate.\n", ""}}},
      {"pak test",
       PAK_PATH,
       {"pak", "test", "../a.pak"},
       1,
       {{"big: does not inflate within its declared size\n",
         "\n1 file tested: 1 failed, 0 short, 0 truncated" + summary},
        {"big: truncated: ",
         "\n1 file tested: 0 failed, 0 short, 1 truncated" + summary}}},
  };
  for (const auto& c : cases) {
    for (const char* threads : {"1", "16"}) {
      SCOPED_TRACE(std::string(c.what) + " on " + threads + " threads");
      std::vector<std::string> args = c.args;
      if (c.what == std::string("pak test")) args.insert(args.begin() + 2, {"-j", threads});
      int landed = 0;
      for (int attempt = 0; attempt < 40 && landed < 3; attempt++) {
        Sandbox box;
        const std::string archive = box.writeArchive(bytes);
        // Cut to half of the item once a quarter of it is read or two
        // ticks of CPU time are taken.
        CutRun r = runAndCut(c.program, args, box.work(), threads, archive,
                             (long long)(bytes.size() / 4), 2, off_t(bytes.size() / 2));
        EXPECT_EQ(r.run.signal, 0) << "killed by signal " << r.run.signal;
        if (r.run.status == 0) continue;  // all of it was read before the cut
        landed++;
        EXPECT_EQ(r.run.status, c.status) << r.run.err;
        const std::string& out = r.run.out;
        bool told = false;
        for (const Said& said : c.outcomes)
          told = told || ((out + r.run.err).find(said.anywhere) != std::string::npos &&
                          out.size() >= said.out_tail.size() &&
                          out.compare(out.size() - said.out_tail.size(), said.out_tail.size(),
                                      said.out_tail) == 0);
        EXPECT_TRUE(told) << out << r.run.err;
        // Nothing is left of a file that did not inflate.
        EXPECT_FALSE(pathExists(box.work() + "/big"));
      }
      EXPECT_GT(landed, 0) << "no cut landed while the item was read";
    }
  }
}
