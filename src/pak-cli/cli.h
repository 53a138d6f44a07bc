// What the subcommands of pak share: option parsing, messages, standard
// output, path selection, the extraction plan and the worker threads.
#ifndef PAK_CLI_CLI_H
#define PAK_CLI_CLI_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "plan.h"

// The subcommands; argv[0] is the subcommand's name. Each returns the exit
// status: 0 done, 1 a failure, 2 a usage error (test: also an archive whose
// header or index is damaged).
int runList(int argc, char** argv);
int runTest(int argc, char** argv);
int runCat(int argc, char** argv);
int runExtract(int argc, char** argv);

constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

// Writes "pak: " + text + "\n" to standard error.
void message(const std::string& text);
// "pak: ARCHIVE: " + what, the way every message about an archive starts.
void archiveMessage(const std::string& archive, const std::string& what);

// A path as pak shows it: escaped as escape.h says, "/" after a directory.
std::string shownPath(const std::string& path, bool directory);
std::string escaped(const std::string& bytes);

// The options of one subcommand, parsed in the usual way: flags may be
// grouped ("-lq"), an option's argument follows it or the next word ("-CDIR",
// "-C DIR"), "--" ends the options, "--help" anywhere among them asks for the
// usage. letters lists the option letters, each taking an argument followed by ':'.
struct ParsedOptions {
  std::vector<std::pair<char, std::string>> options;
  std::vector<std::string> operands;
  bool help = false;
};
// Returns 0, or kStatusUsage after printing what is wrong and usage to
// standard error.
int parseOptions(int argc, char** argv, const char* letters, const char* usage,
                 ParsedOptions* parsed);
// Prints usage to standard output (for --help) and returns 0.
int printHelp(const char* usage);
// Reports a usage error: text and the usage on standard error; returns 2.
int usageError(const std::string& text, const char* usage);
// Reads a thread count for -j (parseThreads_pak), capped as capThreads_pak
// caps it; 0 when text is not a number from 1 to 256.
unsigned parseThreads(const std::string& text);

// Standard output, gathered and written in large pieces.
class Output {
 public:
  ~Output() { flush(); }
  void append(const char* data, size_t len);
  void append(const std::string& s) { append(s.data(), s.size()); }
  void append(char c) { append(&c, 1); }
  // Writes everything gathered; false (and an error message once) when
  // standard output cannot take it.
  bool flush();
  bool failed() const { return failed_; }
  // Writes len bytes straight through, after what is gathered.
  bool write(const uint8_t* data, size_t len);

 private:
  std::string pending_;
  bool failed_ = false;
};

// The PATH arguments of list and extract. An argument names the entry at
// that path and everything below it; it may end in "/" or not, and may be
// given as the path's raw bytes or as pak shows it (with \xHH).
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& args);
  bool all() const { return args_.empty(); }
  // Whether path is at or below one of the arguments; marks those it is.
  bool matches(const std::string& path);
  // Whether path is a directory that holds something an argument names that
  // has matched an entry so far.
  bool holdsSelected(const std::string& path) const;
  // The arguments that matched no entry.
  std::vector<std::string> unused() const;

 private:
  std::vector<std::string> args_;  // without trailing "/"
  std::vector<std::string> raw_;   // as given
  std::vector<bool> used_;
};

// The message for the entry extraction stops at.
std::string stopText(const PakPlacedEntry& entry);

// Runs work(job, buffer) for jobs 0 .. count-1 on threads worker threads,
// each job once, each worker with a PAK_PIECE_SIZE buffer of its own
// (nullptr when none could be had). tick, when set, runs on the calling
// thread a few times a second until the work is done.
void runParallel(size_t count, unsigned threads,
                 const std::function<void(size_t job, uint8_t* buffer)>& work,
                 const std::function<void()>& tick);

// "226.5 MiB", "812 bytes".
std::string humanBytes(uint64_t bytes);

#endif  // PAK_CLI_CLI_H
