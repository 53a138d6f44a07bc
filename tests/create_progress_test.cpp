// SPDX-License-Identifier: MIT
// create_progress_test: the progress line and the closing line show on
// standard error only when it is a terminal, never with -q, and the line is
// cleared before anything follows it; the meter draws at most six times a
// second; pak extract shows the bytes read while an archive comes from a
// pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <regex>

#include "pak_builder.h"
#include "progress.h"
#include "tool_runner.h"

namespace {

struct TerminalRun {
  int status = -1;
  std::string screen;  // everything written to the terminal
};

// Everything the terminal's other side has to read now, waiting at most
// wait_ms for the first byte.
std::string drain(int master, int wait_ms) {
  std::string got;
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, got.empty() ? wait_ms : 0) > 0) {
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed its side
    got.append(buf, size_t(n));
  }
  return got;
}

// Runs program with args in cwd, its standard error on a pseudo-terminal and
// its standard output too when out_on_terminal, else on /dev/null's twin
// made in cwd. Standard input is input_fd (-1: the terminal). feed, when
// given, is called with what the terminal shows as it comes and returns
// false once it is done feeding; the run is then read to its end.
TerminalRun runOnTerminal(const char* program, const std::vector<std::string>& args,
                          const std::string& cwd, bool out_on_terminal, int input_fd = -1,
                          const std::function<bool(const std::string&)>& feed = nullptr) {
  TerminalRun run;
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty";
    return run;
  }
  // A null device of the test's own, as a program's output.
  std::string null_path = cwd + "/null-" + std::to_string(getpid());
  unlink(null_path.c_str());
  if (mknod(null_path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    ADD_FAILURE() << "mknod";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    int null_fd = open(null_path.c_str(), O_WRONLY);
    dup2(input_fd >= 0 ? input_fd : slave, 0);
    dup2(out_on_terminal ? slave : null_fd, 1);
    dup2(slave, 2);
    close(master);
    std::vector<char*> argv = {const_cast<char*>("prog")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(121);
  }
  close(slave);
  if (feed)
    while (feed(run.screen)) run.screen += drain(master, 20);
  for (;;) {
    std::string more = drain(master, 1000);
    if (more.empty()) {
      int wstatus;
      if (waitpid(pid, &wstatus, WNOHANG) == pid) {
        run.screen += drain(master, 0);
        if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
        break;
      }
      continue;
    }
    run.screen += more;
  }
  close(master);
  unlink(null_path.c_str());
  return run;
}

std::string noise(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

const char kClear[] = "\r\033[K";

TEST(CreateProgressTest, ShownOnATerminalOnly) {
  Sandbox box;
  mkdir((box.root() + "/src").c_str(), 0755);
  mkdir((box.root() + "/src/d").c_str(), 0755);
  writeFile(box.root() + "/src/d/a", std::string(3 << 20, 'a'));
  writeFile(box.root() + "/src/b", "b");

  TerminalRun shown = runOnTerminal(PAKCREATE_PATH, {"one.pak", "src"}, box.root(), true);
  EXPECT_EQ(shown.status, 0);
  // A progress line, if one was drawn, is cleared; then the closing line.
  const std::regex closing(
      "pakcreate: one\\.pak: 2 files, 3\\.0 MiB -> 0\\.0 MiB \\(99\\.[0-9]% saved\\) in "
      "[0-9]+\\.[0-9]{2} s\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown.screen, m, closing)) << shown.screen;
  EXPECT_EQ(size_t(m.position(0) + m.length(0)), shown.screen.size()) << shown.screen;
  std::string before = m.prefix();
  if (!before.empty()) {
    EXPECT_EQ(before.rfind(kClear), before.size() - strlen(kClear)) << shown.screen;
  }

  TerminalRun quiet = runOnTerminal(PAKCREATE_PATH, {"-q", "two.pak", "src"}, box.root(), true);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.screen, "");

  ToolRun piped = runProgram(PAKCREATE_PATH, {"pakcreate", "three.pak", "src"}, box.root());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");

  // Written to standard output, the closing line names it.
  TerminalRun out = runOnTerminal(PAKCREATE_PATH, {"-", "src"}, box.root(), false);
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.screen.find("pakcreate: standard output: 2 files, 3.0 MiB -> "), std::string::npos)
      << out.screen;

  // What is shown changes nothing in the archive.
  EXPECT_TRUE(readFile(box.root() + "/one.pak") == readFile(box.root() + "/two.pak"));
  EXPECT_TRUE(readFile(box.root() + "/one.pak") == readFile(box.root() + "/three.pak"));
}

TEST(CreateProgressTest, NoArchiveOnATerminal) {
  Sandbox box;
  makeTree(box.root() + "/src", {{"f", "bytes"}});
  TerminalRun run = runOnTerminal(PAKCREATE_PATH, {"-", "src"}, box.root(), true);
  EXPECT_EQ(run.status, 2);
  // One line says why, and no byte of an archive reaches the terminal.
  EXPECT_EQ(run.screen,
            "pakcreate: standard output is a terminal; redirect it or name an ARCHIVE file\r\n");
}

// The meter on a terminal of the test's own, its clock given by the test.
TEST(CreateProgressTest, MeterDrawsAtMostSixTimesASecondAndClears) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    PakProgress meter("p: ", true, slave);
    ASSERT_TRUE(meter.drawing());
    meter.setTotals(4, 4 << 20);
    struct Step {
      double at;
      bool drawn;
    };
    const Step steps[] = {
        {0.0, false},  // nothing for a run that ends within 1/6 s
        {0.1, false}, {0.2, true}, {0.3, false}, {0.36, false}, {0.37, true}, {2.0, true},
    };
    uint64_t files = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.at);
      meter.updateAt(s.at, files, uint64_t(files) << 20);
      std::string got = drain(master, s.drawn ? 1000 : 0);
      if (s.drawn) {
        EXPECT_EQ(got, std::string(kClear) + "p: " +
                           PakProgress::doneText(files, 4, uint64_t(files) << 20, 4 << 20, s.at));
      } else {
        EXPECT_EQ(got, "");
      }
      files++;
    }
    meter.clear();
    EXPECT_EQ(drain(master, 1000), kClear);
    meter.clear();  // nothing stands: nothing to clear
    EXPECT_EQ(drain(master, 0), "");
  }
  // Not wanted (-q), or not a terminal: nothing.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (auto [wanted, fd] : {std::pair<bool, int>{false, slave}, {true, pipe_fds[1]}}) {
    PakProgress meter("p: ", wanted, fd);
    EXPECT_FALSE(meter.drawing());
    meter.updateAt(1, 1, 1);
    meter.readingAt(2, 1);
    meter.clear();
  }
  close(pipe_fds[1]);
  char c;
  EXPECT_EQ(read(pipe_fds[0], &c, 1), 0);
  EXPECT_EQ(drain(master, 0), "");
  close(pipe_fds[0]);
  close(master);
  close(slave);
}

TEST(CreateProgressTest, LineTexts) {
  struct Case {
    uint64_t files_done, files_total, bytes_done, bytes_total;
    double seconds;
    const char* text;
  };
  const uint64_t MiB = 1 << 20;
  const Case cases[] = {
      {1522, 3000, 3 * MiB, 6 * MiB, 2.0, "1522/3000 files, 3.0/6.0 MiB, 1.5 MiB/s, 0:02 left"},
      // An hour and more is shown with hours.
      {1, 10, 1 * MiB, 4000 * MiB, 1.0, "1/10 files, 1.0/4000.0 MiB, 1.0 MiB/s, 1:06:39 left"},
      // No bytes to count: the time left goes by files.
      {1, 4, 0, 0, 3.0, "1/4 files, 0.0/0.0 MiB, 0.0 MiB/s, 0:09 left"},
      // Nothing done yet: no time left to tell.
      {0, 4, 0, 4 * MiB, 1.0, "0/4 files, 0.0/4.0 MiB, 0.0 MiB/s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        PakProgress::doneText(c.files_done, c.files_total, c.bytes_done, c.bytes_total, c.seconds),
        c.text);
  EXPECT_EQ(PakProgress::readText(5 * MiB, 2.0), "5.0 MiB read, 2.5 MiB/s");
}

// pak extract reading an archive from a pipe shows what it has read so far;
// the line is gone before the summary.
TEST(CreateProgressTest, ExtractFromAPipeShowsBytesRead) {
  Sandbox box;
  FixtureArchive a;
  a.entries = {fileEntry("big", noise(6 << 20))};
  const std::string archive = buildArchive(a);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the program holds the reading end alone
  mkdir(box.work().c_str(), 0755);
  size_t sent = 0;
  // Feeds the archive in small pieces until the line shows, then the rest.
  auto feed = [&](const std::string& screen) {
    if (screen.find(" MiB read, ") != std::string::npos || sent == archive.size()) {
      while (sent < archive.size()) {
        ssize_t n = write(fds[1], archive.data() + sent, archive.size() - sent);
        if (n <= 0) break;
        sent += size_t(n);
      }
      close(fds[1]);
      return false;
    }
    size_t n = std::min<size_t>(4096, archive.size() - sent);
    if (write(fds[1], archive.data() + sent, n) == ssize_t(n)) sent += n;
    return true;
  };
  TerminalRun run =
      runOnTerminal(PAK_PATH, {"extract", "-C", box.work(), "-"}, box.root(), false, fds[0], feed);
  close(fds[0]);
  EXPECT_EQ(run.status, 0) << run.screen;
  size_t read_line = run.screen.find(" MiB read, ");
  ASSERT_NE(read_line, std::string::npos) << run.screen;
  size_t summary = run.screen.find("pak: 1 files, 6.0 MiB in ");
  ASSERT_NE(summary, std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.rfind(kClear, summary), summary - strlen(kClear)) << run.screen;
  EXPECT_TRUE(readFile(box.work() + "/big") == a.entries[0].data);
}

}  // namespace
