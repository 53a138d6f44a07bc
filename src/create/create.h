// pakcreate: packs a directory tree into an archive that the extractor gives
// back exactly.
//
// The run has four parts. The scan reads the tree and refuses what the
// format cannot hold; the order turns the tree into index entries placed so
// that the extractor's walk rebuilds it; the packer compresses the files in
// parallel into the data area, which waits in an unnamed file; the output
// puts header, index and data together: in a temporary file renamed over a
// regular file, or written straight to standard output, a FIFO, a device or
// a socket. Every routine that can fail fills a Failure and returns -1; only
// main prints it.
#ifndef CREATE_CREATE_H
#define CREATE_CREATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format.h"

struct Failure {
  std::string path;   // what the failure is about, as the user would name it
  std::string what;   // what went wrong there
  int error = 0;      // the errno behind it, 0 when there is none
  std::string other;  // a second path the failure names, after what ("" for none)
};

// Fills failure and returns -1.
int fail(Failure* failure, const std::string& path, const std::string& what, int error = 0);

// The refusals of one scan: the first kMaxNamed in full, the rest counted.
struct Refusals {
  static constexpr size_t kMaxNamed = 100;
  std::vector<Failure> named;
  uint64_t more = 0;
  // Notes one refusal; returns -1.
  int add(const std::string& path, const std::string& what, int error = 0,
          const std::string& other = std::string());
};

// Writes all len bytes to fd, going on after interruptions; -1 on failure
// with errno set.
int writeAll(int fd, const void* data, size_t len);

// The largest value the format's size and position fields can hold.
constexpr uint64_t PAK_FIELD_MAX = UINT32_MAX;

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
};

struct ScanLimits {
  uint64_t file_size = PAK_FIELD_MAX;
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

// One index entry in the order the archive stores it.
struct PackEntry {
  bool directory = false;
  std::string name;   // the name as stored in the index
  std::string path;   // a file's path on disk ("" for directories)
  uint64_t size = 0;  // a file's size
};

// Lays the tree out as index entries: the top's files, then the directories
// that hold files in depth-first order each followed by its files, then the
// directories that hold none. Each directory is named by its path from where
// the extractor's walk stands once it has climbed. Returns -1 only if the
// walk would leave the top, which the order rules out.
int orderEntries(const TreeDir& top, const std::string& top_path, std::vector<PackEntry>* entries);

// Called by the packer as files complete.
using ProgressFn = std::function<void(uint64_t files_done, uint64_t files_total,
                                      uint64_t bytes_done, uint64_t bytes_total)>;

// Files up to this size are compressed whole with libdeflate, larger ones in
// pieces with zlib (see pack.cpp).
constexpr uint64_t PAK_WHOLE_FILE_MAX = 2 << 20;

// The compression levels: 0 stores, 1 to 9 as zlib counts them, and
// PAK_LEVEL_BEST the smallest the whole-file compressor can make.
constexpr int PAK_LEVEL_BEST = 10;

struct PackOptions {
  int level = 6;                                 // 0 to 9, or PAK_LEVEL_BEST
  int threads = 1;                               // compressing threads
  uint64_t field_limit = PAK_FIELD_MAX;          // the largest position or size allowed
  uint64_t whole_file_max = PAK_WHOLE_FILE_MAX;  // tests lower it
  bool follow_links = false;                     // -L: files are opened through symbolic links
  ProgressFn progress;
};

// The zlib level for pieces of large files, and the libdeflate level for
// whole files and the index, at options.level.
int pieceLevel(int level);
int wholeLevel(int level);

// Compresses data whole into one raw deflate stream with libdeflate at
// wholeLevel(level), replacing out. Returns 0, or -1 when there is no memory.
int deflateWhole(int level, const uint8_t* data, size_t len, std::string* out);

// Compresses every file entry on options.threads threads, and writes the
// streams in entry order to data_fd from its current offset.
// items receives one record per entry: position and sizes for files (type 0),
// zeros for directories (type 16). archive names the data file in failures.
int packData(const std::vector<PackEntry>& entries, const PackOptions& options, int data_fd,
             const std::string& archive, std::vector<PakItem>* items, uint64_t* data_size,
             Failure* failure);

// Where the archive goes, as openDestination finds it from what the user
// named: "-" is standard output. Only a regular file is ever replaced: a
// symbolic link is followed to the file it leads to (made when missing), and
// anything else but a directory (a FIFO, a device, a socket, standard
// output) is written straight, never renamed over or removed.
struct Destination {
  std::string shown;  // the archive as messages name it
  bool straight = false;
  std::string path;     // !straight: the regular file replaced, links followed
  int fd = -1;          // straight: where the archive is written
  bool own_fd = false;  // fd is closed with the destination
  // The folder the data area waits in until it is complete: beside path, or
  // TMPDIR for a straight destination; data_shown names it in failures.
  std::string data_folder;
  std::string data_shown;
  // straight: the file fd writes to, left out of the scan when it is there.
  bool identity_known = false;
  uint64_t dev = 0;
  uint64_t ino = 0;

  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination();
};

// Finds where archive leads and opens a straight one for writing. Refuses a
// directory, a path whose folder is missing, and more than 40 links.
int openDestination(const std::string& archive, Destination* to, Failure* failure);

// The output. openDataFile makes the unnamed file that holds the data area
// in to.data_folder. writeArchive then writes header, index and data_size
// bytes of data_fd: to a temporary file beside to.path that it renames over
// it (on failure nothing is left), or straight to to.fd (a failure there
// says that what was written is incomplete). *written receives the archive's
// size.
int openDataFile(const Destination& to, int* data_fd, Failure* failure);
int writeArchive(const Destination& to, const uint8_t* header, const std::string& index,
                 int data_fd, uint64_t data_size, uint64_t* written, Failure* failure);

// The whole run: archive receives the tree below directory.
struct CreateOptions {
  std::string archive;
  std::string directory;
  PackOptions pack;
  // Called once the scan is done with the files and bytes it found.
  std::function<void(uint64_t files, uint64_t bytes)> scanned;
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
