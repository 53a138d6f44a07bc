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

// The whole run: archive receives the tree below directory.
struct CreateOptions {
  std::string archive;
  std::string directory;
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
