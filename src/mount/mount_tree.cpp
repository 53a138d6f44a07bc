// Loading an archive for the mount and placing its entries.
#include "mount_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "archive.h"
#include "item_reader.h"
#include "place.h"
#include "stream.h"

namespace {

// A name as pak shows it (escape.h), so that a message cannot act on the
// terminal.
std::string escaped(const std::string& text) {
  std::string out;
  appendEscaped_pak(&out, text);
  return out;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The directory at path, or 0 when there is none (missing, or a file).
uint64_t directoryAt(const MountTree& tree, const std::string& path) {
  if (path.empty()) return 1;
  auto it = tree.by_path.find(path);
  if (it == tree.by_path.end() || !tree.nodes[it->second]->directory) return 0;
  return it->second;
}

}  // namespace

uint64_t MountTree::lookup(uint64_t parent, const char* name) const {
  const MountNode* dir = node(parent);
  if (dir == nullptr || !dir->directory) return 0;
  std::string path = dir->path.empty() ? std::string(name) : dir->path + "/" + name;
  auto it = by_path.find(path);
  return it == by_path.end() ? 0 : it->second;
}

int openMountArchive(const char* path, MountArchive* archive, std::string* message) {
  // Not blocking, so that a FIFO without a writer is told apart, not waited on.
  // "-", standard input, is what the other subcommands take for a pipe.
  int fd = strcmp(path, "-") == 0 ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                  : open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *message = std::string("cannot open: ") + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    close(fd);
    *message =
        "not a file: pak mount reads the archive at any offset and needs a regular file, not a "
        "pipe";
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The library's loader reads the header and the index, and judges them.
  PakHeader header{};
  PakLoadOptions options;
  options.copy_pipe = false;  // a file, read at offsets
  options.header_read = [&header](const PakHeader& read) { header = read; };
  PakError error;
  if (loadArchive_pak(fd, options, &archive->pak, &error) != 0) {
    switch (error.code) {
      case PAK_ER_SHORT:
      case PAK_ER_NOT_PAK:
        *message = "not a PAK archive (shorter than its 40-byte header, or no \"PAK\" magic)";
        return -2;
      case PAK_ER_INDEX:
        if (error.missing != 0)
          *message = "the index: truncated: " + std::to_string(error.missing) + " of its " +
                     std::to_string(error.expected) + " stored bytes are missing";
        else
          *message = "the index is damaged: it does not inflate within its declared size";
        return -2;
      default:
        *message = "no memory for the index (" + std::to_string(header.extracted_size) + " and " +
                   std::to_string(header.compressed_size) + " bytes declared)";
        return -1;
    }
  }
  archive->st = st;
  return 0;
}

int buildMountTree(const MountArchive& archive, const PakRandomAccess& ra, MountTree* tree,
                   std::string* message) {
  const PakHeader& header = archive.pak.header;

  tree->nodes.clear();
  tree->by_path.clear();
  tree->nodes.resize(2);
  tree->nodes[1].reset(new MountNode);
  tree->nodes[1]->directory = true;
  tree->nodes[1]->parent = 1;

  PakPlacer placer;
  startPlacing_pak(&placer, archive.pak.index, archive.pak.index_size);
  PakPlacedEntry entry;
  while (placeNext_pak(&placer, &entry) == 1) {
    if (entry.refused) {
      *message = "refused: an entry lies outside the folder: " + escaped(entry.refused_text);
      return -1;
    }
    uint64_t ino = tree->nodes.size();
    tree->nodes.emplace_back();
    if (entry.path.empty() || (!entry.directory && entry.names_directory)) continue;
    uint64_t parent = directoryAt(*tree, parentOf(entry.path));
    if (parent == 0) continue;
    auto found = tree->by_path.find(entry.path);
    if (found != tree->by_path.end()) {
      MountNode& old = *tree->nodes[found->second];
      if (entry.directory || old.directory) continue;
      // A later file at the same path: its data is what the path holds.
      old.data.reset(new PakRandomItem);
      setRandomItem_pak(&ra, old.data.get(), itemOffset_pak(header, entry.item), entry.item);
      continue;
    }
    tree->nodes[ino].reset(new MountNode);
    MountNode& node = *tree->nodes[ino];
    node.directory = entry.directory;
    node.parent = parent;
    node.path = entry.path;
    size_t slash = entry.path.rfind('/');
    node.name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    if (node.directory) {
      tree->nodes[parent]->subdirs++;
      tree->directories++;
    } else {
      node.data.reset(new PakRandomItem);
      setRandomItem_pak(&ra, node.data.get(), itemOffset_pak(header, entry.item), entry.item);
      tree->files++;
    }
    tree->nodes[parent]->children.push_back(ino);
    tree->by_path.emplace(entry.path, ino);
  }
  return 0;
}
