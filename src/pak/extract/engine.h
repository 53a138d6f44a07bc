// SPDX-License-Identifier: MIT
// The engine: what a plan says, written below a folder on N threads.
//
// Workers inflate files into unnamed output files (output_file.h); one
// committer goes in index order, gives each file its name and hands each
// result to the caller's observer, which prints what it likes: pakextract
// its report and messages, pak its failures and progress. What a failure
// does is the observer's to say: it returns -1 to stop there, and the engine
// then takes back everything made past that point (files named ahead, and
// directories this run made after it), so the folder holds what a run in
// index order that stopped there leaves; it returns 0 to go on.
//
// Every run is the same executor: N workers inflate ahead of one committer
// that goes in index order, or, where one entry at a time is needed, the
// committer's own worker alone, with a window of one entry. Where files are
// written ahead, an outcome that can depend on what ran alongside (a full
// disk, no descriptors, no memory) is decided again alone, and from there
// the run goes on one entry at a time.
//
// Three ways to go through an archive:
// - extractIndex_pak, every entry in index order, as pakextract does: a
//   directory is made when its entry comes (one that exists or cannot be
//   made is passed over), a file replaces what stood at its path. On one
//   thread, or where the order of effects matters (plan.h), or where a link
//   on disk could make two directories one, entries are done one at a time,
//   each file inflated and named before its report. Elsewhere the
//   directories are made first and files are written ahead.
// - extractPlan_pak, one file per path as the plan gives them, as pak
//   extract does: the last entry of a path that inflates is written there,
//   entries that can never be written are named, and existing files may be
//   kept.
// - decidePlan_pak, every file entry of the plan inflated and nothing
//   written, as pak test does.
//
// Every level of every path is looked up below root_fd (beneath.h): a link
// on disk is followed only while it stays beneath the folder, and an entry
// that would be written through any other link lies outside it.
//
// With Windows' rules (winnames.h), an entry a level of whose path Windows
// cannot hold makes nothing and reads nothing: its outcome is PAK_FILE_NAME,
// for a file or a directory alike. extractPlan_pak takes the rules from the
// plan (planIndex_pak), extractIndex_pak from its options.
#ifndef PAK_ENGINE_H
#define PAK_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format.h"
#include "metadata.h"
#include "plan.h"

struct PakStream;

// Where the items' stored bytes come from: the archive read at offsets, or,
// with stream set, read front to back (stream.h); a stream's items are the
// file entries in index order.
struct PakSource {
  int fd = -1;
  PakStream* stream = nullptr;
  PakHeader header{};
};

enum PakFileOutcome {
  PAK_FILE_DONE = 0,    // written; for a directory, made or there already
  PAK_FILE_KEPT,        // keep_existing, and something stood at its path
  PAK_FILE_INFLATE,     // the item does not inflate within its declared size
  PAK_FILE_OPEN,        // it cannot be created there (sys_errno)
  PAK_FILE_WRITE,       // it could not be written whole or named (sys_errno)
  PAK_FILE_OUTSIDE,     // it lies outside the folder (refused, or through a link)
  PAK_FILE_MEMORY,      // zlib's state could not be had
  PAK_FILE_NO_OUTPUT,   // no memory for the first piece buffer of inflated data
  PAK_FILE_NO_INPUT,    // no memory for the first piece buffer of stored data
  PAK_FILE_NAME,        // Windows' rules: a level of its path is a name Windows cannot hold
  PAK_FILE_CHECKSUM,    // it inflates, to bytes whose CRC-32 is not the metadata block's
};

struct PakFileResult {
  int outcome = PAK_FILE_DONE;
  int sys_errno = 0;
  // extractPlan_pak: later entries of the same path that did not inflate
  // before this one was tried.
  size_t damaged = 0;
  // The bytes the item's stream made (for an outcome that inflated it):
  // fewer than extracted_size where its data ends short, and the rest reads
  // as zeros.
  uint64_t produced = 0;
};

// The error a file's or directory's outcome stands for, as outcome.h names
// errors (PAK_ER_DATA, PAK_ER_CREATE, PAK_ER_WRITE, PAK_ER_OUTSIDE,
// PAK_ER_NAME, PAK_ER_MEMORY).
struct PakError;
PakError outcomeError_pak(const PakFileResult& result);

class PakEngineObserver {
 public:
  virtual ~PakEngineObserver() = default;
  // A file entry is decided (extractPlan_pak: the entry written at a path,
  // or the last one tried; decidePlan_pak: every one). Returns 0 to go on,
  // -1 to stop there.
  virtual int file(const PakPlacedEntry& entry, const PakFileResult& result) = 0;
  // A directory entry is done. Returns 0 to go on, -1 to stop there.
  virtual int directory(const PakPlacedEntry& entry, const PakFileResult& result) {
    (void)entry;
    (void)result;
    return 0;
  }
  // extractPlan_pak: a file entry the plan says can never be written
  // (error as there); it and decidePlan_pak: the entry extraction stops at.
  virtual void blocked(const PakPlacedEntry& entry, int error) {
    (void)entry;
    (void)error;
  }
  virtual void stopped(const PakPlacedEntry& entry) { (void)entry; }
};

struct PakEngineOptions {
  int threads = 1;
  bool keep_existing = false;  // leave a file that stands at its path as it is
  // extractIndex_pak: the plan's bound on memory; past it the run goes one
  // entry at a time.
  size_t plan_budget = size_t(32) << 20;
  // extractIndex_pak: Windows' rules for names.
  bool windows_names = kPakWindowsNames;
  // extractPlan_pak: decide, as decidePlan_pak does, and write nothing.
  // extractIndex_pak always writes.
  bool decide_only = false;
  // The archive's metadata block, one element per index entry (by
  // PakPlacedEntry::number), where it carries one: every file written or
  // decided is checked against its CRC-32, in the pass that inflates it,
  // and one that differs is PAK_FILE_CHECKSUM, treated as an item that does
  // not inflate. Null: nothing is checked.
  const std::vector<PakMetadataEntry>* metadata = nullptr;
  // With metadata: each file gets its mode (less umask) and modification
  // time before it is named, and each directory the run made gets them once
  // every entry is written, deepest first. A mode or time the system
  // refuses leaves what was made as it is.
  bool restore_modes = false;
  bool restore_times = false;
  uint32_t umask = 022;
};

// Every entry of the inflated index, in index order. Returns 0, or -1 when
// the observer stopped the run.
int extractIndex_pak(const PakSource& source, const uint8_t* index, uint32_t size, int root_fd,
                     const PakEngineOptions& options, PakEngineObserver* observer);

// The plan's directories, files and blocked entries, those with selected[i]
// set for entry i (selected nullptr: all). Returns 0, or -1 when the observer
// stopped the run.
int extractPlan_pak(const PakSource& source, const PakPlan& plan, const std::vector<char>* selected,
                    int root_fd, const PakEngineOptions& options, PakEngineObserver* observer);

// Every file entry of the plan up to the one extraction stops at (not one
// per path), those with selected[i] set (selected nullptr: all), inflated on
// options.threads workers and decided as extraction decides, writing
// nothing and opening nothing but the archive. Each goes to observer->file
// in index order: PAK_FILE_DONE (sound; produced says how many bytes its
// stream made), PAK_FILE_INFLATE, PAK_FILE_MEMORY (or PAK_FILE_NO_OUTPUT,
// PAK_FILE_NO_INPUT), or, with the plan's Windows' rules, PAK_FILE_NAME for
// an entry Windows cannot hold, which is not inflated. Large items are
// split over the threads as extraction splits them. The entry extraction
// stops at, if any, goes to observer->stopped last. Returns 0, or -1 when
// the observer stopped the run.
int decidePlan_pak(const PakSource& source, const PakPlan& plan, const std::vector<char>* selected,
                   const PakEngineOptions& options, PakEngineObserver* observer);

// How many threads extractIndex_pak started for the last run (1 for a run
// one entry at a time); for tests and benchmarks.
int lastEngineThreads_pak();

#endif  // PAK_ENGINE_H
