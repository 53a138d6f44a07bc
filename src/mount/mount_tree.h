// SPDX-License-Identifier: MIT
// The tree a mount shows: what `pak extract` leaves in an empty folder, taken
// from the library's plan (<pak/pak.h>) and nothing else; for several
// archives, what `pak extract` of each in turn into one empty folder leaves.
//
// Every entry is numbered by its place in the index: entry i of the first
// archive is inode i + 2, the top is inode 1, and the entries of each later
// archive follow those of the one before. A directory is there where the
// plan makes it (PAK_VERDICT_DIRECTORY) below a directory that is there. A file path is
// there where the plan writes an entry at it; its node has the number of its
// first entry and holds every entry at the path, and shows the bytes of the
// last one that inflates, decided when they are first needed (decideFile).
// The numbers of entries that make nothing stay unused. The tree ends at the
// entry extraction stops at.
//
// Several archives are laid over one another as extraction into a folder
// that holds the earlier ones' tree leaves them: each archive's own tree
// (its plan) is taken in order; a directory where one stands already is the
// same directory, keeping the mode and time of the archive that made it
// (mkdir finds it there); a directory where a file stands is not made, nor
// anything below it (ENOTDIR); a file where a directory stands is not written
// (EISDIR); a file where a file stands adds its entries after those at the
// path, so the last one that inflates, in the last archive that has one,
// is shown, and where none of the later ones inflates the earlier file
// stays. A path whose entries none inflate stands as a file all the same,
// whose reads fail, except where a later archive makes a directory there:
// extraction wrote no file at the path, and so makes the directory (the
// earlier file's entries are decided for that while the tree is built).
//
// Where the archive carries the metadata block, each node shows the mode and
// modification time of its entry: a file the one whose bytes it shows, a
// directory the entry that makes it. A file whose bytes do not match the
// block's CRC-32 counts as one that does not inflate.
//
// Nothing here knows FUSE: the tests build and walk the tree directly.
#ifndef PAK_MOUNT_MOUNT_TREE_H
#define PAK_MOUNT_MOUNT_TREE_H

#include <pak/pak.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Where a file's choice of entry stands.
enum MountChoice {
  MOUNT_UNDECIDED = 0,
  MOUNT_CHOSEN,    // chosen: the last entry at the path that inflates
  MOUNT_NONE_INFLATES,  // no entry at the path inflates: reads give EIO
};

// The mode and time the metadata block gives an entry (present), or none.
struct MountMetadata {
  bool present = false;
  uint32_t mode = 0;  // permission bits
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
};

// What entry i of the archive carries.
MountMetadata metadataOfEntry(pak_archive* archive, size_t i);

// One entry of one of the tree's archives.
struct MountEntry {
  size_t archive = 0;  // its place among the archives
  size_t entry = 0;    // its place in that archive's index
};

struct MountNode {
  bool directory = false;
  uint64_t parent = 0;
  std::string name;                // the last level of path
  std::string path;                // resolved; "" for the top
  std::vector<uint64_t> children;  // directories, in the order created
  uint32_t subdirs = 0;

  // Files: the entries at the path, archive by archive in index order, and
  // the one shown.
  std::vector<MountEntry> entries;
  std::mutex choice_mutex;
  MountChoice choice = MOUNT_UNDECIDED;  // under choice_mutex until decided
  MountEntry chosen;                     // the entry whose bytes are shown
  // The size shown: the chosen entry's, or known before the choice where
  // every entry at the path declares the same.
  bool size_known = false;
  uint64_t size = 0;
  // A directory's, or the file's shown entry's: known before the choice
  // where every entry at the path carries the same.
  bool metadata_known = false;
  MountMetadata metadata;
};

// What one archive of the tree has that extraction would name as truncated:
// its file entries in the tree whose stored bytes the archive ends inside.
struct MountTruncated {
  size_t files = 0;
  std::string first;  // the path of the first of them, as the tools show it
};

// Takes the bytes of one entry while it is tried for its file (decideFile),
// each byte once, before anything is known of whether it inflates: a large
// entry's pieces come from several threads at once, in any order. Then
// end() says whether the entry is the one shown.
class MountFeed {
 public:
  virtual ~MountFeed() = default;
  virtual void take(uint64_t offset, const uint8_t* data, size_t len) = 0;
  virtual void end(bool shown) = 0;
};

// A file's bytes in whole pages (the last one whole where the file ends),
// from pieces that come as a feed's do: the whole pages of a piece go to
// store at once, on the piece's own thread; a page that a piece shares with
// another waits, copied, until it is filled. store may be called from
// several threads at once.
class MountPages {
 public:
  static constexpr size_t kPage = 4096;
  using Store = std::function<void(uint64_t offset, const uint8_t* data, size_t len)>;
  MountPages(uint64_t size, Store store) : size_(size), store_(std::move(store)) {}
  void take(uint64_t offset, const uint8_t* data, size_t len);

 private:
  // Part of the page that begins at start, len bytes of it at offset.
  void part(uint64_t start, uint64_t offset, const uint8_t* data, size_t len);

  struct Page {
    std::unique_ptr<uint8_t[]> data;
    size_t filled = 0;
  };
  const uint64_t size_;
  const Store store_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Page> pages_;  // by where each begins
};

struct MountTree {
  // Where the bytes of each entry tried go (the mount hands them to the
  // kernel's cache of the file): a feed for file inode ino of size bytes, or
  // none; unset, nothing takes them.
  std::function<std::unique_ptr<MountFeed>(uint64_t ino, uint64_t size)> feeds;
  // The archives, in the order they are laid over one another.
  std::vector<pak_archive*> archives;
  std::vector<uint64_t> first_inode;  // of each archive's entry 0
  std::vector<MountTruncated> truncated;  // of each archive
  // By inode number; null where no entry was placed (and for 0).
  std::vector<std::unique_ptr<MountNode>> nodes;
  std::unordered_map<std::string, uint64_t> by_path;
  size_t files = 0, directories = 0;
  // The archive handles are used by one thread at a time: opening and
  // closing readers takes this mutex (reads at an offset need not).
  std::mutex archive_mutex;

  const MountNode* node(uint64_t ino) const {
    return ino < nodes.size() ? nodes[ino].get() : nullptr;
  }
  MountNode* node(uint64_t ino) { return ino < nodes.size() ? nodes[ino].get() : nullptr; }
  // The child called name of directory parent, or 0.
  uint64_t lookup(uint64_t parent, const std::string& name) const;
};

// What buildMountTree returns besides 0.
enum {
  MOUNT_TREE_OUTSIDE = -1,  // an entry lies outside the folder: *message names it
  MOUNT_TREE_MEMORY = -2,   // no memory for the plan or the tree
};

// Builds tree from the plans of the count open archives, laid over one
// another in that order; they must outlive it. The tree holds what
// extraction leaves before the entry it stops at also when that entry lies
// outside the folder; the mount refuses the archive then, and *refused (when
// given) is its place among the archives.
int buildMountTree(pak_archive* const* archives, size_t count, MountTree* tree,
                   std::string* message, size_t* refused = nullptr);
// The same for one archive.
int buildMountTree(pak_archive* archive, MountTree* tree, std::string* message);

// Decides which entry file node shows, once: the entries at its path tried
// from the last one back, each inflated in full by the first read at an
// offset, until one inflates. Returns 0 (node->choice is then MOUNT_CHOSEN or
// MOUNT_NONE_INFLATES, which shows the last entry) or ENOMEM, when nothing is
// decided and a later call tries again. Safe from several threads at once.
int decideFile(MountTree* tree, MountNode* node);

// The size a file node shows (deciding it first where its entries' sizes
// differ). Returns 0 or ENOMEM.
int fileSize(MountTree* tree, MountNode* node, uint64_t* size);
// The same for the size and the metadata a file node shows together.
int fileAttributes(MountTree* tree, MountNode* node, uint64_t* size, MountMetadata* metadata);

// A reader of the entry a decided file node shows, for reads at an offset
// (pak_read_at); NULL when no entry at the path inflates or on no memory
// (*error then EIO or ENOMEM). Close it with closeFileReader.
pak_reader* openFileReader(MountTree* tree, MountNode* node, int* error);
void closeFileReader(MountTree* tree, pak_reader* reader);

#endif  // PAK_MOUNT_MOUNT_TREE_H
