// The archive as a whole: open it, iterate its placed entries, read a file
// item's data as a stream, extract it below a folder.
//
// A small API in the shape of libarchive's reader: openArchive_pak loads and
// checks the header and the index, startEntries_pak and nextEntry_pak yield
// the placed entries in index order, readItemData_pak gives a file item's
// bytes exactly as extraction writes them, and extractArchive_pak writes the
// tree below a folder.
//
// Every routine returns 0 on success and fills a PakError on failure;
// describeError_pak turns one into text.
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
#include <functional>
#include <memory>
#include <string>

#include "format.h"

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
  PAK_ER_STORED_MEMORY,  // no memory for the index as stored
  PAK_ER_OUTSIDE,   // the entry would be written outside the folder
  PAK_ER_NAME,      // Windows' rules: a level of the entry's path is a name Windows cannot hold
};

struct PakError {
  int code = PAK_ER_OK;
  int sys_errno = 0;  // errno where the failure came from the system, else 0
  // Where the archive ends inside its header (PAK_ER_SHORT, when the bytes
  // it has begin as a header does) or inside its stored index (PAK_ER_INDEX):
  // how many of the expected bytes it lacks; else 0.
  uint64_t missing = 0;
  uint64_t expected = 0;
};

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

// Iteration over the placed entries, in index order.
struct PakPlacer;
struct PakEntryWalk {
  PakEntryWalk();
  ~PakEntryWalk();
  std::unique_ptr<PakPlacer> placer;
  bool stopped = false;
};

void startEntries_pak(const PakArchive* archive, PakEntryWalk* walk);

// Places the next entry into *entry and returns 1, or returns 0 when there
// is none. The entry that extraction stops at is yielded and is the last.
int nextEntry_pak(PakEntryWalk* walk, PakPlacedEntry* entry);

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
// reader of its own). A sink of nullptr only decides. Returns 0 with *result
// filled (result->sound false when the item does not inflate: the bytes given
// to sink so far are then a prefix of no file), or -1 with *error set:
// PAK_ER_MEMORY, PAK_ER_SINK.
struct PakItemReader;
int readItemData_pak(const PakArchive* archive, const PakItem& item, uint8_t* buffer,
                     PakItemReader* reader, const PakSink& sink, bool zeros_too,
                     PakDataResult* result, PakError* error);

// What extractArchive_pak did.
struct PakExtractSummary {
  size_t files = 0;        // written
  size_t kept = 0;         // left as they were (keep_existing)
  size_t failed = 0;       // files and directories that could not be made
  PakError first_error{};  // the first failure, if any
};

// Extracts the whole tree below the folder open at dir_fd on threads threads
// (1 to 256), going on past failures: for each path the last entry that
// inflates is written, an existing file is replaced unless keep_existing,
// and nothing is written outside the folder (a link already there is
// followed only while it stays beneath it). Returns 0 when nothing failed,
// else -1 with summary->first_error set.
int extractArchive_pak(const PakArchive* archive, int dir_fd, int threads, bool keep_existing,
                       PakExtractSummary* summary);

#endif  // PAK_ARCHIVE_H
