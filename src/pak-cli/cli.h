// SPDX-License-Identifier: MIT
// What the subcommands of pak share: option parsing, messages, standard
// output and opening an archive through the library's API.
#ifndef PAK_CLI_CLI_H
#define PAK_CLI_CLI_H

#include <pak/pak.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "progress.h"

// The subcommands; argv[0] is the subcommand's name. Each returns the exit
// status: 0 done, 1 a failure or a damaged or truncated item, 2 a usage
// error or a damaged header or index.
int runList(int argc, char** argv);
int runTest(int argc, char** argv);
int runCat(int argc, char** argv);
int runExtract(int argc, char** argv);
// pak diff: its own statuses, as diff's: 0 the same, 1 different, 2 trouble.
int runDiff(int argc, char** argv);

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

// A path as pak shows it: escaped as pak_escape_name shows it (a backslash
// as "\\"), "/" after a directory.
std::string shownPath(const std::string& path, bool directory);
std::string escaped(const std::string& bytes);
// A path of the system's files (an archive, a folder) as pak shows it
// (pak_escape_path).
std::string shownFilePath(const std::string& path);
// An operand echoed in a message: as typed, but for the bytes that could act
// on the terminal (pak_escape), since it is what the user wrote rather than
// a name of the archive.
std::string echoed(const std::string& operand);

// An entry's strings as std::string.
inline std::string pathOf(const pak_entry& entry) {
  return std::string(entry.path, entry.path_len);
}

// The options of one subcommand, parsed as getopt parses them with
// permutation: options may stand before, between or after the operands,
// flags may be grouped ("-lq"), an option's argument follows it or is the
// next word ("-CDIR", "-C DIR"), "--" ends the options, "-" alone is an
// operand, and "-h" or "--help" anywhere asks for the usage. letters lists
// the option letters, each taking an argument followed by ':'. longs, when
// given, names the long options ("--name"), each recorded under its code;
// one that takes an argument has it after "=" or as the next word. The table
// ends with a null name.
struct LongOption {
  const char* name;
  char code;
  bool argument = false;
};
struct ParsedOptions {
  std::vector<std::pair<char, std::string>> options;
  std::vector<std::string> operands;
  bool help = false;
};
// Returns 0, or kStatusUsage after printing what is wrong and usage to
// standard error.
int parseOptions(int argc, char** argv, const char* letters, const char* usage,
                 ParsedOptions* parsed, const LongOption* longs = nullptr);
// Prints usage to standard output (for --help) and returns 0.
int printHelp(const char* usage);
// The subcommand being run, which a usage error points to ("" before one is
// known).
void setSubcommand(const std::string& name);
// Reports a usage error in one line, "pak: " + text, and where to read the
// usage ("Try 'pak help CMD'."), on standard error; returns 2. The usage
// itself is for --help.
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

// An open archive, freed with its handle.
class OpenArchive {
 public:
  OpenArchive() = default;
  ~OpenArchive() { pak_archive_free(archive_); }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  pak_archive* get() const { return archive_; }
  pak_archive** put() { return &archive_; }

 private:
  pak_archive* archive_ = nullptr;
};

// A selection, freed with its handle.
class OwnedSelection {
 public:
  OwnedSelection() = default;
  ~OwnedSelection() { pak_selection_free(selection_); }
  OwnedSelection(const OwnedSelection&) = delete;
  OwnedSelection& operator=(const OwnedSelection&) = delete;
  const pak_selection* get() const { return selection_; }
  pak_selection** put() { return &selection_; }

 private:
  pak_selection* selection_ = nullptr;
};

// Whether text is "-", standard input, and that is a terminal: then says
// so ("standard input is a terminal"), since no archive is typed.
bool refuseTerminalInput(const std::string& text);

// Opens the archive at path for a subcommand into *archive; "-" with a
// terminal as standard input is refused at once (status 2). On failure
// names what is wrong, a header or index that the archive cuts short as
// truncated, and returns the status: 2 for a damaged or truncated header or
// index, 1 for any other failure. Returns 0 when open. meter, when given,
// shows the bytes read of an archive that comes through a pipe while it is
// copied, and is cleared before anything is said.
int openForCli(const std::string& path, OpenArchive* archive, PakProgress* meter = nullptr);

// The entries of an open archive (up to and including the one extraction
// stops at) into *count; on failure names it and returns 1, else 0.
int countEntries(const std::string& path, pak_archive* archive, size_t* count);

// Selects the entries the PATH operands name (pak_select) into *selection;
// none given selects everything and leaves *selection empty. On failure
// names it and returns 1, else 0.
int selectEntries(const std::string& path, pak_archive* archive,
                  const std::vector<std::string>& operands, OwnedSelection* selection);
// Whether entry i is selected; every entry when there is no selection.
inline bool isSelected(const OwnedSelection& selection, size_t i) {
  return selection.get() == nullptr || pak_selected(selection.get(), i) != 0;
}

// The selection options that list, test, cat and extract share: --exclude
// PATTERN (repeatable), and for list and extract --strip-components N and
// --junk-paths, recorded under these codes.
constexpr char kExcludeOption = 2;
constexpr char kStripOption = 3;
constexpr char kJunkOption = 4;
struct Placement {
  std::vector<std::string> excludes;
  unsigned strip = 0;
  bool junk = false;
};
// Takes option o into *placement when it is one of those; returns 1 when it
// was, 0 when not, and kStatusUsage (having said why) for a bad count.
int takePlacement(const std::pair<char, std::string>& o, const std::string& sub,
                  const char* usage, Placement* placement);
// Places the entries as placement says (pak_set_placement), before they are
// first asked for; on failure names it and returns 1, else 0.
int placeEntries(const std::string& path, pak_archive* archive, const Placement& placement);
// selectEntries, then the excludes taken out (pak_exclude); with excludes a
// selection is made even without operands.
int selectEntries(const std::string& path, pak_archive* archive,
                  const std::vector<std::string>& operands,
                  const std::vector<std::string>& excludes, OwnedSelection* selection);

// Names every operand that selected nothing; returns whether there was one.
bool nameUnused(const std::string& path, const OwnedSelection& selection);

// Where Windows' rules make two entries' paths one path (paths that differ
// only in case), one message for each earlier entry whose bytes differ from
// those of the entry that wins: "PATH: the same name as PATH2 on Windows;
// the later entry wins", in index order, for the files whose winning entry
// is selected. Without Windows' rules no two paths are one and there are
// none.
std::vector<std::string> windowsCollisions(pak_archive* archive, size_t count,
                                           const OwnedSelection& selection);

// "truncated: N of its M stored bytes are missing" for an item of which
// missing of stored bytes lie past the end of the archive.
std::string truncatedText(uint64_t missing, uint64_t stored);

// "1 file", "2 files": count with word, made plural ("directory" gives
// "directories").
std::string counted(uint64_t count, const std::string& word);

// The message for the entry extraction stops at.
std::string stopText(const pak_entry& entry);

// "226.5 MiB", "812 bytes".
std::string humanBytes(uint64_t bytes);

#endif  // PAK_CLI_CLI_H
