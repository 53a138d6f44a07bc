// The extractor: the run sequence, the index walk, file extraction and the
// item report. Every routine that can fail writes its one message and returns
// -1; callers pass -1 up without a word, and only main turns it into the exit
// status.
#ifndef TOOL_EXTRACT_H
#define TOOL_EXTRACT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pak.h"

// A buffer of a size the archive declares. Its bytes read as zero until
// written, and a huge declared size costs no memory until it is written. Size
// 0 still gives a real buffer. Returns an empty Buffer when there is no room.
// Large buffers are kept for later ones when released (see buffer.cpp).
struct ReleaseBytes {
  size_t mapped = 0;    // length of the buffer's own mapping; 0 for calloc memory
  size_t declared = 0;  // the size asked for
  void operator()(uint8_t* p) const;
};
using Buffer = std::unique_ptr<uint8_t[], ReleaseBytes>;
Buffer allocBuffer(uint32_t size);
// allocBuffer into *buffer; when there is no room, writes message and
// returns -1.
int allocBufferOrFail(Buffer* buffer, uint32_t size, const char* message);
// Gives back the large buffers kept for later ones.
void releaseKeptBuffers();

// A relative path held twice: as the text the walk builds (climbs included,
// never normalised) and in resolved form, the levels that are left once empty
// and "." levels are dropped and each ".." has removed the level before it.
// Only the resolved form reaches the file system.
struct PathLevels {
  std::string resolved;              // levels joined by "/"; "" is the top
  std::vector<size_t> level_starts;  // where each level begins in resolved
};

// Resolves text onto levels, level by level. Returns -1 when a ".." finds no
// level to remove: the path would climb out of the working directory.
int resolvePath(PathLevels* levels, const char* text, size_t len);

struct DirPath {
  std::string text;
  PathLevels levels;
};

enum ItemKind { KIND_NONE = 0, KIND_DIRECTORY = 1, KIND_FILE = 2 };

// The run sequence for the argument vector; returns 0 or -1. Everything it
// printed has been written out when it returns.
int runExtract(int argc, char** argv);

// Walks the inflated index, creating directories and extracting file items.
int walkIndex(const uint8_t* index, uint32_t plen, FILE* archive, const PakHeader& header);

// Reads len bytes of the archive at offset into data; bytes past its end are
// left as they are.
void readArchive(FILE* archive, uint64_t offset, uint8_t* data, uint32_t len);

// Reads, reports, inflates and writes one file item under dir_path.
int extractItem(const PakItem& item, const std::string& item_name, const DirPath& dir_path,
                uint32_t plen, FILE* archive, const PakHeader& header);

// Appends the report of one file item to the pending output.
void reportItem(const PakItem& item, const DirPath& dir_path, const std::string& item_name,
                uint32_t plen);

// Writes the refusal of a path that lies outside the working directory.
int refusePath(const std::string& text);

#endif  // TOOL_EXTRACT_H
