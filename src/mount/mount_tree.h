// The tree a mount shows: the archive's header and index loaded with the
// extractor's rules, and the entries placed as the extractor would create
// them in an empty folder.
//
// Every entry is numbered by its place in the index: entry i is inode i + 2,
// the top is inode 1. Where the extractor would create nothing, the number
// stays unused:
// - a directory entry that resolves to the top, names a path that exists
//   already (a directory or a file) or whose parent was never created (mkdir
//   fails and the extractor passes over it);
// - a file entry that names a directory, whose path is a directory, or whose
//   parent was never created or is a file (the extractor fails to open it).
// Such a file is left out and the entries after it are placed as usual; the
// extractor ends its run there. A later file at the path of an earlier one
// replaces its data and keeps its number.
#ifndef PAK_MOUNT_MOUNT_TREE_H
#define PAK_MOUNT_MOUNT_TREE_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "format.h"
#include "random_access.h"

struct MountNode {
  bool directory = false;
  uint64_t parent = 0;
  std::string name;                     // the last level of path
  std::string path;                     // resolved; "" for the top
  std::unique_ptr<PakRandomItem> data;  // files
  std::vector<uint64_t> children;       // directories, in the order created
  uint32_t subdirs = 0;
};

struct MountTree {
  // By inode number; null where no entry was placed (and for 0).
  std::vector<std::unique_ptr<MountNode>> nodes;
  std::unordered_map<std::string, uint64_t> by_path;
  size_t files = 0, directories = 0;

  const MountNode* node(uint64_t ino) const {
    return ino < nodes.size() ? nodes[ino].get() : nullptr;
  }
  // The child called name of directory parent, or 0.
  uint64_t lookup(uint64_t parent, const char* name) const;
};

struct MountArchive {
  PakArchive pak;  // its header and index, as the library's loader reads them
  struct stat st {};
  MountArchive() = default;
  MountArchive(const MountArchive&) = delete;
  MountArchive& operator=(const MountArchive&) = delete;
  ~MountArchive() { closeArchive_pak(&pak); }
};

// Opens the archive at path for the mount and loads its header and index: it
// must be a file that can be read at any offset. Returns 0, or -1 with
// *message set (it cannot be opened, is not such a file, or there is no
// memory for its index), -2 when its header or index is damaged or the
// archive ends inside its index.
int openMountArchive(const char* path, MountArchive* archive, std::string* message);

// Builds tree from the loaded index of archive, preparing each file item for
// the random access ra. Returns 0, or -1 with *message set when an entry lies
// outside the folder.
int buildMountTree(const MountArchive& archive, const PakRandomAccess& ra, MountTree* tree,
                   std::string* message);

#endif  // PAK_MOUNT_MOUNT_TREE_H
