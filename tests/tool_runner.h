// SPDX-License-Identifier: MIT
// Runs the real extractor in a folder of its own and looks at what it left.
#ifndef TESTS_TOOL_RUNNER_H
#define TESTS_TOOL_RUNNER_H

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// A temporary folder, removed with everything in it at the end of the test.
// Tests extract into work() and keep their archives beside it in root(), so
// that anything written outside work() shows in the tree of root().
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  const std::string& root() const { return root_; }
  std::string work() const { return root_ + "/work"; }
  // Writes bytes to root()/name and returns the path.
  std::string writeArchive(const std::string& bytes, const std::string& name = "a.pak");

 private:
  std::string root_;
};

// Skips a test of what only POSIX systems have (resource limits on a
// program, signals, symbolic links), where the programs run on Windows.
#ifdef _WIN32
#define POSIX_ONLY(reason) GTEST_SKIP() << "POSIX-only: " reason
#else
#define POSIX_ONLY(reason) (void)0
#endif

struct ToolRun {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that killed it, if any
  std::string err;  // everything on standard error
  std::string out;  // everything on standard output
};

struct RunLimits {
  long long file_size = 0;      // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
  long long address_space = 0;  // RLIMIT_AS in bytes
  // RLIMIT_NOFILE; the program then starts with standard input, output and
  // error open and no other descriptor.
  long long open_files = 0;
};

// Runs program with args (args[0] is the name it is invoked by) in cwd.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const RunLimits& limits = {});
// Runs program with input written to its standard input through a pipe, in
// pieces of chunk bytes, one write each.
ToolRun runWithInput(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& input, size_t chunk,
                     const RunLimits& limits = {});
// Runs pakextract ARCHIVE in cwd.
ToolRun runExtractor(const std::string& archive, const std::string& cwd,
                     const RunLimits& limits = {});

// Every path below dir, relative to it, with "/" after directories, mapped to
// the file's contents ("" for directories).
std::map<std::string, std::string> listTree(const std::string& dir);

// The same walk with what describe(path, lstat) says of each entry that is
// not a directory, for trees whose files should not be read.
using TreeDescriber = std::function<std::string(const std::string& path, const struct stat& st)>;
std::map<std::string, std::string> describeTree(const std::string& dir,
                                                const TreeDescriber& describe);

// Makes the tree, given as listTree gives it ("dir/" for a directory, a file
// mapped to its bytes), below dir.
void makeTree(const std::string& dir, const std::map<std::string, std::string>& tree);

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);

// Whether an entry named name lands on disk under a path of the same bytes:
// always on POSIX; on Windows only for UTF-8 without control bytes (other
// names are read as Windows-1252 there, or refused).
bool landsAsItsBytes(const std::string& name);

// The standard error of a run up to its report section: the two size lines.
std::string sizeLines(unsigned extracted, unsigned compressed);

#endif  // TESTS_TOOL_RUNNER_H
