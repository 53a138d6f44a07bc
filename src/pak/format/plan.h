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
// other, and file_at and dir_at are keyed by the path of the entry that
// stands for it.
#ifndef PAK_PLAN_H
#define PAK_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "place.h"
#include "winnames.h"

struct PakPlanFile {
  std::vector<size_t> entries;  // into PakPlan::entries, in index order
};

struct PakPlanBlocked {
  size_t entry = 0;
  int error = 0;  // EISDIR, ENOTDIR or ENOENT
};

struct PakPlan {
  std::vector<PakPlacedEntry> entries;  // up to and including the one extraction stops at
  std::vector<size_t> directories;      // entries that make a directory
  std::vector<PakPlanFile> files;       // in the index order of their last entry
  std::vector<PakPlanBlocked> blocked;  // in index order
  std::unordered_map<std::string_view, size_t> file_at;  // path -> files[]
  std::unordered_map<std::string_view, size_t> dir_at;   // path -> directories[]
  std::vector<size_t> names_refused;  // Windows' rules: entries it cannot hold, in index order
  bool stopped = false;  // entries.back() is where extraction stops
  bool order_matters = false;
};

// Whether extraction stops at entry: it lies outside the folder, or it is a
// file item that can never be written as a file.
bool stopsExtraction_pak(const PakPlacedEntry& entry);

// Plans the inflated index of size bytes. budget bounds the plan's memory
// (0: none). Returns 0, or -1 when the plan would pass the budget or memory
// runs out; *plan is then empty. windows_names applies Windows' rules.
int planIndex_pak(const uint8_t* index, uint32_t size, size_t budget, PakPlan* plan,
                  bool windows_names = kPakWindowsNames);

// Plans plan->entries anew, as they stand (their paths changed since):
// what planIndex_pak works out from the placed entries. Returns 0, or -1
// when memory runs out; *plan is then empty.
int replanEntries_pak(PakPlan* plan, bool windows_names = kPakWindowsNames);

// The directory that holds a resolved path ("" for the top).
std::string_view parentOf_pak(std::string_view path);

#endif  // PAK_PLAN_H
