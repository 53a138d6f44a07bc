// The archive as a whole: open it, iterate its placed entries, read a file
// item's data as a stream and extract one entry under a directory.
//
// A small API in the shape of libarchive's reader: openArchive_pak loads and
// checks the header and the index, startEntries_pak and nextEntry_pak yield
// the placed entries in index order (place.h), readEntryData_pak gives a file
// item's bytes exactly as extraction writes them, and extractEntry_pak writes
// one placed entry below a directory descriptor through output_file.h.
//
// Every routine returns 0 (or a PAK_EXTRACT_ value) on success and fills a
// PakError on failure; describeError_pak turns one into text.
//
// Format notes. The decisions are the extractor's:
// - the header is the 40 bytes at offset 0 with the magic "PAK\0"; an archive
//   of fewer bytes, or with another magic, is no archive;
// - the index is header compressed_size bytes at offset 40, read as far as
//   the archive holds them (the rest reads as zeros), that must inflate in one
//   stream within header extracted_size bytes; compressed_size 0 is not
//   inflated, and the whole index then reads as zeros; an index that inflates
//   to less than extracted_size is followed by zeros up to that size;
// - the walk over the entries stops at the first entry that extraction stops
//   at: one that lies outside the folder (refused), or a file item that names
//   a directory and can never be written as a file (names_directory). That
//   entry is the last one nextEntry_pak yields.
#ifndef PAK_ARCHIVE_H
#define PAK_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "escape.h"
#include "item_reader.h"
#include "pak.h"
#include "place.h"

enum PakErrorCode {
  PAK_ER_OK = 0,
  PAK_ER_OPEN,      // the archive cannot be opened (sys_errno says why)
  PAK_ER_SHORT,     // fewer than 40 bytes: no header
  PAK_ER_NOT_PAK,   // the header's magic is not "PAK\0"
  PAK_ER_MEMORY,    // no memory for the index or a piece buffer
  PAK_ER_INDEX,     // the index does not inflate within its declared size
  PAK_ER_DATA,      // a file item does not inflate within its declared size
  PAK_ER_NOT_FILE,  // the entry is not a file item that can be written
  PAK_ER_CREATE,    // an output file or directory cannot be created (sys_errno)
  PAK_ER_WRITE,     // an output file could not be written whole (sys_errno)
  PAK_ER_SINK,      // the caller's sink refused the data
};

struct PakError {
  int code = PAK_ER_OK;
  int sys_errno = 0;  // errno where the failure came from the system, else 0
};

// A readable text for error, without the archive's or the entry's name:
// "cannot open: No such file or directory", "not a PAK archive".
std::string describeError_pak(const PakError& error);

struct PakArchive {
  FILE* file = nullptr;  // the archive, opened for reading
  int fd = -1;           // its descriptor, for pread
  PakHeader header{};
  uint8_t* index = nullptr;  // header.extracted_size bytes of inflated index
  uint32_t index_size = 0;
  size_t index_mapped = 0;  // length of the index's mapping, 0 for none
  int spill_fd = -1;        // an archive from a pipe, copied; fd is then this
};

// Opens the archive at path ("-" for standard input), reads its header and
// loads its whole index. An archive that cannot be read at an offset (a
// pipe) is copied as it is read into an unnamed temporary file in TMPDIR
// (default /tmp) and read from there; a copy that cannot be written fails
// with PAK_ER_WRITE.
// Returns 0, or -1 with *error set: PAK_ER_OPEN, PAK_ER_SHORT, PAK_ER_NOT_PAK,
// PAK_ER_MEMORY (the index's declared size cannot be had) or PAK_ER_INDEX.
// On -1 *archive holds nothing that needs closing.
int openArchive_pak(const char* path, PakArchive* archive, PakError* error);

// Releases everything the archive holds; safe on a closed archive.
void closeArchive_pak(PakArchive* archive);

// Iteration over the placed entries, in index order.
struct PakEntryWalk {
  PakPlacer placer;
  bool stopped = false;
};

void startEntries_pak(const PakArchive* archive, PakEntryWalk* walk);

// Places the next entry into *entry and returns 1, or returns 0 when there
// is none. The entry that extraction stops at (stopsExtraction_pak) is
// yielded and is the last.
int nextEntry_pak(PakEntryWalk* walk, PakPlacedEntry* entry);

// Whether extraction stops at entry: it lies outside the folder, or it is a
// file item that can never be written as a file.
bool stopsExtraction_pak(const PakPlacedEntry& entry);

// Whether entry creates something: a file item that can be written, or a
// directory other than the top ("" creates nothing).
bool createsSomething_pak(const PakPlacedEntry& entry);

// How a file item's data turned out.
struct PakDataResult {
  bool sound = false;     // it inflates within its declared size
  uint64_t produced = 0;  // bytes the stream delivered; the rest of
                          // extracted_size are zeros
};

// A consumer of data pieces; returns 0 to go on, -1 to stop.
using PakSink = std::function<int(const uint8_t* data, size_t len)>;

// Inflates a file item and passes every byte extraction writes for it to
// sink, in pieces of at most PAK_PIECE_SIZE: the inflated bytes, then zeros
// up to extracted_size when the item is sound and zeros_too is set. buffer is
// PAK_PIECE_SIZE bytes of the caller's (nullptr: one is allocated), reader a
// reader to reuse, whose piece buffer is kept for the next item (nullptr: a
// reader of its own). A sink of nullptr only decides. Returns 0 with *result filled (result->sound
// false when the item does not inflate: the bytes given to sink so far are then a prefix of no
// file), or -1 with *error set: PAK_ER_MEMORY, PAK_ER_SINK.
int readItemData_pak(const PakArchive* archive, const PakItem& item, uint8_t* buffer,
                     PakItemReader* reader, const PakSink& sink, bool zeros_too,
                     PakDataResult* result, PakError* error);

// Options for extractEntry_pak.
struct PakExtractOptions {
  bool keep_existing = false;       // leave a file that exists there as it is
  uint8_t* buffer = nullptr;        // PAK_PIECE_SIZE bytes of scratch, or nullptr
  PakItemReader* reader = nullptr;  // a reader to reuse, or nullptr
};

enum {
  PAK_EXTRACT_FAILED = -1,
  PAK_EXTRACT_DONE = 0,
  PAK_EXTRACT_KEPT = 1,  // keep_existing and something was there already
};

// Extracts one placed entry below the directory open at dir_fd: a directory
// is made (one that exists already is fine; its parent must exist), a file
// is inflated into an unnamed output file that gets its name only once
// complete, replacing a file of that name (output_file.h). Every level of
// the path is looked up below dir_fd without following symbolic links, so
// nothing is ever written outside it whatever the directory holds already.
// Returns PAK_EXTRACT_DONE, PAK_EXTRACT_KEPT, or PAK_EXTRACT_FAILED with
// *error set: PAK_ER_NOT_FILE (the entry stops extraction or is the top),
// PAK_ER_DATA (nothing was written), PAK_ER_CREATE, PAK_ER_WRITE (the old
// file, if any, is untouched) or PAK_ER_MEMORY.
int extractEntry_pak(const PakArchive* archive, const PakPlacedEntry& entry, int dir_fd,
                     const PakExtractOptions& options, PakError* error);

// The same for a file or directory given by its item and resolved path, for
// callers that keep entries in a compact form.
int extractItem_pak(const PakArchive* archive, const PakItem& item, bool directory,
                    const std::string& path, int dir_fd, const PakExtractOptions& options,
                    PakError* error);

// Opens the directory at path (resolved levels, "" for dir_fd itself) below
// dir_fd for reading, following no symbolic link at any level; a caller that
// writes many files into one directory opens it once and passes their last
// levels to extractItem_pak. Returns the new descriptor, or -1 with *error
// set to PAK_ER_CREATE and the system's reason.
int openDirectory_pak(int dir_fd, const std::string& path, PakError* error);

#endif  // PAK_ARCHIVE_H
