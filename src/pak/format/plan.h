// SPDX-License-Identifier: MIT
// What extraction leaves, worked out from the placed entries alone.
//
// The plan holds every placed entry up to the one extraction stops at, and
// from them:
// - the directories extraction makes, in index order: not the top, and not
//   one where a file of the archive stands at its path or above it (mkdir
//   fails there);
// - one record per file path with its entries in index order; the last one
//   wins, and where it does not inflate a run that goes on past failures
//   leaves the last one before it that does;
// - the file entries that can never be written: one at the path of a
//   directory the archive made before it (EISDIR), one below a file of the
//   archive (ENOTDIR), one whose directory the archive makes only after it
//   (ENOENT);
// - whether the order of effects matters: two entries at one path, a file at
//   a directory's path or below a file, a file in a directory made only
//   later. Then only a run in index order, one entry at a time, gives what
//   extraction leaves; otherwise the files can be written in any order once
//   the directories stand.
//
// With Windows' rules (winnames.h) an entry a level of whose path Windows
// cannot hold makes nothing and is named apart, and two paths that differ
// only in case are one path: the second entry there is a duplicate like any
// other, and findFile_pak and findDirectory_pak look a path up by the path
// of the entry that stands for it.
#ifndef PAK_PLAN_H
#define PAK_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <memory>
#include <vector>

#include "place.h"
#include "winnames.h"

// A file path's entries, into PakPlan::entries, in index order.
struct PakEntrySpan {
  const size_t* first = nullptr;
  size_t count = 0;
  const size_t* data() const { return first; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  size_t back() const { return first[count - 1]; }
  size_t operator[](size_t k) const { return first[k]; }
  const size_t* begin() const { return first; }
  const size_t* end() const { return first + count; }
};

struct PakPlanFile {
  PakEntrySpan entries;
};

// The plan's files, each its path's entries: one array of entry numbers,
// file after file, and where each file's begin.
class PakPlanFiles {
 public:
  size_t size() const { return starts_.empty() ? entries_.size() : starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  PakPlanFile operator[](size_t f) const {
    if (starts_.empty()) return PakPlanFile{PakEntrySpan{entries_.data() + f, 1}};
    return PakPlanFile{PakEntrySpan{entries_.data() + starts_[f], starts_[f + 1] - starts_[f]}};
  }
  struct iterator {
    const PakPlanFiles* files;
    size_t f;
    PakPlanFile operator*() const { return (*files)[f]; }
    iterator& operator++() {
      f++;
      return *this;
    }
    bool operator!=(const iterator& o) const { return f != o.f; }
  };
  iterator begin() const { return iterator{this, 0}; }
  iterator end() const { return iterator{this, size()}; }

  std::vector<size_t> entries_;  // every file's entries, file after file
  // Where each file's entries begin, then their end; empty where every
  // file has one entry (file f's is entries_[f]).
  std::vector<uint32_t> starts_;
};

struct PakPlanBlocked {
  size_t entry = 0;
  int error = 0;  // EISDIR, ENOTDIR or ENOENT
};

// Paths looked up: open addressing over entry numbers, each slot an entry
// whose path is the key (kPakNoEntry: empty).
constexpr uint32_t kPakNoEntry = UINT32_MAX;
struct PakPathTable {
  std::vector<uint32_t> slots;
};

// The bytes the plan's texts are kept in: blocks that never move, so that
// an entry's text stays where it was put for as long as the plan lives.
class PakTextArena {
 public:
  // Room for n bytes, to be filled by the caller.
  char* take(size_t n);
  // Makes room for n bytes to be taken from one block.
  void reserve(size_t n);
  size_t bytes() const { return bytes_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t left_ = 0;
  char* next_ = nullptr;
  size_t bytes_ = 0;
};

struct PakPlan {
  const uint8_t* index = nullptr;  // the inflated index the entries are read from
  uint32_t index_size = 0;
  std::vector<PakPlacedEntry> entries;  // up to and including the one extraction stops at
  PakTextArena texts;                   // the entries' texts
  std::vector<size_t> directories;      // entries that make a directory
  PakPlanFiles files;                   // in the index order of their last entry
  // For each entry, the number of its path in files (kPakNoEntry where it
  // is in none: a directory, a blocked file, one Windows cannot hold).
  std::vector<uint32_t> file_of;
  std::vector<PakPlanBlocked> blocked;  // in index order
  std::vector<size_t> names_refused;  // Windows' rules: entries it cannot hold, in index order
  bool stopped = false;  // entries.back() is where extraction stops
  bool order_matters = false;
  // The files' and directories' paths, made on the first lookup.
  PakPathTable paths;
};

// The file of files at path, or SIZE_MAX; with Windows' rules, keyed by the
// path of the entry that stands for it.
size_t findFile_pak(PakPlan* plan, std::string_view path);
// The directory of directories at path, or SIZE_MAX.
size_t findDirectory_pak(PakPlan* plan, std::string_view path);

// Whether extraction stops at entry: it lies outside the folder, or it is a
// file item that can never be written as a file.
bool stopsExtraction_pak(const PakPlacedEntry& entry);

// Plans the inflated index of size bytes. budget bounds the plan's memory
// (0: none). Returns 0, or -1 when the plan would pass the budget or memory
// runs out; *plan is then empty. windows_names applies Windows' rules.
int planIndex_pak(const uint8_t* index, uint32_t size, size_t budget, PakPlan* plan,
                  bool windows_names = kPakWindowsNames);

// Where an entry's path changed since it was placed: path, which is kept in
// the plan's texts with the entry's other texts, and so lives as long as the
// plan.
void setEntryPath_pak(PakPlan* plan, size_t i, std::string_view path);

// Plans plan->entries anew, as they stand (their paths changed since):
// what planIndex_pak works out from the placed entries. Returns 0, or -1
// when memory runs out; *plan is then empty.
int replanEntries_pak(PakPlan* plan, bool windows_names = kPakWindowsNames);

// The directory that holds a resolved path ("" for the top).
std::string_view parentOf_pak(std::string_view path);

#endif  // PAK_PLAN_H
