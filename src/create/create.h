// SPDX-License-Identifier: MIT
// pakcreate: packs a directory tree into an archive that the extractor gives
// back exactly.
//
// The program is its option parser and a scan of the tree that feeds the
// library's writer (pak_writer in <pak/pak.h>). The scan reads the tree and
// refuses what the format cannot hold, naming every refusal; the writer
// orders the entries, compresses the files and writes the archive. Every
// routine that can fail fills a Failure and returns -1; only main prints it.
#ifndef CREATE_CREATE_H
#define CREATE_CREATE_H

#include <pak/pak.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Failure {
  std::string path;   // what the failure is about, as the user would name it
  std::string what;   // what went wrong there
  int error = 0;      // the errno behind it, 0 when there is none
  std::string other;  // a second path the failure names, after what ("" for none)
  // The writer's message, shown as it is ("" for a failure of the scan).
  std::string text;
};

// Fills failure and returns -1.
int fail(Failure* failure, const std::string& path, const std::string& what, int error = 0);

// The failure as pakcreate shows it after "pakcreate: ".
std::string failureText(const Failure& failure);

// The refusals of one scan: the first kMaxNamed in full, the rest counted.
struct Refusals {
  static constexpr size_t kMaxNamed = 100;
  std::vector<Failure> named;
  uint64_t more = 0;
  // Notes one refusal; returns -1.
  int add(const std::string& path, const std::string& what, int error = 0,
          const std::string& other = std::string());
};

// The largest file the format's 32-bit size field can hold.
constexpr uint64_t kLargestFile = UINT32_MAX;

// The tree as the scan found it; files and subdirectories sorted by the bytes
// of their names.
struct TreeFile {
  std::string name;
  uint64_t size = 0;
  // Its status as the scan found it (with -L, the file a link leads to).
  uint32_t mode = 0644;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct TreeDir {
  std::string name;  // "" for the top
  std::vector<TreeFile> files;
  std::vector<TreeDir> dirs;
  bool holds_files = false;  // a file lies in it or anywhere below it
  // What the metadata block tells of it: its permission bits and its
  // modification time, as the scan found the directory (with -L, the one a
  // link leads to).
  uint32_t mode = 0755;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

struct ScanLimits {
  uint64_t file_size = kLargestFile;
  bool follow_links = false;  // -L
  // The archive being written: the entry of this name in the folder of this
  // identity is left out, whether a file stands there yet or not.
  uint64_t archive_dev = 0;
  uint64_t archive_ino = 0;
  std::string archive_name;
  // An archive written straight to a file (a FIFO, a device, the file
  // standard output stands for): the entry of this identity is left out.
  bool output_known = false;
  uint64_t output_dev = 0;
  uint64_t output_ino = 0;
  // --exclude: an entry whose archive path (below the prefix), the path of a
  // directory above it, or the name of one of its levels matches one of
  // these (pak_match) is left out, a directory with its whole tree, as tar
  // leaves it out; the scan does not read below it.
  std::vector<std::string> excludes;
  // The directories are read on this many threads (0: one per CPU); what
  // the scan finds never depends on it.
  int threads = 1;
};

// Reads the tree below top_path (a directory) into top. Refuses an entry that
// is neither a regular file nor a directory, a directory that cannot be read,
// and a file larger than limits.file_size. A symbolic link is refused too,
// unless limits.follow_links: then it stands for what it leads to, and a
// dangling link is refused. A directory met a second time (the same device
// and inode, through links or a mount) is refused, naming where it was met
// first: so is a link back to a directory above it. The scan goes on past a
// refusal: refused receives every one, and failure the first.
// The archive itself is left out: skipped receives the path where it lies in
// each folder of the tree that holds it, whether it exists yet or not.
// Returns -1 when top_path is no directory or anything was refused.
int scanTree(const std::string& top_path, const ScanLimits& limits, TreeDir* top,
             std::vector<std::string>* skipped, Refusals* refused, Failure* failure);

// Reads the directory at path as scanTree reads its top (top: reached
// through links, as the top is; else it must be the directory of identity
// dev and ino, found below its DIR by the caller), at the archive path at
// (below the prefix; excludes are matched against the paths below it).
void scanDirectory(const std::string& path, const std::string& at, bool top, uint64_t dev,
                   uint64_t ino, const ScanLimits& limits, TreeDir* dir,
                   std::vector<std::string>* skipped, Refusals* refused);
// The file of that name as the scan records it from its status.
TreeFile treeFileOf(const std::string& name, const struct PakFileInfo& st);

// What the operands of pakcreate and pak update name: the trees below the
// DIR operands merged at the top, or with a list (-T) the paths it lists
// below its one DIR, everything under prefix.
struct SourceOptions {
  // The DIR operands; with a list, the one directory its paths lie below
  // (none: the working directory).
  std::vector<std::string> directories;
  std::string list;        // -T LIST ("" for none, "-" standard input)
  bool null_list = false;  // --null: the list's paths end with NUL, not newline
  std::vector<std::string> excludes;
  std::string prefix;  // --prefix, as normalPath made it ("" for none)
};

// A path of the archive made from text: its levels joined by "/", empty and
// "." levels dropped ("./a//b/" gives "a/b", "." gives ""). False for a path
// with a ".." level, or one that starts with "/" unless absolute_ok.
bool normalPath(const std::string& text, std::string* path, bool absolute_ok = false);

// Whether one of the patterns excludes the entry at the archive path path,
// as ScanLimits::excludes says.
bool excludedPath(const std::vector<std::string>& patterns, const std::string& path);

// What the operands give, every archive path with the prefix: the files, read
// below top at below (pak_writer_add_file_below), and the directories that
// are entries of their own (those the trees hold; the levels above them and
// the prefix are made by the writer).
struct GatheredFile {
  std::string path;  // in the archive
  std::string top;
  std::string below;
  TreeFile status;
};
struct GatheredDir {
  std::string path;
  uint32_t mode = 0755;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};
struct Gathered {
  std::vector<GatheredFile> files;
  std::vector<GatheredDir> dirs;
};

// Reads what the operands name into gathered. A path that two operands (or
// list lines) give is refused naming both, unless both are the same file or
// both directories (whose trees then merge); a listed path that is missing
// is refused as the scan refuses. The scan's other rules are scanTree's; it
// goes on past refusals, and returns -1 when anything was refused or a DIR
// or the list cannot be read.
int gatherSources(const SourceOptions& sources, const ScanLimits& limits, Gathered* gathered,
                  std::vector<std::string>* skipped, Refusals* refused, Failure* failure);

// Adds the gathered directories with their modes and times to writer, and
// the gathered files for which take (when given) says true; false when the
// writer refused one (its message names it).
bool addGathered(pak_writer* writer, const Gathered& gathered,
                 const std::function<bool(const GatheredFile&)>& take = nullptr);

// Finds what the writer, once open, says to leave out of the scan.
void leaveOutDestination(pak_writer* writer, ScanLimits* limits);

// The whole run: archive receives what sources name.
struct CreateOptions {
  std::string archive;
  SourceOptions sources;
  int level = 6;                // 0 to 9, or PAK_LEVEL_BEST
  int threads = 0;              // 0: one per CPU
  bool follow_links = false;    // -L
  bool metadata = true;         // the archive carries the metadata block (--no-metadata)
  uint64_t file_size = kLargestFile;  // the largest file the scan takes
  // Called once the scan is done with the files and bytes it found.
  std::function<void(uint64_t files, uint64_t bytes)> scanned;
  pak_progress_fn progress = nullptr;  // told as files are compressed
  void* progress_context = nullptr;
  // Called with the writer once it is made, before it is opened.
  std::function<void(pak_writer*)> configure;
};

// What a run did, for the messages.
struct CreateReport {
  Refusals refused;                  // the scan's refusals, when it refused
  std::vector<std::string> skipped;  // where the archive itself was met and left out
  uint64_t files = 0;                // packed
  uint64_t bytes = 0;                // their bytes
  uint64_t archive_bytes = 0;        // the archive's size
};
int createArchive(const CreateOptions& options, Failure* failure, CreateReport* report = nullptr);

#endif  // CREATE_CREATE_H
