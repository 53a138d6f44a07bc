// SPDX-License-Identifier: MIT
// The loader: an archive's header and whole index, read and judged the same
// way for every caller (the C API opens archives through it). Every routine
// returns 0 on success and fills a PakError on failure; describeError_pak
// turns one into text.
//
// Format notes. The decisions are the extractor's:
// - the header is the 40 bytes at offset 0 with the magic "PAK\0"; an archive
//   of fewer bytes, or with another magic, is no archive;
// - the index is header compressed_size bytes at offset 40, read as far as
//   the archive holds them (the rest reads as zeros), that must inflate in one
//   stream within header extracted_size bytes; compressed_size 0 is not
//   inflated, and the whole index then reads as zeros; an index that inflates
//   to less than extracted_size is followed by zeros up to that size;
#ifndef PAK_ARCHIVE_H
#define PAK_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "format.h"

#include "outcome.h"

// A readable text for error, without the archive's or the entry's name:
// "cannot open: No such file or directory", "not a PAK archive".
std::string describeError_pak(const PakError& error);

// The loader, in two steps so that a caller can say what it read before the
// index is had.
//
// readHeader_pak reads the 40 header bytes from fd (at offset 0 when
// seekable, else from where a pipe stands) and checks the magic; nothing else
// in the header is checked. 0, or -1 with PAK_ER_SHORT (with missing set when
// the bytes there begin as a header does) or PAK_ER_NOT_PAK.
int readHeader_pak(int fd, bool seekable, PakHeader* header, PakError* error);

// loadIndex_pak reads the stored index that follows the header (at offset 40
// when seekable, else the next compressed_size bytes of the pipe) and
// inflates it into *index, a buffer of header extracted_size bytes (a real
// one for size 0 too) to release with free(). PAK_ER_MEMORY (no room for the
// index), PAK_ER_STORED_MEMORY (none for the stored bytes), PAK_ER_INDEX
// (with missing set when the archive ends inside the stored index).
int loadIndex_pak(int fd, bool seekable, const PakHeader& header, uint8_t** index,
                  PakError* error);

struct PakArchive {
  int fd = -1;  // the archive, read at offsets (a copy of a pipe's)
  // False for a pipe left as it came (PakLoadOptions::copy_pipe unset): fd
  // then stands after the index, and the rest is read front to back.
  bool seekable = true;
  PakHeader header{};
  uint8_t* index = nullptr;  // header.extracted_size bytes of inflated index
  uint32_t index_size = 0;
};

// What a caller may ask of the loader beyond its defaults.
using PakReadProgress = std::function<void(uint64_t bytes_read)>;
struct PakLoadOptions {
  // A pipe is copied as it is read into an unnamed temporary file in TMPDIR
  // (default /tmp) and read from there; unset, it is read front to back.
  bool copy_pipe = true;
  // Told the header once it is read, before the index is loaded.
  std::function<void(const PakHeader& header)> header_read;
  // Told the bytes read so far while a pipe is being copied.
  PakReadProgress progress;
};

// The loader: reads the header and loads the whole index of the archive
// open at fd, which it takes (on -1 it is closed). Returns 0, or -1 with
// *error set: PAK_ER_SHORT, PAK_ER_NOT_PAK, PAK_ER_WRITE (a copy of a pipe
// that cannot be written), PAK_ER_MEMORY, PAK_ER_STORED_MEMORY or
// PAK_ER_INDEX. On -1 *archive holds nothing that needs closing.
int loadArchive_pak(int fd, const PakLoadOptions& options, PakArchive* archive, PakError* error);

// Opens the archive at path ("-" for standard input) and loads it with the
// loader's defaults: a pipe is copied to a temporary file. Returns 0, or -1
// with *error set: PAK_ER_OPEN (a directory too), or what loadArchive_pak
// returns. On -1 *archive holds nothing that needs closing. progress, when
// given, is told the bytes read so far while a pipe is being copied.
int openArchive_pak(const char* path, PakArchive* archive, PakError* error,
                    const PakReadProgress& progress = nullptr);

// Releases everything the archive holds; safe on a closed archive.
void closeArchive_pak(PakArchive* archive);

#endif  // PAK_ARCHIVE_H
