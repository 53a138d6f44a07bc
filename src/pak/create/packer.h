// SPDX-License-Identifier: MIT
// The writer's insides: the index order, the packer and the output.
//
// The order turns the tree of added entries into index entries placed so
// that the extractor's walk rebuilds it; the packer compresses the files in
// parallel into the data area, which waits in an unnamed file; the output
// puts header, index and data together: in a temporary file renamed over a
// regular file, or written straight to a descriptor, a FIFO, a device or a
// socket. Every routine that can fail fills a PackFailure and returns -1.
#ifndef PAK_PACKER_H
#define PAK_PACKER_H

#include <pak/pak.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "format.h"

struct PackFailure {
  pak_status status = PAK_OK;
  std::string path;   // what the failure is about, as the caller named it
  std::string what;   // what went wrong there
  int error = 0;      // the errno behind it, 0 when there is none
  std::string other;  // a second path the failure names, after what ("" for none)
};

// Fills failure and returns -1.
int packFail(PackFailure* failure, pak_status status, const std::string& path,
             const std::string& what, int error = 0);

// The failure as one line: "PATH: what OTHER: strerror", paths shown as
// every tool shows names.
std::string packFailureText(const PackFailure& failure);

// Writes all len bytes to fd, going on after interruptions; -1 on failure
// with errno set.
int writeAll(int fd, const void* data, size_t len);

// The largest value the format's size and position fields can hold.
constexpr uint64_t PAK_FIELD_MAX = UINT32_MAX;

// What the metadata block tells of an entry besides its CRC-32: the
// permission bits and the modification time.
struct PackAttributes {
  uint32_t mode = 0644;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

// The attributes of a directory that was not told any.
constexpr PackAttributes kDirectoryAttributes{0755, 0, 0};

// Where a file on disk is read from, and what it must be when it is read:
// the file of this identity (device and inode) that it was when added.
// With a top directory, below is its path there, read level by level below
// top's descriptor (readBelow); else the path names it from the working
// directory.
struct PackSource {
  int top_fd = -1;  // the writer's, open until it is freed; -1 for none
  std::string below;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// A file whose stored bytes come from another archive as they are: the
// compressed_size bytes at offset of the archive open at fd, the stream of a
// file of the entry's size whose CRC-32 is crc. They are copied, neither
// inflated nor compressed.
struct PackStored {
  int fd = -1;  // -1: the file is compressed from its source
  uint64_t offset = 0;
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
};

// The tree of entries to pack; files and subdirectories sorted by the bytes
// of their names.
struct PackFile {
  std::string name;
  uint64_t size = 0;
  std::string path;                   // the file on disk, or the entry's path for bytes
  const std::string* bytes = nullptr;  // the file's bytes when they come from memory
  PackAttributes attributes;
  PackSource source;
  PackStored stored;
};

struct PackDir {
  std::string name;  // "" for the top
  std::vector<PackFile> files;
  std::vector<PackDir> dirs;
  bool holds_files = false;  // a file lies in it or anywhere below it
  PackAttributes attributes = kDirectoryAttributes;
};

// One index entry in the order the archive stores it.
struct PackEntry {
  bool directory = false;
  std::string name;                   // the name as stored in the index
  std::string path;                   // a file's path on disk, or its entry's path ("" for
                                      // directories)
  const std::string* bytes = nullptr;  // a file's bytes when they come from memory
  uint64_t size = 0;                  // a file's size
  PackAttributes attributes;
  PackSource source;
  PackStored stored;
};

// The directory that holds the file at below ("a/b/f": a/b) under the
// directory top_fd, each level opened below the one above, a link followed
// only with follow; *last receives the file's own name. The descriptor is
// the caller's to close; -1 with errno (ELOOP or ENOTDIR for a level that
// is a link, or no directory, where a directory was).
int openParentBelow(int top_fd, const std::string& below, bool follow, std::string* last);

// Lays the tree out as index entries: the top's files, then the directories
// that hold files in depth-first order each followed by its files, then the
// directories that hold none. Each directory is named by its path from where
// the extractor's walk stands once it has climbed; the files' names and
// paths are moved out of the tree. Returns -1 only if the walk would leave
// the top, which the order rules out.
int orderEntries(PackDir* top, std::vector<PackEntry>* entries);

// Called by the packer as files complete.
using ProgressFn = std::function<void(uint64_t files_done, uint64_t files_total,
                                      uint64_t bytes_done, uint64_t bytes_total)>;

// Files up to this size are compressed whole with libdeflate, larger ones in
// pieces with zlib (see pack.cpp).
constexpr uint64_t PAK_WHOLE_FILE_MAX = 2 << 20;

struct PackOptions {
  int level = 6;                                 // 0 to 9, or PAK_LEVEL_BEST
  int threads = 1;                               // compressing threads
  uint64_t field_limit = PAK_FIELD_MAX;          // the largest position or size allowed
  uint64_t whole_file_max = PAK_WHOLE_FILE_MAX;  // tests lower it
  bool follow_links = false;                     // files are opened through symbolic links
  bool metadata = true;                          // the data area begins with the metadata block
  ProgressFn progress;
};

// The zlib level for pieces of large files and of a large index, and the
// libdeflate level for whole files and an index kept whole, at options.level.
int pieceLevel(int level);
int wholeLevel(int level);

// Compresses data whole into one raw deflate stream with libdeflate at
// wholeLevel(level), replacing out. Returns 0, or -1 when there is no memory.
int deflateWhole(int level, const uint8_t* data, size_t len, std::string* out);
// Compresses the index into one raw deflate stream, replacing out: a large
// one in pieces on up to threads threads, else as deflateWhole. Returns 0,
// or -1 when there is no memory.
int deflateIndex(int level, const uint8_t* data, size_t len, int threads, std::string* out);

// One stretch of the data area as the output copies it: len bytes at offset
// of fd, where fd -1 stands for the data file.
struct DataSegment {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t len = 0;
};

// Compresses every file entry on options.threads threads, and writes the
// streams in entry order to data_fd from its current offset, which stands
// base bytes into the data area (the bytes before are the caller's). The
// stored bytes of entries taken from another archive are not written there:
// segments receives the data area as stretches of the data file and of
// those archives, in order.
// items receives one record per entry: position and sizes for files (type 0),
// zeros for directories (type 16); with options.metadata, crcs receives each
// entry's CRC-32 (of a file's bytes, taken as they are compressed; 0 for a
// directory). *data_size is the data area's size, base included. archive
// names the data file in failures.
int packData(const std::vector<PackEntry>& entries, const PackOptions& options, int data_fd,
             uint64_t base, const std::string& archive, std::vector<PakItem>* items,
             std::vector<uint32_t>* crcs, std::vector<DataSegment>* segments,
             uint64_t* data_size, PackFailure* failure);

// Where the archive goes, as openDestination finds it from what the caller
// named: "-" is standard output. Only a regular file is ever replaced: a
// symbolic link is followed to the file it leads to (made when missing), and
// anything else but a directory (a FIFO, a device, a socket, standard
// output) is written straight, never renamed over or removed.
struct Destination {
  std::string shown;  // the archive as messages name it
  bool straight = false;
  std::string path;     // !straight: the regular file replaced, links followed
  // !straight: what stood at path when it was found, which must stand there
  // still when the archive is renamed into place: a regular file of this
  // identity, or nothing.
  bool existed = false;
  uint64_t file_dev = 0;
  uint64_t file_ino = 0;
  int fd = -1;          // straight: where the archive is written
  bool own_fd = false;  // fd is closed with the destination
  // The folder the data area waits in until it is complete: beside path, or
  // TMPDIR for a straight destination; data_shown names it in failures.
  std::string data_folder;
  std::string data_shown;
  // straight: the file fd writes to, when it is known.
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
int openDestination(const std::string& archive, Destination* to, PackFailure* failure);
// A descriptor open for writing, written straight and left open.
int openDestinationFd(int fd, Destination* to, PackFailure* failure);

// The output. openDataFile makes the unnamed file that holds the data area
// in to.data_folder. writeArchive then writes header, index and data_size
// bytes of data_fd: to a temporary file beside to.path that it renames over
// it (on failure nothing is left), or straight to to.fd (a failure there
// says that what was written is incomplete). *written receives the archive's
// size. The data come as segments says (packData), data_size bytes in all;
// a large data area goes to a file on up to threads threads.
int openDataFile(const Destination& to, int* data_fd, PackFailure* failure);
int writeArchive(const Destination& to, const uint8_t* header, const std::string& index,
                 int data_fd, const std::vector<DataSegment>& segments, uint64_t data_size,
                 int threads, uint64_t* written, PackFailure* failure);

// The whole of an archive from its ordered entries: packs the data into
// data_fd after the room the metadata block takes (with options.metadata),
// builds and compresses the index, writes the block into that room and the
// archive to to.
int packArchive(const std::vector<PackEntry>& entries, const PackOptions& options,
                const Destination& to, int data_fd, uint64_t* archive_bytes,
                PackFailure* failure);

// The descriptor the open archive's items are read at, -1 when there is
// none (not open, or a pipe read front to back); defined with the archive.
int archiveItemsFd_pak(const pak_archive* archive);

// For the library's tests: lowers the format's field limit and the size up
// to which a file is compressed whole, before anything is added.
void setWriterLimits_pak(pak_writer* writer, uint64_t field_limit, uint64_t whole_file_max);

#endif  // PAK_PACKER_H
