// SPDX-License-Identifier: MIT
// The tree of a mount, from the library's plan, and the choice of the entry
// each file shows.
#include "mount_tree.h"

#include <cerrno>
#include <new>

namespace {

// The longest name a level of a path may have on the file systems
// extraction writes to (NAME_MAX).
constexpr size_t kMountNameMax = 255;

// A name as every tool shows it, so that a message cannot act on the
// terminal.
std::string shownText(const char* bytes, size_t len) {
  std::string out(pak_escape(bytes, len, nullptr, 0), '\0');
  pak_escape(bytes, len, &out[0], out.size() + 1);
  return out;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The directory at path, or 0 when there is none.
uint64_t directoryAt(const MountTree& tree, const std::string& path) {
  if (path.empty()) return 1;
  auto it = tree.by_path.find(path);
  if (it == tree.by_path.end() || !tree.nodes[it->second]->directory) return 0;
  return it->second;
}

bool sameMetadata(const MountMetadata& a, const MountMetadata& b) {
  return a.present == b.present && a.mode == b.mode && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec;
}

}  // namespace

MountMetadata metadataOfEntry(pak_archive* archive, size_t i) {
  MountMetadata m;
  const pak_entry* e = pak_entry_at(archive, i);
  if (e == nullptr || !e->has_metadata) return m;
  m.present = true;
  m.mode = e->mode;
  m.mtime_sec = e->mtime_sec;
  m.mtime_nsec = e->mtime_nsec;
  return m;
}

uint64_t MountTree::lookup(uint64_t parent, const std::string& name) const {
  const MountNode* dir = node(parent);
  if (dir == nullptr || !dir->directory) return 0;
  auto it = by_path.find(dir->path.empty() ? name : dir->path + "/" + name);
  return it == by_path.end() ? 0 : it->second;
}

int buildMountTree(pak_archive* archive, MountTree* tree, std::string* message) {
  tree->archive = archive;
  tree->nodes.clear();
  tree->by_path.clear();
  tree->files = tree->directories = 0;
  size_t count = 0;
  if (pak_entry_count(archive, &count) != PAK_OK) return MOUNT_TREE_MEMORY;
  try {
    tree->nodes.resize(count + 2);
    tree->nodes[1].reset(new MountNode);
    tree->nodes[1]->directory = true;
    tree->nodes[1]->parent = 1;
    for (size_t i = 0; i < count; i++) {
      const pak_entry* e = pak_entry_at(archive, i);
      if (e->verdict == PAK_VERDICT_STOP) {
        if (e->stop != PAK_STOP_OUTSIDE) break;
        *message = "refused: an entry lies outside the folder: " +
                   shownText(e->stop_text, e->stop_text_len);
        return MOUNT_TREE_OUTSIDE;
      }
      // A file path is shown once, at its first entry, with all of them.
      const bool file = e->kind == PAK_ENTRY_FILE && (e->verdict == PAK_VERDICT_WRITTEN ||
                                                      e->verdict == PAK_VERDICT_FALLBACK);
      if (!file && e->verdict != PAK_VERDICT_DIRECTORY) continue;
      std::string path(e->path, e->path_len);
      if (tree->by_path.count(path) != 0) continue;
      // mkdir and open fail where the directory that would hold it is not there.
      uint64_t parent = directoryAt(*tree, parentOf(path));
      if (parent == 0) continue;
      // Nor can they make a level longer than the file system's names, and
      // so nothing below it is made either.
      size_t slash = path.rfind('/');
      if (path.size() - (slash == std::string::npos ? 0 : slash + 1) > kMountNameMax) continue;
      const uint64_t ino = i + 2;
      tree->nodes[ino].reset(new MountNode);
      MountNode& node = *tree->nodes[ino];
      node.directory = !file;
      node.parent = parent;
      node.name = slash == std::string::npos ? path : path.substr(slash + 1);
      node.path = path;
      if (file) {
        const size_t* entries = nullptr;
        size_t n = 0;
        if (pak_file_entries(archive, e->file, &entries, &n) != PAK_OK || n == 0)
          return MOUNT_TREE_MEMORY;
        node.entries.assign(entries, entries + n);
        node.size = pak_entry_at(archive, entries[n - 1])->size;
        node.size_known = true;
        node.metadata = metadataOfEntry(archive, entries[n - 1]);
        node.metadata_known = true;
        for (size_t k = 0; k < n; k++) {
          node.size_known = node.size_known && pak_entry_at(archive, entries[k])->size == node.size;
          node.metadata_known = node.metadata_known &&
                                sameMetadata(metadataOfEntry(archive, entries[k]), node.metadata);
        }
        tree->files++;
      } else {
        node.metadata = metadataOfEntry(archive, i);
        node.metadata_known = true;
        tree->nodes[parent]->subdirs++;
        tree->directories++;
      }
      tree->nodes[parent]->children.push_back(ino);
      tree->by_path.emplace(std::move(path), ino);
    }
  } catch (const std::bad_alloc&) {
    return MOUNT_TREE_MEMORY;
  }
  return 0;
}

int decideFile(MountTree* tree, MountNode* node) {
  std::lock_guard<std::mutex> lock(node->choice_mutex);
  if (node->choice != MOUNT_UNDECIDED) return 0;
  for (size_t k = node->entries.size(); k-- > 0;) {
    const size_t entry = node->entries[k];
    pak_reader* reader = nullptr;
    pak_status opened;
    {
      std::lock_guard<std::mutex> archive_lock(tree->archive_mutex);
      opened = pak_reader_open(tree->archive, entry, PAK_READ_AT_ONLY, &reader);
    }
    if (opened != PAK_OK) return ENOMEM;
    // The first read at an offset inflates the item in full and judges it.
    char none;
    const bool inflates = pak_read_at(reader, 0, &none, 0) >= 0;
    const bool no_memory = !inflates && pak_reader_status(reader) == PAK_ERR_MEMORY;
    closeFileReader(tree, reader);
    if (no_memory) return ENOMEM;
    if (inflates) {
      node->chosen = entry;
      node->choice = MOUNT_CHOSEN;
      if (!node->size_known) node->size = pak_entry_at(tree->archive, entry)->size;
      if (!node->metadata_known) node->metadata = metadataOfEntry(tree->archive, entry);
      return 0;
    }
  }
  // size and metadata hold the last entry's already.
  node->chosen = node->entries.back();
  node->choice = MOUNT_NONE_INFLATES;
  return 0;
}

int fileSize(MountTree* tree, MountNode* node, uint64_t* size) {
  if (!node->size_known) {
    if (int error = decideFile(tree, node)) return error;
  }
  *size = node->size;
  return 0;
}

int fileAttributes(MountTree* tree, MountNode* node, uint64_t* size, MountMetadata* metadata) {
  if (!node->size_known || !node->metadata_known) {
    if (int error = decideFile(tree, node)) return error;
  }
  *size = node->size;
  *metadata = node->metadata;
  return 0;
}

pak_reader* openFileReader(MountTree* tree, MountNode* node, int* error) {
  if ((*error = decideFile(tree, node)) != 0) return nullptr;
  pak_reader* reader = nullptr;
  std::lock_guard<std::mutex> lock(tree->archive_mutex);
  // Where no entry inflates, the last one's reader fails every read.
  if (pak_reader_open(tree->archive, node->chosen, PAK_READ_AT_ONLY, &reader) != PAK_OK) {
    *error = ENOMEM;
    return nullptr;
  }
  return reader;
}

void closeFileReader(MountTree* tree, pak_reader* reader) {
  std::lock_guard<std::mutex> lock(tree->archive_mutex);
  pak_reader_close(reader);
}
