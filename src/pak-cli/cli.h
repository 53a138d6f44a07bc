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
#include "item_reader.h"
#include "plan.h"
#include "progress.h"

// The subcommands; argv[0] is the subcommand's name. Each returns the exit
// status: 0 done, 1 a failure or a damaged or truncated item, 2 a usage
// error or a damaged header or index.
int runList(int argc, char** argv);
int runTest(int argc, char** argv);
int runCat(int argc, char** argv);
int runExtract(int argc, char** argv);

constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

// The exit status lines every usage ends with.
#define PAK_STATUS_TEXT                                                   \
  "Exit status: 0 success, 1 a failure or a damaged or truncated item,\n" \
  "2 a usage error or a damaged header or index.\n"

// Writes "pak: " + text + "\n" to standard error.
void message(const std::string& text);
// "pak: ARCHIVE: " + what, the way every message about an archive starts.
void archiveMessage(const std::string& archive, const std::string& what);

// A path as pak shows it: escaped as escape.h says, "/" after a directory.
std::string shownPath(const std::string& path, bool directory);
std::string escaped(const std::string& bytes);

// The options of one subcommand, parsed as getopt parses them with
// permutation: options may stand before, between or after the operands,
// flags may be grouped ("-lq"), an option's argument follows it or is the
// next word ("-CDIR", "-C DIR"), "--" ends the options, "-" alone is an
// operand, and "-h" or "--help" anywhere asks for the usage. letters lists
// the option letters, each taking an argument followed by ':'.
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

// Opens the archive at path for a subcommand and sets *size to its length
// in bytes. On failure names what is wrong, a header or index that the
// archive cuts short as truncated, and returns the status: 2 for a damaged
// or truncated header or index, 1 for any other failure. Returns 0 when
// open. meter, when given, shows the bytes read of an archive that comes
// through a pipe while it is copied, and is cleared before anything is said.
int openForCli(const std::string& path, PakArchive* archive, uint64_t* size,
               PakProgress* meter = nullptr);

// "truncated: N of its M stored bytes are missing" for an item of which
// missing of stored bytes lie past the end of the archive.
std::string truncatedText(uint64_t missing, uint64_t stored);
// How many of the stored bytes of a file item lie past the end of an
// archive of size bytes.
uint64_t missingBytes(const PakArchive& archive, uint64_t size, const PakItem& item);

// "1 file", "2 files": count with word, made plural ("directory" gives
// "directories").
std::string counted(uint64_t count, const std::string& word);

// The PATH operands of list, test, cat and extract. An operand is a literal
// path or a shell pattern (pattern.h): one that names a path of the archive
// as it stands, as raw bytes or as pak shows it (with \xHH), is that path
// even where it holds pattern bytes; any other is a pattern when it holds
// them. Either names the entries at that path or matching it and
// everything below them; a trailing "/" is ignored.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& args);
  bool all() const { return args_.empty(); }
  // Whether some operand may be a pattern or a literal path: then every path
  // of the archive goes through noteLiteral() before the first matches().
  bool hasPatterns() const { return undecided_ != 0; }
  // Settles as patterns the operands that can name no path of the archive:
  // those with a byte that makes a pattern that no name of the index holds
  // (a "\" may also come from a name shown escaped).
  void ruleOutLiterals(const uint8_t* index, uint32_t size);
  // Marks the operands that path is at or below as literal paths.
  void noteLiteral(const std::string& path);
  // Whether path is at or below what an operand names; marks those it is.
  bool matches(const std::string& path);

  // The same in one pass over the paths, for up to 64 operands: classify()
  // gives, for each path, the operands it matches as a literal path and
  // those it matches as a pattern, settle() is told which operands some path
  // matched as literals, and take() then says whether the path is selected
  // (and marks the operands it matches).
  static constexpr size_t kOnePassOperands = 64;
  void classify(const std::string& path, uint64_t* literal, uint64_t* pattern) const;
  void settle(uint64_t literal_seen);
  bool take(uint64_t literal, uint64_t pattern);
  size_t size() const { return args_.size(); }
  // The operands that matched no entry.
  std::vector<std::string> unused() const;

 private:
  bool matchesOne(size_t i, const std::string& path, const std::string* shown) const;
  std::vector<std::string> args_;   // without trailing "/"
  std::vector<std::string> raw_;    // as given
  std::vector<char> pattern_;       // the operand is matched as a pattern
  std::vector<char> undecided_at_;  // ... unless it turns out to be a path
  std::vector<char> used_;
  size_t undecided_ = 0;
};

// The message for the entry extraction stops at.
std::string stopText(const PakPlacedEntry& entry);

// Runs work(job, buffer, reader) for jobs 0 .. count-1 on threads worker
// threads, each job once, each worker with a PAK_PIECE_SIZE buffer of its own
// (nullptr when none could be had) and an item reader of its own, which
// lives as long as the worker. tick, when set, runs on the calling thread a
// few times a second until the work is done.
void runParallel(size_t count, unsigned threads,
                 const std::function<void(size_t job, uint8_t* buffer, PakItemReader* reader)>& work,
                 const std::function<void()>& tick);

// "226.5 MiB", "812 bytes".
std::string humanBytes(uint64_t bytes);

#endif  // PAK_CLI_CLI_H
