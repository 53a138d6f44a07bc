// SPDX-License-Identifier: MIT
// The C API's writer (pak_writer_* in <pak/pak.h>) over the packer
// (src/pak/create): it gathers the added entries into a tree whose names are
// sorted by their bytes, and at finish lays it out in the index order,
// compresses the files and writes the archive. Nothing here decides
// anything of the format; it keeps what the handle needs and turns the
// packer's failures into statuses and messages.
#include <pak/pak.h>

#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "packer.h"
#include "platform.h"
#include "threads.h"

namespace {

// One level of the tree of added entries.
struct Node {
  bool directory = true;
  bool added = false;  // added by name, not only made as a level of another path
  PackFile file;       // a file's size, source and attributes
  PackAttributes directory_attributes = kDirectoryAttributes;
  // Sorted by their bytes, found by a level's view.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

// Splits an archive path into its levels, views of path; false for a path
// the format cannot name.
bool splitPath(const char* path, std::vector<std::string_view>* levels) {
  levels->clear();
  const std::string_view text(path);
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string_view level = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (level.empty() || level == "." || level == "..") return false;
    levels->push_back(level);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Moves the added entries into the packer's tree, which finish alone uses.
void buildTree(Node& node, PackDir* dir) {
  dir->files.reserve(node.children.size());
  bool holds = false;
  for (auto& [name, child] : node.children) {
    if (!child) continue;  // left by an add that ran out of memory
    if (!child->directory) {
      dir->files.push_back(std::move(child->file));
      dir->files.back().name = name;
      holds = true;
      continue;
    }
    dir->dirs.emplace_back();
    PackDir& sub = dir->dirs.back();
    sub.name = name;
    sub.attributes = child->directory_attributes;
    buildTree(*child, &sub);
    holds = holds || sub.holds_files;
  }
  dir->holds_files = holds;
}

}  // namespace

struct pak_writer {
  PackOptions options;
  int threads = 0;  // 0: one per CPU
  pak_progress_fn progress = nullptr;
  void* progress_context = nullptr;

  bool opened = false;
  bool finished = false;  // finish was called, whatever came of it
  bool packed = false;    // finish wrote the archive
  Destination to;
  int data_fd = -1;
  // What pak_writer_destination gives.
  uint64_t dest_dev = 0, dest_ino = 0;
  std::string dest_name;

  Node top;
  std::vector<std::unique_ptr<std::string>> bytes;  // what add_bytes copied
  uint64_t files = 0, file_bytes = 0, archive_bytes = 0;

  PackFailure failure;
  std::string message;

  // The directories add_file_below reads below, each opened once.
  std::vector<std::pair<std::string, int>> tops;
  // The levels of the path being placed, kept for their room.
  std::vector<std::string_view> levels_;
  // The directory the last path placed below the top went into, and its
  // path; a node stays where it is, and a directory's stays a directory.
  std::string parent_path_;
  Node* parent_node_ = nullptr;

  ~pak_writer() {
    if (data_fd >= 0) closeFd_pak(data_fd);
    for (const auto& top : tops) closeFd_pak(top.second);
  }

  pak_status fail(const PackFailure& f) {
    failure = f;
    message = packFailureText(f);
    return f.status;
  }
  pak_status fail(pak_status status, const std::string& path, const std::string& what,
                  int error = 0, const std::string& other = std::string()) {
    PackFailure f;
    packFail(&f, status, path, what, error);
    f.other = other;
    return fail(f);
  }
  pak_status invalid(const std::string& what) {
    failure = PackFailure();
    failure.status = PAK_ERR_INVALID;
    failure.what = what;
    message = what;
    return PAK_ERR_INVALID;
  }
  pak_status ok() {
    failure = PackFailure();
    message.clear();
    return PAK_OK;
  }

  // The node a new entry at path takes, made with the levels above it, or
  // a refusal.
  pak_status place(const char* path, bool directory, Node** at);
  // The node at path, added or made as a level of another; nullptr when
  // there is none.
  Node* find(const char* path);
};

Node* pak_writer::find(const char* path) {
  std::vector<std::string_view> levels;
  if (!splitPath(path, &levels)) return nullptr;
  Node* node = &top;
  for (const std::string_view& level : levels) {
    auto child = node->children.find(level);
    if (child == node->children.end() || !child->second) return nullptr;
    node = child->second.get();
  }
  return node;
}

pak_status pak_writer::place(const char* path, bool directory, Node** at) {
  std::vector<std::string_view>& levels = levels_;
  if (!splitPath(path, &levels))
    return fail(PAK_ERR_REFUSED, path,
                "is no archive path: levels joined by \"/\", none empty, \".\" or \"..\"");
  // Paths come mostly a directory at a time: one that lies in the directory
  // the last one went into starts there.
  Node* node = &top;
  size_t first = 0;
  const size_t n = levels.size();
  auto endOf = [path](std::string_view level) { return size_t(level.data() + level.size() - path); };
  if (parent_node_ != nullptr && n >= 2 &&
      std::string_view(path, endOf(levels[n - 2])) == parent_path_) {
    node = parent_node_;
    first = n - 1;
  }
  for (size_t i = first; i < n; i++) {
    if (!node->directory) {
      // The file's path: the levels before this one.
      return fail(PAK_ERR_REFUSED, path, "lies below the file", 0,
                  std::string(path, endOf(levels[i - 1])));
    }
    auto found = node->children.find(levels[i]);
    if (found == node->children.end())
      found = node->children.emplace(std::string(levels[i]), nullptr).first;
    std::unique_ptr<Node>& child = found->second;
    const bool last = i + 1 == n;
    if (!child) {
      child.reset(new Node);
      child->directory = !last || directory;
    } else if (last) {
      if (child->added || !child->directory || !directory) {
        const char* what = child->directory == directory ? "added twice"
                           : child->directory            ? "is a directory of the archive"
                                                         : "is a file of the archive";
        return fail(PAK_ERR_REFUSED, path, what);
      }
    }
    node = child.get();
    if (i + 2 == n && node->directory) {
      parent_path_.assign(path, endOf(levels[i]));
      parent_node_ = node;
    }
  }
  node->added = true;
  *at = node;
  return PAK_OK;
}

pak_writer* pak_writer_new(void) { return new (std::nothrow) pak_writer; }

void pak_writer_free(pak_writer* writer) { delete writer; }

pak_status pak_writer_set_level(pak_writer* writer, int level) {
  if (writer->finished) return writer->invalid("the archive is finished");
  if (level < 0 || level > PAK_LEVEL_BEST) return writer->invalid("the level is 0 to 10");
  writer->options.level = level;
  return writer->ok();
}

pak_status pak_writer_set_threads(pak_writer* writer, int threads) {
  if (writer->finished) return writer->invalid("the archive is finished");
  if (threads < 0 || threads > PAK_MAX_THREADS)
    return writer->invalid("the number of threads is 1 to 256, or 0");
  writer->threads = threads;
  return writer->ok();
}

pak_status pak_writer_set_follow_links(pak_writer* writer, int on) {
  if (writer->finished) return writer->invalid("the archive is finished");
  writer->options.follow_links = on != 0;
  return writer->ok();
}

pak_status pak_writer_set_progress(pak_writer* writer, pak_progress_fn fn, void* context) {
  if (writer->finished) return writer->invalid("the archive is finished");
  writer->progress = fn;
  writer->progress_context = context;
  return writer->ok();
}

namespace {

// Opens the file the data area waits in, and finds what the caller must
// leave out of a tree it scans.
pak_status openData(pak_writer* writer) {
  if (openDataFile(writer->to, &writer->data_fd, &writer->failure) != 0)
    return writer->fail(writer->failure);
  const Destination& to = writer->to;
  if (to.straight) {
    if (to.identity_known) {
      writer->dest_dev = to.dev;
      writer->dest_ino = to.ino;
    }
  } else {
    size_t slash = to.path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : to.path.substr(0, slash);
    PakFileInfo info;
    if (statAt_pak(PAK_CWD, folder.c_str(), true, &info) != 0)
      return writer->fail(PAK_ERR_OPEN, to.shown, "cannot create", errno);
    writer->dest_dev = info.device;
    writer->dest_ino = info.node;
    writer->dest_name = slash == std::string::npos ? to.path : to.path.substr(slash + 1);
  }
  writer->opened = true;
  return writer->ok();
}

}  // namespace

pak_status pak_writer_open_path(pak_writer* writer, const char* path) {
  if (writer->opened || writer->finished) return writer->invalid("the writer is already open");
  try {
    if (openDestination(path, &writer->to, &writer->failure) != 0)
      return writer->fail(writer->failure);
    return openData(writer);
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, path, "no memory", ENOMEM);
  }
}

pak_status pak_writer_open_fd(pak_writer* writer, int fd) {
  if (writer->opened || writer->finished) return writer->invalid("the writer is already open");
  try {
    if (openDestinationFd(fd, &writer->to, &writer->failure) != 0)
      return writer->fail(writer->failure);
    return openData(writer);
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, "descriptor " + std::to_string(fd), "no memory", ENOMEM);
  }
}

pak_status pak_writer_destination(const pak_writer* writer, uint64_t* dev, uint64_t* ino,
                                  const char** name) {
  if (!writer->opened) return PAK_ERR_INVALID;
  *dev = writer->dest_dev;
  *ino = writer->dest_ino;
  if (name != nullptr) *name = writer->dest_name.c_str();
  return PAK_OK;
}

pak_status pak_writer_add_directory(pak_writer* writer, const char* archive_path) {
  if (writer->finished) return writer->invalid("the archive is finished");
  try {
    Node* node;
    pak_status status = writer->place(archive_path, true, &node);
    return status != PAK_OK ? status : writer->ok();
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, archive_path, "no memory", ENOMEM);
  }
}

namespace {

#ifdef _WIN32
// Windows keeps no permission bits: a file is read and written by its owner
// and read by the rest, and a program (.exe, .bat, .cmd) runs as well.
uint32_t windowsFileMode(const std::string& path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return 0644;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext == "exe" || ext == "bat" || ext == "cmd" ? 0755 : 0644;
}
#endif

pak_status addFile(pak_writer* writer, const char* archive_path, PackFile file) {
  if (file.size > writer->options.field_limit)
    return writer->fail(PAK_ERR_REFUSED, file.path,
                        "file of " + std::to_string(file.size) +
                            " bytes is too large for the archive (at most " +
                            std::to_string(writer->options.field_limit) + ")");
  Node* node;
  pak_status status = writer->place(archive_path, false, &node);
  if (status != PAK_OK) return status;
  node->file = std::move(file);
  writer->files++;
  writer->file_bytes += node->file.size;
  return writer->ok();
}

// A file to pack, from the status of what stands at shown, or the refusal of
// what is not a regular file.
pak_status fileFromStatus(pak_writer* writer, const std::string& shown, const PakFileInfo& st,
                          PackFile* file) {
  if (st.kind == PAK_KIND_LINK)
    return writer->fail(PAK_ERR_REFUSED, shown, "a symbolic link (links are not followed)");
  if (st.kind != PAK_KIND_FILE) return writer->fail(PAK_ERR_REFUSED, shown, "not a regular file");
  file->size = st.size;
  file->path = shown;
#ifdef _WIN32
  file->attributes.mode = windowsFileMode(shown);
#else
  file->attributes.mode = st.mode & 0777;
#endif
  file->attributes.mtime_sec = st.mtime_sec;
  file->attributes.mtime_nsec = st.mtime_nsec;
  return PAK_OK;
}

}  // namespace

pak_status pak_writer_add_file(pak_writer* writer, const char* archive_path,
                               const char* source_path) {
  if (writer->finished) return writer->invalid("the archive is finished");
  try {
    PakFileInfo st;
    if (statAt_pak(PAK_CWD, source_path, writer->options.follow_links, &st) != 0)
      return writer->fail(PAK_ERR_READ, source_path, "cannot read", errno);
    PackFile file;
    if (pak_status refused = fileFromStatus(writer, source_path, st, &file)) return refused;
    file.source.dev = st.device;
    file.source.ino = st.node;
    return addFile(writer, archive_path, std::move(file));
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, source_path, "no memory", ENOMEM);
  }
}

// ---- Files read below a directory -------------------------------------------

pak_status pak_writer_add_file_below(pak_writer* writer, const char* archive_path,
                                     const char* top, const char* source_path) {
  if (writer->finished) return writer->invalid("the archive is finished");
  std::string shown;
  try {
    shown = top;
    if (shown.empty() || shown.back() != '/') shown += '/';
    shown += source_path;
    int top_fd = -1;
    for (const auto& open : writer->tops)
      if (open.first == top) top_fd = open.second;
    if (top_fd < 0) {
      writer->tops.reserve(writer->tops.size() + 1);
      top_fd = openDirPath_pak(top);
      if (top_fd < 0) return writer->fail(PAK_ERR_READ, top, "cannot read directory", errno);
      writer->tops.emplace_back(top, top_fd);
    }
    const bool follow = writer->options.follow_links;
    std::string name;
    int dir = openParentBelow(top_fd, source_path, follow, &name);
    PakFileInfo st;
    int found = dir < 0 ? -1 : statAt_pak(dir, name.c_str(), follow, &st);
    int error = errno;
    if (dir >= 0) closeFd_pak(dir);
    if (found != 0) return writer->fail(PAK_ERR_READ, shown, "cannot read", error);
    PackFile file;
    if (pak_status refused = fileFromStatus(writer, shown, st, &file)) return refused;
    file.source.top_fd = top_fd;
    file.source.below = source_path;
    file.source.dev = st.device;
    file.source.ino = st.node;
    return addFile(writer, archive_path, std::move(file));
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, shown, "no memory", ENOMEM);
  }
}

// ---- Files copied from another archive --------------------------------------

pak_status pak_writer_add_stored(pak_writer* writer, const char* archive_path,
                                 pak_archive* archive, size_t i) {
  if (writer->finished) return writer->invalid("the archive is finished");
  const int fd = archiveItemsFd_pak(archive);
  if (fd < 0) return writer->invalid("the archive is not open to be read at offsets");
  const pak_entry* entry = pak_entry_at(archive, i);
  if (entry == nullptr) return writer->invalid("no such entry");
  try {
    std::string shown(entry->path, entry->path_len);
    if (entry->kind != PAK_ENTRY_FILE || entry->stop != PAK_STOP_NONE)
      return writer->fail(PAK_ERR_NOT_FILE, shown, "is no file whose stored bytes can be copied");
    if (entry->missing != 0)
      return writer->fail(PAK_ERR_NOT_FILE, shown, "the archive cuts its stored bytes short");
    if (writer->options.metadata && !entry->has_metadata)
      return writer->fail(PAK_ERR_INVALID, shown,
                          "its archive carries no CRC-32 for the metadata block");
    PackFile file;
    file.size = entry->size;
    file.path = std::move(shown);
    if (entry->has_metadata) {
      file.attributes.mode = entry->mode & 0777;
      file.attributes.mtime_sec = entry->mtime_sec;
      file.attributes.mtime_nsec = entry->mtime_nsec;
    }
    file.stored.fd = fd;
    file.stored.offset = entry->stored_offset;
    file.stored.compressed_size = entry->stored_size;
    file.stored.crc = entry->crc32;
    return addFile(writer, archive_path, std::move(file));
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, archive_path, "no memory", ENOMEM);
  }
}

pak_status pak_writer_add_bytes(pak_writer* writer, const char* archive_path, const void* data,
                                size_t len) {
  if (writer->finished) return writer->invalid("the archive is finished");
  if (data == nullptr && len != 0) return writer->invalid("no bytes to add");
  try {
    std::unique_ptr<std::string> copy(
        new std::string(static_cast<const char*>(len != 0 ? data : ""), len));
    PackFile file;
    file.size = len;
    file.path = archive_path;
    file.bytes = copy.get();
    pak_status status = addFile(writer, archive_path, std::move(file));
    if (status == PAK_OK) writer->bytes.push_back(std::move(copy));
    return status;
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, archive_path, "no memory", ENOMEM);
  }
}

// From this many entries on, the writer's trees are freed beside the writing
// of the archive (some milliseconds for 14,000 entries); below, a thread
// costs more than it saves.
constexpr size_t kFreedBeside = 4096;

pak_status pak_writer_finish(pak_writer* writer) {
  if (writer->finished) return writer->invalid("the archive is finished");
  if (!writer->opened) return writer->invalid("the writer is not open");
  writer->finished = true;
  try {
    PackDir tree;
    buildTree(writer->top, &tree);
    std::vector<PackEntry> entries;
    if (orderEntries(&tree, &entries) != 0)
      return writer->fail(PAK_ERR_REFUSED, writer->to.shown, "cannot order the entries");
    // What is left of the two trees of a large archive is freed on a thread
    // of its own while the archive is written; the thread, declared after
    // them, is joined before they go.
    struct Trees {
      decltype(Node::children) added;
      PackDir packed;
    };
    std::unique_ptr<Trees> spent(new Trees{std::move(writer->top.children), std::move(tree)});
    PakThreads freeing;
    if (entries.size() >= kFreedBeside) freeing.start(1, 0, [&spent](size_t) { spent.reset(); });
    PackOptions options = writer->options;
    options.threads = writer->threads != 0 ? writer->threads : defaultThreads_pak();
    if (writer->progress != nullptr) {
      pak_progress_fn fn = writer->progress;
      void* context = writer->progress_context;
      options.progress = [fn, context](uint64_t files_done, uint64_t files_total,
                                       uint64_t bytes_done, uint64_t bytes_total) {
        fn(context, files_done, files_total, bytes_done, bytes_total);
      };
    }
    PackFailure failure;
    int result = packArchive(entries, options, writer->to, writer->data_fd,
                             &writer->archive_bytes, &failure);
    closeFd_pak(writer->data_fd);
    writer->data_fd = -1;
    if (result != 0) return writer->fail(failure);
    writer->packed = true;
    return writer->ok();
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, writer->to.shown, "no memory", ENOMEM);
  }
}

pak_status pak_writer_totals(const pak_writer* writer, uint64_t* files, uint64_t* bytes,
                             uint64_t* archive_bytes) {
  if (!writer->packed) return PAK_ERR_INVALID;
  if (files != nullptr) *files = writer->files;
  if (bytes != nullptr) *bytes = writer->file_bytes;
  if (archive_bytes != nullptr) *archive_bytes = writer->archive_bytes;
  return PAK_OK;
}

const char* pak_writer_error(const pak_writer* writer) { return writer->message.c_str(); }

pak_status pak_writer_status(const pak_writer* writer) { return writer->failure.status; }

int pak_writer_errno(const pak_writer* writer) { return writer->failure.error; }

// ---- The metadata block ----

pak_status pak_writer_set_metadata(pak_writer* writer, int on) {
  if (writer->finished) return writer->invalid("the archive is finished");
  writer->options.metadata = on != 0;
  return writer->ok();
}

pak_status pak_writer_set_attributes(pak_writer* writer, const char* archive_path, uint32_t mode,
                                     int64_t mtime_sec, uint32_t mtime_nsec) {
  if (writer->finished) return writer->invalid("the archive is finished");
  if (mtime_nsec >= 1000000000u) return writer->invalid("the nanoseconds are 0 to 999999999");
  try {
    Node* node = writer->find(archive_path);
    if (node == nullptr || node == &writer->top)
      return writer->fail(PAK_ERR_NOT_FOUND, archive_path, "not in the archive");
    PackAttributes& attributes =
        node->directory ? node->directory_attributes : node->file.attributes;
    attributes.mode = mode & 0777;
    attributes.mtime_sec = mtime_sec;
    attributes.mtime_nsec = mtime_nsec;
    return writer->ok();
  } catch (const std::bad_alloc&) {
    return writer->fail(PAK_ERR_MEMORY, archive_path, "no memory", ENOMEM);
  }
}

void setWriterLimits_pak(pak_writer* writer, uint64_t field_limit, uint64_t whole_file_max) {
  writer->options.field_limit = field_limit;
  writer->options.whole_file_max = whole_file_max;
}
