// create_progress_test: progress shows on standard error only when it is a
// terminal, and never with -q.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

struct TerminalRun {
  int status = -1;
  std::string screen;  // everything written to the terminal
};

// Runs pakcreate with args in cwd, its standard output and error on a
// pseudo-terminal.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& cwd) {
  TerminalRun run;
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    return run;
  }
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<char*> argv = {const_cast<char*>("pakcreate")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PAKCREATE_PATH, argv.data());
    _exit(121);
  }
  char buf[4096];
  ssize_t n;
  // Reading ends with EIO once the program has exited and closed its side.
  while ((n = read(master, buf, sizeof buf)) > 0) run.screen.append(buf, size_t(n));
  close(master);
  int wstatus;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

TEST(CreateProgressTest, ShownOnATerminalOnly) {
  Sandbox box;
  mkdir((box.root() + "/src").c_str(), 0755);
  mkdir((box.root() + "/src/d").c_str(), 0755);
  writeFile(box.root() + "/src/d/a", std::string(3 << 20, 'a'));
  writeFile(box.root() + "/src/b", "b");

  TerminalRun shown = runOnTerminal({"one.pak", "src"}, box.root());
  EXPECT_EQ(shown.status, 0);
  // The last state is complete and the line is ended.
  EXPECT_NE(shown.screen.find("pakcreate: 2/2 files, 3.0/3.0 MiB"), std::string::npos)
      << shown.screen;
  EXPECT_EQ(shown.screen.back(), '\n');

  TerminalRun quiet = runOnTerminal({"-q", "two.pak", "src"}, box.root());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.screen, "");

  ToolRun piped = runProgram(PAKCREATE_PATH, {"pakcreate", "three.pak", "src"}, box.root());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");

  // What is shown changes nothing in the archive.
  EXPECT_TRUE(readFile(box.root() + "/one.pak") == readFile(box.root() + "/two.pak"));
  EXPECT_TRUE(readFile(box.root() + "/one.pak") == readFile(box.root() + "/three.pak"));
}

}  // namespace
