// SPDX-License-Identifier: MIT
// Placement: where every entry of an inflated index lands, worked out on the
// text alone. No disk is touched and nothing is printed; the extractor, the
// listing and the mount all place entries through here, so there is one rule.
//
// Format notes. The index carries no parent links. The walk keeps a directory
// prefix, the text dir_path, and a count dir_depth:
// - a directory item that follows a file item while dir_depth > 1 first
//   appends "../" dir_depth - 1 times and sets dir_depth to 1 (it climbs back
//   to the top directory the prefix began with);
// - a directory item then appends its name and "/" and adds 1 to dir_depth;
// - a file item lands at dir_path + its name and changes nothing.
// Names are appended as they stand, so a name holding "/" adds several levels
// while dir_depth counts one. The prefix text is never normalised; every path
// is resolved from it as text: empty and "." levels are dropped and each ".."
// removes the level before it. A path that begins with "/", or whose ".."
// finds no level to remove, lies outside the folder extracted into and is
// refused; the walk stops there.
//
// For example the entries data (dir), maps (dir), a.bin, sound (dir), fx
// (dir), c.wav place data/, data/maps/, data/maps/a.bin, data/sound/,
// data/sound/fx/ and data/sound/fx/c.wav, although the prefix text of the
// last reads "data/maps/../sound/fx/".
#ifndef PAK_PLACE_H
#define PAK_PLACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "format.h"

// A relative path held as resolved levels: level_starts[i] is where level i
// begins in resolved, and the levels are joined by "/". "" is the top.
struct PakPathLevels {
  std::string resolved;
  std::vector<size_t> level_starts;
};

// Resolves len bytes of text onto levels, level by level. Returns -1 when a
// ".." finds no level to remove: the path climbs out of the top.
int resolvePath_pak(PakPathLevels* levels, const char* text, size_t len);

// The walk's state between entries.
struct PakPlacer {
  const uint8_t* cursor = nullptr;
  uint32_t plen = 0;
  std::string dir_text;      // dir_path as the walk builds it
  PakPathLevels dir_levels;  // the same, resolved
  bool dir_outside = false;  // a climb of the prefix left the top
  PakPathLevels scratch;     // a file's path, resolved; kept for its room
  std::string entry_text;    // the texts of the entry placed last
  int dir_depth = 0;
  int last_kind = 0;  // 0 none, 1 directory, 2 file
  bool done = false;
  size_t placed = 0;  // entries placed so far
};

// Starts placing the inflated index of size bytes at index.
void startPlacing_pak(PakPlacer* placer, const uint8_t* index, uint32_t size);

// Places the next entry into *entry and returns 1, or returns 0 when the
// index is used up: 52 or fewer bytes are left, or the next entry's name has
// no NUL inside the index (the walk ends there quietly). A refused entry is
// returned like any other (entry->refused) and is the last one. The entry's
// texts are the placer's until its next call.
int placeNext_pak(PakPlacer* placer, PakPlacedEntry* entry);

#endif  // PAK_PLACE_H
