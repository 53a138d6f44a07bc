// pakcreate: packs a directory tree into an archive that the extractor gives
// back exactly.
//
// The run has four parts. The scan reads the tree and refuses what the
// format cannot hold; the order turns the tree into index entries placed so
// that the extractor's walk rebuilds it; the packer compresses the files in
// parallel into the data area; the output puts header, index and data
// together in a temporary file and renames it into place. Every routine that
// can fail fills a Failure and returns -1; only main prints it.
#ifndef CREATE_CREATE_H
#define CREATE_CREATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pak.h"

struct Failure {
  std::string path;  // what the failure is about, as the user would name it
  std::string what;  // what went wrong there
  int error = 0;     // the errno behind it, 0 when there is none
};

// Fills failure and returns -1.
int fail(Failure* failure, const std::string& path, const std::string& what, int error = 0);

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
};

// Reads the tree below top_path (a directory) into top. Refuses an entry that
// is neither a regular file nor a directory, a directory that cannot be read,
// and a file larger than limits.file_size. A symbolic link is refused too,
// unless limits.follow_links: then it stands for what it leads to, and a
// dangling link or one that leads back to a directory above it is refused.
// The archive itself is left out: skipped receives the path where it lies in
// each folder of the tree that holds it, whether it exists yet or not.
int scanTree(const std::string& top_path, const ScanLimits& limits, TreeDir* top,
             std::vector<std::string>* skipped, Failure* failure);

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
// zeros for directories (type 16). archive names the output in failures.
int packData(const std::vector<PackEntry>& entries, const PackOptions& options, int data_fd,
             const std::string& archive, std::vector<PakItem>* items, uint64_t* data_size,
             Failure* failure);

// The output file. openDataFile makes an unnamed file in the folder of
// archive that holds the data area until it is complete. writeArchive then
// writes header, index and data_size bytes of data_fd to a temporary file
// beside archive and renames it over archive; on failure nothing is left.
int openDataFile(const std::string& archive, int* data_fd, Failure* failure);
int writeArchive(const std::string& archive, const uint8_t* header, const std::string& index,
                 int data_fd, uint64_t data_size, Failure* failure);

// The whole run: archive receives the tree below directory.
struct CreateOptions {
  std::string archive;
  std::string directory;
  PackOptions pack;
};
// skipped, when given, receives the paths at which the archive itself was
// met in the tree and left out.
int createArchive(const CreateOptions& options, Failure* failure,
                  std::vector<std::string>* skipped = nullptr);

#endif  // CREATE_CREATE_H
