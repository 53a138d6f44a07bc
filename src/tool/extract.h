// The extractor: the run sequence, the index walk, file extraction and the
// item report. Every routine that can fail writes its one message and returns
// -1; callers pass -1 up without a word, and only main turns it into the exit
// status.
//
// The walk runs on one thread or on several with the same results: standard
// error byte for byte, the exit status and the tree left on disk. Several
// threads inflate and write files ahead into unnamed files; one committer
// releases them in index order (report, then the file's name) and stops at
// the first failure, undoing what was done ahead of it.
#ifndef TOOL_EXTRACT_H
#define TOOL_EXTRACT_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "item_reader.h"
#include "output_file.h"
#include "pak.h"
#include "place.h"
#include "stream.h"

// A buffer of a size the archive declares: the index. Its bytes read as zero
// until written, and a huge declared size costs no memory until it is
// written. Size 0 still gives a real buffer.
struct FreeBytes {
  void operator()(uint8_t* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeBytes>;
// Allocates *buffer; when there is no room, writes message and returns -1.
int allocBufferOrFail(Buffer* buffer, uint32_t size, const char* message);

// The run sequence for the argument vector; returns 0 or -1. Everything it
// printed has been written out when it returns.
int runExtract(int argc, char** argv);

// Walks the inflated index, creating directories and extracting file items,
// on the number of threads extractThreads() gives.
// stream, when not null, is the archive read front to back; items then take
// their bytes from it, numbered in index order.
int walkIndex(const uint8_t* index, uint32_t plen, int archive_fd, PakStream* stream,
              const PakHeader& header);

// PAKEXTRACT_THREADS when it holds a count, else the processors online.
int extractThreads();

// What one thread needs to extract files: the piece buffers and a reader.
struct FileWorker {
  std::unique_ptr<uint8_t[]> out;  // one piece of inflated data
  PakItemReader reader;            // holds one piece of stored data
  int archive_fd = -1;
  PakStream* stream = nullptr;
  PakHeader header{};
};
// Gets the worker's buffers; on failure writes the matching message when
// report is true and returns -1.
int startFileWorker(FileWorker* worker, int archive_fd, PakStream* stream, const PakHeader& header,
                    bool report);

// How producing a file ended.
enum FileOutcome {
  FILE_READY = 0,  // inflated and written, waiting for its name
  FILE_INFLATE,    // does not inflate: "Failed to inflate."
  FILE_OPEN,       // cannot be created: "Failed to open file."
  FILE_WRITE,      // cannot be written whole: "Failed to write file."
  FILE_REFUSED,    // inflates, but lies outside the folder
  FILE_ABANDONED,  // the run stopped before it was decided
  FILE_NO_MEMORY,  // zlib's state could not be had
};

// Inflates entry's data and, unless the entry is refused or names a
// directory, writes it into *out, unnamed. The outcome is the one that
// inflating the whole item first gives: a stream that fails is FILE_INFLATE
// even where the output failed before. stop, when set, is polled between
// pieces and makes it give up (FILE_ABANDONED).
// number is the item's place among the file items, for a stream.
FileOutcome produceFile(FileWorker* worker, const PakPlacedEntry& entry, size_t number,
                        PakOutputFile* out, const std::atomic<bool>* stop);

// Gives a produced file its name. Returns FILE_READY when it has one, or the
// outcome whose message the item ends with (a name that cannot be made is
// FILE_OPEN, a failed link or rename FILE_WRITE).
FileOutcome nameFile(FileOutcome outcome, PakOutputFile* out);

// Reports entry and writes the message of its outcome, if any. Returns 0
// for FILE_READY, else -1.
int reportFile(const PakPlacedEntry& entry, FileOutcome outcome);

// Appends the report of one file item to the pending output.
void reportItem(const PakPlacedEntry& entry);

// Writes the refusal of a path that lies outside the working directory.
int refusePath(const std::string& text);

// The parallel walk. Returns 1 when the archive is one whose results could
// depend on the order of its items (or too large to plan), having done
// nothing; otherwise 0 or -1 as the walk.
int walkIndexParallel(const uint8_t* index, uint32_t plen, int archive_fd, PakStream* stream,
                      const PakHeader& header, int threads);

#endif  // TOOL_EXTRACT_H
