// SPDX-License-Identifier: MIT
// The tree of a mount, from the library's plan, and the choice of the entry
// each file shows.
#include "mount_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

namespace {

// Takes the file node ino out of the tree: nothing stands at its path.
void removeNode(MountTree* tree, uint64_t ino) {
  MountNode& node = *tree->nodes[ino];
  std::vector<uint64_t>& siblings = tree->nodes[node.parent]->children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), ino));
  tree->by_path.erase(node.path);
  tree->files--;
  tree->nodes[ino].reset();
}

// Lays archive k of tree over what the archives before it left.
int layArchive(MountTree* tree, size_t k, std::string* message) {
  pak_archive* archive = tree->archives[k];
  const uint64_t first = tree->first_inode[k];
  size_t count = 0;
  if (pak_entry_count(archive, &count) != PAK_OK) return MOUNT_TREE_MEMORY;
  for (size_t i = 0; i < count; i++) {
    const pak_entry* e = pak_entry_at(archive, i);
    if (e->verdict == PAK_VERDICT_STOP) {
      if (e->stop != PAK_STOP_OUTSIDE) break;
      *message = "refused: an entry lies outside the folder: " +
                 shownText(e->stop_text, e->stop_text_len);
      return MOUNT_TREE_OUTSIDE;
    }
    // A file path is shown once, at its first entry, with all of them.
    const bool file = e->kind == PAK_ENTRY_FILE &&
                      (e->verdict == PAK_VERDICT_WRITTEN || e->verdict == PAK_VERDICT_FALLBACK);
    if (!file && e->verdict != PAK_VERDICT_DIRECTORY) continue;
    std::string path(e->path, e->path_len);
    auto there = tree->by_path.find(path);
    if (there != tree->by_path.end() && !file && !tree->nodes[there->second]->directory) {
      // A directory where an earlier archive's file is shown: that file is
      // there only where one of its entries inflates.
      if (decideFile(tree, tree->nodes[there->second].get()) != 0) return MOUNT_TREE_MEMORY;
      if (tree->nodes[there->second]->choice == MOUNT_NONE_INFLATES) {
        removeNode(tree, there->second);
        there = tree->by_path.end();
      }
    }
    if (there != tree->by_path.end()) {
      MountNode& standing = *tree->nodes[there->second];
      // A directory over a directory is the one there; over a file it is not
      // made, nor a file over a directory. A file over the file of an earlier
      // archive goes after its entries, once.
      if (!file || standing.directory || standing.entries.back().archive == k) continue;
      const size_t* entries = nullptr;
      size_t n = 0;
      if (pak_file_entries(archive, e->file, &entries, &n) != PAK_OK || n == 0)
        return MOUNT_TREE_MEMORY;
      for (size_t j = 0; j < n; j++) {
        const pak_entry* other = pak_entry_at(archive, entries[j]);
        standing.entries.push_back(MountEntry{k, entries[j]});
        standing.size_known = standing.size_known && other->size == standing.size;
        standing.metadata_known =
            standing.metadata_known &&
            sameMetadata(metadataOfEntry(archive, entries[j]), standing.metadata);
      }
      continue;
    }
    // mkdir and open fail where the directory that would hold it is not there.
    uint64_t parent = directoryAt(*tree, parentOf(path));
    if (parent == 0) continue;
    // Nor can they make a level longer than the file system's names, and
    // so nothing below it is made either.
    size_t slash = path.rfind('/');
    if (path.size() - (slash == std::string::npos ? 0 : slash + 1) > kMountNameMax) continue;
    const uint64_t ino = first + i;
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
      for (size_t j = 0; j < n; j++) node.entries.push_back(MountEntry{k, entries[j]});
      node.size = pak_entry_at(archive, entries[n - 1])->size;
      node.size_known = true;
      node.metadata = metadataOfEntry(archive, entries[n - 1]);
      node.metadata_known = true;
      for (size_t j = 0; j < n; j++) {
        node.size_known = node.size_known && pak_entry_at(archive, entries[j])->size == node.size;
        node.metadata_known = node.metadata_known &&
                              sameMetadata(metadataOfEntry(archive, entries[j]), node.metadata);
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
  return 0;
}

// Counts, for each archive, the entries of the tree's files whose stored
// bytes it ends inside.
void countTruncated(MountTree* tree) {
  tree->truncated.assign(tree->archives.size(), MountTruncated());
  for (const std::unique_ptr<MountNode>& node : tree->nodes) {
    if (!node || node->directory) continue;
    for (const MountEntry& m : node->entries) {
      if (pak_entry_at(tree->archives[m.archive], m.entry)->missing == 0) continue;
      MountTruncated& t = tree->truncated[m.archive];
      if (t.files++ == 0) t.first = shownText(node->path.data(), node->path.size());
    }
  }
}

}  // namespace

int buildMountTree(pak_archive* const* archives, size_t count, MountTree* tree,
                   std::string* message, size_t* refused) {
  tree->archives.assign(archives, archives + count);
  tree->first_inode.clear();
  tree->truncated.clear();
  tree->nodes.clear();
  tree->by_path.clear();
  tree->files = tree->directories = 0;
  try {
    uint64_t inodes = 2;
    for (size_t k = 0; k < count; k++) {
      size_t entries = 0;
      if (pak_entry_count(archives[k], &entries) != PAK_OK) return MOUNT_TREE_MEMORY;
      tree->first_inode.push_back(inodes);
      inodes += entries;
    }
    tree->nodes.resize(size_t(inodes));
    tree->nodes[1].reset(new MountNode);
    tree->nodes[1]->directory = true;
    tree->nodes[1]->parent = 1;
    for (size_t k = 0; k < count; k++) {
      int laid = layArchive(tree, k, message);
      if (laid != 0) {
        if (refused != nullptr) *refused = k;
        return laid;
      }
    }
    countTruncated(tree);
  } catch (const std::bad_alloc&) {
    return MOUNT_TREE_MEMORY;
  }
  return 0;
}

int buildMountTree(pak_archive* archive, MountTree* tree, std::string* message) {
  return buildMountTree(&archive, 1, tree, message);
}

namespace {

int feedPiece(void* context, uint64_t offset, const void* data, size_t len) {
  static_cast<MountFeed*>(context)->take(offset, static_cast<const uint8_t*>(data), len);
  return 0;
}

}  // namespace

void MountPages::take(uint64_t offset, const uint8_t* data, size_t len) {
  const uint64_t end = offset + len;
  uint64_t run = offset;  // the whole pages from here to at go out together
  uint64_t at = offset;
  while (at < end) {
    const uint64_t start = at / kPage * kPage;
    const uint64_t page_end = std::min(start + kPage, size_);
    const uint64_t to = std::min(end, page_end);
    if (at != start || to != page_end) {
      if (run < at) store_(run, data + (run - offset), size_t(at - run));
      part(start, at, data + (at - offset), size_t(to - at));
      run = to;
    }
    at = to;
  }
  if (run < end) store_(run, data + (run - offset), size_t(end - run));
}

void MountPages::part(uint64_t start, uint64_t offset, const uint8_t* data, size_t len) {
  const size_t page_len = size_t(std::min<uint64_t>(kPage, size_ - start));
  std::unique_ptr<uint8_t[]> whole;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Page* page;
    try {
      page = &pages_[start];
    } catch (const std::bad_alloc&) {
      return;  // the page is read as any other the cache lacks
    }
    if (!page->data) page->data.reset(new (std::nothrow) uint8_t[kPage]);
    if (!page->data) {
      pages_.erase(start);
      return;
    }
    memcpy(page->data.get() + (offset - start), data, len);
    page->filled += len;
    if (page->filled < page_len) return;
    whole = std::move(page->data);
    pages_.erase(start);
  }
  store_(start, whole.get(), page_len);
}

int decideFile(MountTree* tree, MountNode* node) {
  std::lock_guard<std::mutex> lock(node->choice_mutex);
  if (node->choice != MOUNT_UNDECIDED) return 0;
  for (size_t k = node->entries.size(); k-- > 0;) {
    const MountEntry entry = node->entries[k];
    pak_archive* archive = tree->archives[entry.archive];
    pak_reader* reader = nullptr;
    pak_status opened;
    uint64_t size = 0;
    {
      std::lock_guard<std::mutex> archive_lock(tree->archive_mutex);
      opened = pak_reader_open(archive, entry.entry, PAK_READ_AT_ONLY, &reader);
      size = pak_entry_at(archive, entry.entry)->size;
    }
    if (opened != PAK_OK) return ENOMEM;
    // The item is inflated in full and judged, its bytes passed to the feed.
    std::unique_ptr<MountFeed> feed;
    if (tree->feeds)
      feed = tree->feeds(tree->first_inode[node->entries[0].archive] + node->entries[0].entry,
                         size);
    const pak_status checked =
        pak_reader_check_unordered(reader, feed ? feedPiece : nullptr, feed.get());
    const bool inflates = checked == PAK_OK;
    const bool no_memory = checked == PAK_ERR_MEMORY;
    if (feed) feed->end(inflates);
    closeFileReader(tree, reader);
    if (no_memory) return ENOMEM;
    if (inflates) {
      node->chosen = entry;
      node->choice = MOUNT_CHOSEN;
      if (!node->size_known) node->size = size;
      if (!node->metadata_known) {
        std::lock_guard<std::mutex> archive_lock(tree->archive_mutex);
        node->metadata = metadataOfEntry(archive, entry.entry);
      }
      return 0;
    }
  }
  // size and metadata hold the last entry's already, unless a later archive
  // added entries to the path.
  const MountEntry last = node->entries.back();
  {
    std::lock_guard<std::mutex> archive_lock(tree->archive_mutex);
    node->size = pak_entry_at(tree->archives[last.archive], last.entry)->size;
    node->metadata = metadataOfEntry(tree->archives[last.archive], last.entry);
  }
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
  if (pak_reader_open(tree->archives[node->chosen.archive], node->chosen.entry, PAK_READ_AT_ONLY,
                      &reader) != PAK_OK) {
    *error = ENOMEM;
    return nullptr;
  }
  return reader;
}

void closeFileReader(MountTree* tree, pak_reader* reader) {
  std::lock_guard<std::mutex> lock(tree->archive_mutex);
  pak_reader_close(reader);
}
