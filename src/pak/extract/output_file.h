// SPDX-License-Identifier: MIT
// Output files that nobody can mistake for finished ones.
//
// A file is written unnamed (O_TMPFILE in the directory it belongs to), or,
// where the file system has no unnamed files, under a temporary name
// ".pakextract-XXXXXX" beside it, and gets its name only once its contents
// are complete. A file that exists already is replaced in one rename, so a
// failure at any point (a full disk, a damaged item, a signal) leaves either
// the old file or the new one, never a part of either.
#ifndef PAK_OUTPUT_FILE_H
#define PAK_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

struct PakOutputFile {
  int fd = -1;
  int dir_fd = -1;        // the directory paths are relative to
  std::string path;       // the final name, relative to dir_fd
  std::string temp_path;  // the temporary name while there is one
  uint64_t size = 0;      // bytes written so far
  // Where dir_fd lies, for a file whose temporary name must be found after
  // dir_fd is closed: the folder's descriptor and the path below it. With
  // root_fd -1, dir_fd itself.
  int root_fd = -1;
  std::string dir_path;
  uint64_t temp_id = 0;  // the temporary name's place in the list of them
};

enum {
  PAK_OUTPUT_OK = 0,
  PAK_OUTPUT_OPEN_FAILED = -1,   // the file cannot be created there
  PAK_OUTPUT_WRITE_FAILED = -2,  // its contents could not be written whole
  PAK_OUTPUT_KEPT = 1,           // a file exists there and was kept
  PAK_OUTPUT_TAKEN = 2,          // the name is taken; the file is still unnamed
};

// Creates the file that will be path (relative to dir_fd, or AT_FDCWD), not
// yet under that name. Returns PAK_OUTPUT_OK or PAK_OUTPUT_OPEN_FAILED (the
// directory is missing or not writable, or path names a directory).
int openOutputFile_pak(PakOutputFile* out, int dir_fd, const std::string& path);

// Appends len bytes. Returns PAK_OUTPUT_OK or PAK_OUTPUT_WRITE_FAILED.
int writeOutputFile_pak(PakOutputFile* out, const uint8_t* data, size_t len);

// Extends the file with zeros to size bytes without writing them, so that
// they take no disk. Returns PAK_OUTPUT_OK or PAK_OUTPUT_WRITE_FAILED.
int extendOutputFile_pak(PakOutputFile* out, uint64_t size);

// Gives the complete file its name. A file that is there already is replaced
// (or, when replace is false, kept: PAK_OUTPUT_KEPT); a directory there, or a
// name that cannot be made, gives PAK_OUTPUT_OPEN_FAILED, a failed link,
// rename or close PAK_OUTPUT_WRITE_FAILED. The file is closed in every case.
int commitOutputFile_pak(PakOutputFile* out, bool replace);

// Gives the complete file its name only if nothing is there: PAK_OUTPUT_OK
// (named and closed), PAK_OUTPUT_TAKEN (something is there; the file stays
// open and unnamed, for commitOutputFile_pak or discardOutputFile_pak),
// PAK_OUTPUT_OPEN_FAILED or PAK_OUTPUT_WRITE_FAILED (the file is dropped).
int nameNewOutputFile_pak(PakOutputFile* out);

// Gives a complete unnamed file a temporary name beside its final one and
// closes it, so that a replacement that must wait holds no descriptor.
// Returns PAK_OUTPUT_OK or PAK_OUTPUT_WRITE_FAILED (the file is dropped).
int parkOutputFile_pak(PakOutputFile* out);

// Drops the file: it never gets its name. Safe to call on a file that was
// never opened or is committed already.
void discardOutputFile_pak(PakOutputFile* out);

// Removes every temporary name that a file of this process holds now; from
// then on no temporary name can be made (the caller is about to end the
// process). Not for a signal handler: it runs on a thread of its own
// (interrupt.h).
void removeTempFiles_pak();

// How many temporary names there are now.
size_t tempFileCount_pak();

#endif  // PAK_OUTPUT_FILE_H
