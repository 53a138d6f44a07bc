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
// keeps the descriptors of the levels of the last directory it opened and
// opens only the levels that differ. A path through a link is opened by
// openBeneath_pak and not kept.
struct PakDirCursor {
  int root_fd = -1;
  std::vector<std::string> names;  // levels of the kept path
  std::vector<int> fds;            // fds[i] is the directory names[0..i]
  int spare_fd = -1;               // the last result when it is not kept
  std::string last;                // the path of the last result, when kept
  bool have_last = false;
  static constexpr size_t kKept = 128;  // levels kept open at most
  ~PakDirCursor();
};

void startCursor_pak(PakDirCursor* cursor, int root_fd);

// The directory at path below the cursor's folder, as openBeneath_pak gives
// it. Returns a descriptor the cursor owns (root_fd for ""), valid until the
// next call; or -1 / PAK_OUTSIDE as openBeneath_pak, with errno.
int cursorOpen_pak(PakDirCursor* cursor, const std::string& path);

// Closes what the cursor keeps.
void resetCursor_pak(PakDirCursor* cursor);

// Splits a resolved path into the directory that holds it and its last level.
void splitPath_pak(const std::string& path, std::string* parent, std::string* last);

#endif  // PAK_BENEATH_H
