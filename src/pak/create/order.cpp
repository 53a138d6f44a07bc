// SPDX-License-Identifier: MIT
// The order of the index entries, which alone decides where the extractor
// puts every item.
//
// The extractor keeps a path that each directory entry extends by its name,
// and counts the directory entries in dir_depth. A directory entry that
// follows a file first climbs dir_depth - 1 levels and sets dir_depth to 1.
// A file lands in the directory the path names. The order here plays that
// walk ahead: it knows where the walk stands after each climb and names every
// directory by its path from there ("maps", "../sound", "b/c").
//
// The count and the levels can drift apart. Entering a child adds one to
// both; any other move adds one to the count and none or fewer to the
// levels. A climb takes dir_depth - 1 levels, so it stays inside the top as
// long as the count has not run more than one ahead of the levels. The order
// keeps it so:
//   1. the top's own files, before any directory entry;
//   2. the directories that hold a file somewhere below, depth first and
//      sorted, each followed by its own files. Between two files the walk
//      only ever descends, into the first child that holds files, and after
//      a climb the count starts at 2 for a directory at least one level
//      deep, so it is never more than one ahead;
//   3. the directories that hold no file anywhere below, depth first and
//      sorted. Only their first entry follows a file; the others follow
//      directories and climb nothing, so they may move anywhere.
#include <utility>

#include "packer.h"

namespace {

using Levels = std::vector<const std::string*>;

// Where the extractor's walk stands and what it counts.
struct Walk {
  Levels at;          // the directory it stands in, as levels below the top
  int dir_depth = 0;  // its count of directory entries since the last climb
  bool after_file = false;
  std::vector<PackEntry>* entries;
};

// Adds the directory entry that takes the walk to target, the directory dir.
int enterDirectory(Walk* walk, const Levels& target, const PackDir& dir) {
  if (walk->after_file && walk->dir_depth > 1) {
    size_t climb = size_t(walk->dir_depth - 1);
    if (climb > walk->at.size()) return -1;
    walk->at.resize(walk->at.size() - climb);
    walk->dir_depth = 1;
  }
  size_t common = 0;
  while (common < walk->at.size() && common < target.size() && *walk->at[common] == *target[common])
    common++;
  PackEntry entry;
  entry.directory = true;
  entry.attributes = dir.attributes;
  for (size_t i = common; i < walk->at.size(); i++) entry.name += "../";
  for (size_t i = common; i < target.size(); i++) {
    if (i > common) entry.name += '/';
    entry.name += *target[i];
  }
  walk->entries->push_back(std::move(entry));
  walk->at = target;
  walk->dir_depth++;
  walk->after_file = false;
  return 0;
}

// Moves dir's files into the entries.
void addFiles(Walk* walk, PackDir* dir) {
  for (PackFile& file : dir->files) {
    PackEntry entry;
    entry.name = std::move(file.name);
    entry.path = std::move(file.path);
    entry.bytes = file.bytes;
    entry.size = file.size;
    entry.attributes = file.attributes;
    entry.source = std::move(file.source);
    entry.stored = file.stored;
    walk->entries->push_back(std::move(entry));
    walk->after_file = true;
  }
}

// Step 2: the directories below dir that hold files.
int addHoldingFiles(Walk* walk, PackDir* dir, Levels* levels) {
  for (PackDir& sub : dir->dirs) {
    if (!sub.holds_files) continue;
    levels->push_back(&sub.name);
    if (enterDirectory(walk, *levels, sub) != 0) return -1;
    addFiles(walk, &sub);
    if (addHoldingFiles(walk, &sub, levels) != 0) return -1;
    levels->pop_back();
  }
  return 0;
}

// Step 3: the directories below dir that hold no file.
int addWithoutFiles(Walk* walk, const PackDir& dir, Levels* levels) {
  for (const PackDir& sub : dir.dirs) {
    levels->push_back(&sub.name);
    if (!sub.holds_files && enterDirectory(walk, *levels, sub) != 0) return -1;
    if (addWithoutFiles(walk, sub, levels) != 0) return -1;
    levels->pop_back();
  }
  return 0;
}

// The entries below dir, itself not counted.
size_t entriesBelow(const PackDir& dir) {
  size_t n = dir.files.size() + dir.dirs.size();
  for (const PackDir& sub : dir.dirs) n += entriesBelow(sub);
  return n;
}

}  // namespace

int orderEntries(PackDir* top, std::vector<PackEntry>* entries) {
  entries->clear();
  entries->reserve(entriesBelow(*top));
  Walk walk;
  walk.entries = entries;
  Levels levels;
  addFiles(&walk, top);
  if (addHoldingFiles(&walk, top, &levels) != 0) return -1;
  return addWithoutFiles(&walk, *top, &levels);
}
