// SPDX-License-Identifier: MIT
// Directories looked up below one folder, level by level.
//
// Extraction writes only below the folder it was given. Every level of every
// path is opened relative to a descriptor of the level above it, starting at
// the folder's own descriptor, so no whole path is ever handed to the kernel
// (a tree deeper than the system's path limit lands like any other) and no
// level is looked up from anywhere but the folder.
//
// A symbolic link that the folder holds already is followed only while its
// whole resolution stays beneath the folder: a relative target is resolved
// from the link's own directory, a ".." that would leave the folder, or an
// absolute target, makes the path lie outside it (the rule of openat2's
// RESOLVE_BENEATH, worked out here so that it holds on every kernel and for
// paths of any length). A level that is neither a directory nor a link to one
// fails with the system's reason.
#ifndef PAK_BENEATH_H
#define PAK_BENEATH_H

#include <cstddef>
#include <string>
#include <vector>

// The result for a path whose resolution leaves the folder.
constexpr int PAK_OUTSIDE = -2;

// Opens the directory at path (resolved levels joined by "/"; "" is root_fd
// itself) below root_fd. Returns a new descriptor; or -1 with errno set (the
// level is missing, not a directory, too many links), or PAK_OUTSIDE when a
// link leads out of the folder.
int openBeneath_pak(int root_fd, const std::string& path);

// Directories opened in index order share their upper levels: the cursor
// stands on the path of the last directory it opened, level by level, and
// moves to the next one through the levels the two share, so that a step to
// a sibling or a child opens one level whatever the depth. Of the levels it
// stands on only the deepest `keep` stay open (a contiguous run at the
// bottom); a level above them that is needed again is opened anew from the
// folder. A path through a link is opened by openBeneath_pak and not kept.
//
// Descriptors: the cursor holds at most keep + 1 between calls (its levels
// and a result through a link), and keep + 2 inside a call.
struct PakDirCursor {
  int root_fd = -1;
  std::string path;          // the path it stands on, levels joined by "/"
  std::vector<size_t> ends;  // ends[i]: where level i ends in path
  std::vector<int> fds;      // fds[i]: the directory of levels 0..i, or -1 where closed
  size_t low = 0;            // fds[low..] are open, the ones above closed
  int spare_fd = -1;         // the last result when it is not kept
  size_t keep = kKept;       // levels kept open at most, at least 1
  size_t opens = 0;          // levels opened so far (the cost of its walks)
  static constexpr size_t kKept = 128;
  ~PakDirCursor();
};

// The descriptors a cursor may hold inside a call, for kept levels.
constexpr size_t kPakCursorExtra = 2;

// How many more descriptors the process may open now: its limit less those
// open (counted where the limit is small enough to look at each). SIZE_MAX
// where there is no limit to speak of.
size_t descriptorRoom_pak();

void startCursor_pak(PakDirCursor* cursor, int root_fd);

// Sets how many levels the cursor keeps open (at least 1), closing the
// shallowest of those it holds beyond that.
void setCursorKept_pak(PakDirCursor* cursor, size_t keep);

// The directory at path below the cursor's folder, as openBeneath_pak gives
// it. Returns a descriptor the cursor owns (root_fd for ""), valid until the
// next call; or -1 / PAK_OUTSIDE as openBeneath_pak, with errno.
int cursorOpen_pak(PakDirCursor* cursor, const std::string& path);

// Closes what the cursor keeps.
void resetCursor_pak(PakDirCursor* cursor);

// Splits a resolved path into the directory that holds it and its last level.
void splitPath_pak(const std::string& path, std::string* parent, std::string* last);

#endif  // PAK_BENEATH_H
