// SPDX-License-Identifier: MIT
// pak mount: archives as one read-only folder, through libfuse's low-level
// API, later archives laid over earlier ones as extraction of each in turn
// into one folder leaves them. Only the FUSE operations live here: the tree and inode numbers come
// from the library's plan (mount_tree.h), the bytes from its reads at an
// offset (pak_read_at). Nothing ever changes, so the kernel may keep every
// entry, attribute and page for as long as it likes.
//
// Which entry a file shows is decided when its size or bytes are first
// needed: the last one at its path that inflates, each tried inflated in
// full, so no reader ever sees bytes that extraction would not write. Where
// none inflates, every read gives EIO. Where the archive carries the
// metadata block, a file whose bytes do not match its CRC-32 counts as one
// that does not inflate, and each file and directory shows the block's mode
// (its write bits cleared: nothing can be written) and modification time;
// without it, files show 0444, directories 0555, and all the time of the
// archive they come from.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pak/pak.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "mount_tree.h"

namespace {

constexpr double kForever = 86400.0;
constexpr unsigned kThreads = 16;
// The mount's memory, 64 MiB: what the random access keeps of the archives'
// items at most, shared out among the archives, each keeping at least
// kLeastBudget.
constexpr size_t kRandomAccessBudget = size_t(64) << 20;
constexpr size_t kLeastBudget = size_t(16) << 20;

// The archive handle, freed on every way out.
struct ArchiveHolder {
  pak_archive* archive = pak_archive_new();
  ArchiveHolder() = default;
  ArchiveHolder(const ArchiveHolder&) = delete;
  ArchiveHolder& operator=(const ArchiveHolder&) = delete;
  ~ArchiveHolder() { pak_archive_free(archive); }
};

struct MountFs {
  // The archives in the order given, and the status of each.
  std::vector<std::unique_ptr<ArchiveHolder>> holders;
  std::vector<struct stat> st;
  MountTree tree;
  fuse_session* session = nullptr;
  uid_t uid = 0;  // the owner shown (-o uid=, -o gid=, else who mounts)
  gid_t gid = 0;
  // Files still open when the mount ends (the kernel sends no release then).
  std::mutex open_mutex;
  std::unordered_set<pak_reader*> open_files;
};

MountFs* fsOf(fuse_req_t req) { return static_cast<MountFs*>(fuse_req_userdata(req)); }

// The archive whose time a node without the metadata block's shows: for a
// file the one of the entry shown (the last one while undecided), for a
// directory the one that made it.
size_t archiveOfNode(const MountTree& tree, uint64_t ino, const MountNode& node) {
  if (!node.directory) {
    // A choice being made is not waited for.
    MountNode& file = const_cast<MountNode&>(node);
    std::unique_lock<std::mutex> lock(file.choice_mutex, std::try_to_lock);
    return lock.owns_lock() && file.choice != MOUNT_UNDECIDED ? file.chosen.archive
                                                              : file.entries.back().archive;
  }
  size_t k = 0;
  while (k + 1 < tree.first_inode.size() && tree.first_inode[k + 1] <= ino) k++;
  return k;
}

// Fills *st for node; returns 0 or ENOMEM (a file's size could not be
// decided).
int fillAttr(MountFs& fs, uint64_t ino, MountNode& node, struct stat* st) {
  uint64_t size = 0;
  MountMetadata metadata = node.metadata;
  if (!node.directory) {
    if (int error = fileAttributes(&fs.tree, &node, &size, &metadata)) return error;
  }
  *st = {};
  st->st_ino = ino;
  st->st_uid = fs.uid;
  st->st_gid = fs.gid;
  st->st_blksize = 4096;
  if (node.directory) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2 + node.subdirs;
  } else {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = off_t(size);
    st->st_blocks = (st->st_size + 511) / 512;
  }
  struct timespec time = fs.st[archiveOfNode(fs.tree, ino, node)].st_mtim;
  if (metadata.present) {
    st->st_mode = (st->st_mode & S_IFMT) | (metadata.mode & 0555);
    time.tv_sec = time_t(metadata.mtime_sec);
    time.tv_nsec = long(metadata.mtime_nsec);
  }
  st->st_mtim = time;
  st->st_atim = time;
  st->st_ctim = time;
  return 0;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  MountFs* fs = fsOf(req);
  fuse_entry_param e{};
  e.attr_timeout = kForever;
  e.entry_timeout = kForever;  // also for a name that is not there
  uint64_t ino = fs->tree.lookup(parent, name);
  if (ino != 0) {
    e.ino = ino;
    if (int error = fillAttr(*fs, ino, *fs->tree.node(ino), &e.attr)) {
      fuse_reply_err(req, error);
      return;
    }
  }
  fuse_reply_entry(req, &e);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  MountFs* fs = fsOf(req);
  MountNode* node = fs->tree.node(ino);
  if (node == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  if (int error = fillAttr(*fs, ino, *node, &st)) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_reply_attr(req, &st, kForever);
}

// Lists a directory; with plus, each entry carries its attributes, so that
// a walk of the tree needs no lookups.
void listDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
  MountFs* fs = fsOf(req);
  const MountNode* node = fs->tree.node(ino);
  if (node == nullptr || !node->directory) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  size_t count = node->children.size() + 2;
  for (size_t i = size_t(off); i < count; i++) {
    uint64_t child = i == 0 ? ino : i == 1 ? node->parent : node->children[i - 2];
    MountNode& c = *fs->tree.node(child);
    const char* name = i == 0 ? "." : i == 1 ? ".." : c.name.c_str();
    fuse_entry_param e{};
    e.ino = child;
    e.attr_timeout = kForever;
    e.entry_timeout = kForever;
    if (plus) {
      if (int error = fillAttr(*fs, child, c, &e.attr)) {
        if (used == 0) {
          fuse_reply_err(req, error);
          return;
        }
        break;
      }
    } else {
      // A listing names only the inode and its kind.
      e.attr.st_ino = child;
      e.attr.st_mode = c.directory ? S_IFDIR : S_IFREG;
    }
    size_t n =
        plus ? fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, off_t(i + 1))
             : fuse_add_direntry(req, buf.data() + used, size - used, name, &e.attr, off_t(i + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  listDirectory(req, ino, size, off, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  listDirectory(req, ino, size, off, true);
}

void closeOpenFile(MountFs* fs, pak_reader* file) {
  {
    std::lock_guard<std::mutex> lock(fs->open_mutex);
    fs->open_files.erase(file);
  }
  closeFileReader(&fs->tree, file);
}

// Hands the bytes of an entry being decided to the kernel's cache of its
// file as they come, whole pages only, so that reading the file costs no
// second inflation. No reader sees them before the decision: the file is
// opened only once it is decided, and the pages of an entry that is not
// shown are dropped before that. What the kernel refuses (the file not yet
// looked up) or later evicts is read as any other read is. The kernel's
// copy is made on the thread that brings the piece, so that a large file's
// pieces go into the cache side by side, as the decision confirms them.
class CacheFeed : public MountFeed {
 public:
  CacheFeed(fuse_session* session, fuse_ino_t ino, uint64_t size)
      : session_(session),
        ino_(ino),
        pages_(size, [this](uint64_t offset, const uint8_t* data, size_t len) {
          store(offset, data, len);
        }) {}
  void take(uint64_t offset, const uint8_t* data, size_t len) override {
    if (!refused_) pages_.take(offset, data, len);
  }
  void end(bool shown) override {
    if (!shown && stored_) fuse_lowlevel_notify_inval_inode(session_, ino_, 0, 0);
  }

 private:
  void store(uint64_t offset, const uint8_t* data, size_t len) {
    if (refused_) return;
    stored_ = true;
    fuse_bufvec buf = FUSE_BUFVEC_INIT(len);
    buf.buf[0].mem = const_cast<uint8_t*>(data);
    const fuse_buf_copy_flags flags = fuse_buf_copy_flags(0);
    if (fuse_lowlevel_notify_store(session_, ino_, off_t(offset), &buf, flags) != 0) refused_ = true;
  }

  fuse_session* session_;
  fuse_ino_t ino_;
  std::atomic<bool> refused_{false};
  std::atomic<bool> stored_{false};
  MountPages pages_;
};

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MountFs* fs = fsOf(req);
  MountNode* node = fs->tree.node(ino);
  if (node == nullptr || node->directory) {
    fuse_reply_err(req, node == nullptr ? ENOENT : EISDIR);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  int error = 0;
  pak_reader* file = openFileReader(&fs->tree, node, &error);
  if (file == nullptr) {
    fuse_reply_err(req, error);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(fs->open_mutex);
    fs->open_files.insert(file);
  } catch (const std::bad_alloc&) {
    closeFileReader(&fs->tree, file);
    fuse_reply_err(req, ENOMEM);
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(file);
  fi->keep_cache = 1;
  fi->noflush = 1;
  if (fuse_reply_open(req, fi) != 0) closeOpenFile(fs, file);  // the open was interrupted
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  pak_reader* file = reinterpret_cast<pak_reader*>(fi->fh);
  static thread_local std::vector<uint8_t> buf;
  if (buf.size() < size) {
    try {
      buf.resize(size);
    } catch (const std::bad_alloc&) {
      fuse_reply_err(req, ENOMEM);
      return;
    }
  }
  int64_t got = pak_read_at(file, uint64_t(off), buf.data(), size);
  if (got < 0) {
    fuse_reply_err(req, pak_reader_status(file) == PAK_ERR_MEMORY ? ENOMEM : EIO);
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), size_t(got));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  closeOpenFile(fsOf(req), reinterpret_cast<pak_reader*>(fi->fh));
  fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  MountFs* fs = fsOf(req);
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  uint64_t bytes = 0;
  for (const struct stat& archive : fs->st) bytes += uint64_t(archive.st_size);
  st.f_blocks = fsblkcnt_t((bytes + 4095) / 4096);
  st.f_files = fsfilcnt_t(fs->tree.files + fs->tree.directories + 1);
  st.f_namemax = 1024;
  fuse_reply_statfs(req, &st);
}

void opInit(void*, fuse_conn_info* conn) {
  // The data never changes: what the kernel caches stays right.
  conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
  // Opening a directory needs no answer of ours, so the kernel need not ask:
  // a walk of the tree then costs only its listings.
  if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
}

// What a usage error ends with, as every subcommand's.
const char kTryHelp[] = "Try 'pak help mount'.\n";

// The exit status lines, as every subcommand's usage gives them.
const char kStatus[] =
    "Exit status: 0 success, 1 a failure or a damaged or truncated item,\n"
    "2 a usage error or a damaged header or index.\n";

const char kHelp[] =
    "usage: pak mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT\n"
    "\n"
    "Shows the archives as one read-only folder at MOUNTPOINT: the tree that\n"
    "pak extract of each in turn into one empty folder leaves, later ones\n"
    "winning, with the same bytes. MOUNTPOINT must be an empty directory that\n"
    "is not a mount point already. Unmount it with fusermount3 -u MOUNTPOINT.\n"
    "\n"
    "  -f          stay in the foreground (SIGINT or SIGTERM unmounts)\n"
    "  -o OPTIONS  FUSE mount options, separated by commas (allow_other,\n"
    "              allow_root, default_permissions, uid=N, gid=N, ...);\n"
    "              options that would allow writing are refused\n"
    "  -h, --help  show this help\n";

void fail(const std::string& message) { fprintf(stderr, "pak mount: %s\n", message.c_str()); }

// A name from the command line, shown as every message of pak shows names.
std::string shown(const char* name) {
  size_t len = strlen(name);
  std::string out(pak_escape(name, len, nullptr, 0), '\0');
  pak_escape(name, len, &out[0], out.size() + 1);
  return out;
}

void keepHeader(void* context, const PakHeader* header) {
  *static_cast<PakHeader*>(context) = *header;
}

// Opens the archive at path for the mount into archive, with budget bytes
// for its random access, and its status into *st: it must be a file that can
// be read at any offset. Returns 0, or -1 with *message set (it cannot be
// opened, is not such a file, or there is no memory for its index), -2 when
// its header or index is damaged or the archive ends inside its index.
int openArchive(const char* path, pak_archive* archive, size_t budget, struct stat* st,
                std::string* message) {
  if (archive == nullptr) {
    *message = "no memory for the index";
    return -1;
  }
  // Not blocking, so that a FIFO without a writer is told apart, not waited
  // on. "-", standard input, is what the other subcommands take for a pipe.
  int fd = strcmp(path, "-") == 0 ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                  : open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *message = std::string("cannot open: ") + strerror(errno);
    return -1;
  }
  if (fstat(fd, st) != 0 || !(S_ISREG(st->st_mode) || S_ISBLK(st->st_mode))) {
    close(fd);
    *message =
        "not a file: pak mount reads the archive at any offset and needs a regular file, not a "
        "pipe";
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  PakHeader header{};
  pak_set_header_callback(archive, keepHeader, &header);
  pak_set_random_access_budget(archive, budget);
  switch (pak_open_fd(archive, fd)) {
    case PAK_OK:
      return 0;
    case PAK_ERR_SHORT:
    case PAK_ERR_NOT_PAK:
      *message = "not a PAK archive (shorter than its 40-byte header, or no \"PAK\" magic)";
      return -2;
    case PAK_ERR_INDEX:
      *message = pak_archive_error(archive);
      return -2;
    case PAK_ERR_INDEX_MEMORY:
    case PAK_ERR_STORED_MEMORY:
      *message = "no memory for the index (" + std::to_string(header.extracted_size) + " and " +
                 std::to_string(header.compressed_size) + " bytes declared)";
      return -1;
    default:
      *message = pak_archive_error(archive);
      return -1;
  }
}

// Undoes the octal escapes of a path in /proc/self/mountinfo ("\040" for a
// space).
std::string unescapeMountPath(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether absolute (a path without links) is where something is mounted.
bool isMountPoint(const std::string& absolute) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (f == nullptr) return false;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  while (!found && getline(&line, &cap, f) > 0) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
    std::string text = line;
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; field++) {
      at = text.find(' ', at);
      if (at != std::string::npos) at++;
    }
    if (at == std::string::npos) continue;
    size_t end = text.find(' ', at);
    found =
        unescapeMountPath(text.substr(at, end == std::string::npos ? end : end - at)) == absolute;
  }
  free(line);
  fclose(f);
  return found;
}

// Whether the directory at path holds nothing; errno set when it cannot be
// read.
bool isEmptyDirectory(const char* path, bool* empty) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return false;
  *empty = true;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      *empty = false;
      break;
    }
  }
  int saved = errno;
  closedir(dir);
  errno = saved;
  return saved == 0;
}

// What -o gives, split at its commas: the owner shown (uid=, gid=, which
// the tree's attributes carry) and the options handed to FUSE.
struct MountOptions {
  bool uid_set = false, gid_set = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string fuse;  // "," between options
};

// Options that would let the mount be written to.
bool allowsWriting(const std::string& option) {
  static const char* const kWriting[] = {"rw", "writeback_cache", "atomic_o_trunc"};
  for (const char* w : kWriting)
    if (option == w) return true;
  return false;
}

bool parseId(const std::string& text, unsigned long* id) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *id = strtoul(text.c_str(), nullptr, 10);
  return *id <= 0xfffffffeul;
}

// Takes the options of one -o; returns 0, or 2 with a message told (usage).
int takeOptions(const std::string& list, MountOptions* options) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string option = list.substr(at, comma - at);
    at = comma + 1;
    if (option.empty()) continue;
    if (allowsWriting(option)) {
      fprintf(stderr, "pak mount: -o %s: the mount is read-only; options that would allow writing are refused\n",
              shown(option.c_str()).c_str());
      return 2;
    }
    unsigned long id = 0;
    const bool is_uid = option.compare(0, 4, "uid=") == 0;
    if (is_uid || option.compare(0, 4, "gid=") == 0) {
      if (!parseId(option.substr(4), &id)) {
        fprintf(stderr, "pak mount: -o %s: not a number\n", shown(option.c_str()).c_str());
        return 2;
      }
      if (is_uid) {
        options->uid_set = true;
        options->uid = uid_t(id);
      } else {
        options->gid_set = true;
        options->gid = gid_t(id);
      }
      continue;
    }
    if (option == "ro") continue;  // always
    options->fuse += "," + option;
  }
  return 0;
}

// The line a mount of an archive with truncated files tells when it mounts.
std::string truncatedLine(const std::string& archive, const MountTruncated& t) {
  if (t.files == 1)
    return archive + ": 1 file is truncated (the archive ends inside its stored bytes): " +
           t.first;
  return archive + ": " + std::to_string(t.files) +
         " files are truncated (the archive ends inside their stored bytes), the first " +
         t.first;
}

}  // namespace

std::string mountVersionText() { return std::string("libfuse ") + fuse_pkgversion() + "\n"; }

int runMount(int argc, char** argv) {
  bool foreground = false;
  std::vector<const char*> operands;
  MountOptions mount_options;
  bool options = true;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--help" || arg == "-h")) {
      fputs(kHelp, stdout);
      fputs(kStatus, stdout);
      return 0;
    } else if (options && arg == "-f") {
      foreground = true;
    } else if (options && arg.compare(0, 2, "-o") == 0) {
      if (arg.size() == 2 && i + 1 == argc) {
        fprintf(stderr, "pak mount: -o needs OPTIONS\n%s", kTryHelp);
        return 2;
      }
      if (int r = takeOptions(arg.size() == 2 ? argv[++i] : arg.substr(2), &mount_options)) return r;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      fprintf(stderr, "pak mount: unknown option %s\n%s", shown(argv[i]).c_str(), kTryHelp);
      return 2;
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() < 2) {
    fprintf(stderr, "pak mount: an ARCHIVE and a MOUNTPOINT are needed\n%s", kTryHelp);
    return 2;
  }
  const char* mountpoint = operands.back();
  operands.pop_back();

  MountFs fs;
  std::string message;
  std::vector<pak_archive*> archives;
  for (const char* archive_path : operands) {
    fs.holders.emplace_back(new ArchiveHolder);
    fs.st.emplace_back();
    // A damaged header or index gives 2, as in every subcommand.
    const size_t budget = std::max(kRandomAccessBudget / operands.size(), kLeastBudget);
    if (int result =
            openArchive(archive_path, fs.holders.back()->archive, budget, &fs.st.back(), &message)) {
      fail(shown(archive_path) + ": " + message);
      return result == -2 ? 2 : 1;
    }
    archives.push_back(fs.holders.back()->archive);
  }
  size_t refused = 0;
  switch (buildMountTree(archives.data(), archives.size(), &fs.tree, &message, &refused)) {
    case 0:
      break;
    case MOUNT_TREE_OUTSIDE:
      fail(shown(operands[refused]) + ": " + message);
      return 1;
    default:
      fail("no memory for the tree of the archives' entries");
      return 1;
  }
  struct stat st;
  if (stat(mountpoint, &st) != 0) {
    fail(shown(mountpoint) + ": " + strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    fail(shown(mountpoint) + ": not a directory");
    return 1;
  }
  // The serving process leaves the working directory, and the unmount at its
  // end must still find the mount point.
  std::unique_ptr<char, decltype(&free)> absolute(realpath(mountpoint, nullptr), &free);
  if (!absolute) {
    fail(shown(mountpoint) + ": " + strerror(errno));
    return 1;
  }
  mountpoint = absolute.get();
  // A second mount on the same folder would hide the first; files in the
  // folder would be hidden by the mount.
  if (isMountPoint(mountpoint)) {
    fail(shown(mountpoint) + ": already a mount point");
    return 1;
  }
  bool empty = false;
  if (!isEmptyDirectory(mountpoint, &empty)) {
    fail(shown(mountpoint) + ": " + strerror(errno));
    return 1;
  }
  if (!empty) {
    fail(shown(mountpoint) + ": not an empty directory");
    return 1;
  }
  fs.uid = mount_options.uid_set ? mount_options.uid : getuid();
  fs.gid = mount_options.gid_set ? mount_options.gid : getgid();

  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.getattr = opGetattr;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.open = opOpen;
  ops.read = opRead;
  ops.release = opRelease;
  ops.statfs = opStatfs;

  char prog[] = "pak";
  char dash_o[] = "-o";
  std::string opts_text = "ro,default_permissions,fsname=pak,subtype=pak" + mount_options.fuse;
  std::vector<char> opts(opts_text.begin(), opts_text.end());
  opts.push_back('\0');
  char* fuse_argv[] = {prog, dash_o, opts.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fs.session = fuse_session_new(&args, &ops, sizeof ops, &fs);
  fuse_opt_free_args(&args);
  if (fs.session == nullptr) {
    // libfuse has named an option it does not know.
    fail(mount_options.fuse.empty() ? "cannot start a FUSE session"
                                    : "cannot start a FUSE session with -o " +
                                          shown(mount_options.fuse.c_str() + 1));
    return mount_options.fuse.empty() ? 1 : 2;
  }
  int status = 1;
  fs.tree.feeds = [&fs](uint64_t ino, uint64_t size) -> std::unique_ptr<MountFeed> {
    return std::unique_ptr<MountFeed>(new (std::nothrow) CacheFeed(fs.session, fuse_ino_t(ino), size));
  };
  if (fuse_set_signal_handlers(fs.session) != 0) {
    fail("cannot install signal handlers");
  } else {
    if (fuse_session_mount(fs.session, mountpoint) != 0) {
      fail("cannot mount on " + shown(mountpoint) +
           " (is /dev/fuse there, and fusermount3 installed?)");
    } else {
      // Said once the mount stands, before standard error is let go.
      for (size_t k = 0; k < operands.size(); k++)
        if (fs.tree.truncated[k].files != 0)
          fail(truncatedLine(shown(operands[k]), fs.tree.truncated[k]));
      if (fuse_daemonize(foreground ? 1 : 0) != 0) {
        fail("cannot go into the background");
      } else {
        fuse_loop_config* config = fuse_loop_cfg_create();
        if (config != nullptr) {
          fuse_loop_cfg_set_max_threads(config, kThreads);
          fuse_loop_cfg_set_idle_threads(config, kThreads);
        }
        int ret = fuse_session_loop_mt(fs.session, config);
        if (config != nullptr) fuse_loop_cfg_destroy(config);
        // A signal (positive) ends the mount as an unmount does.
        status = ret >= 0 ? 0 : 1;
        if (ret < 0) fail(std::string("serving the mount failed: ") + strerror(-ret));
      }
      fuse_session_unmount(fs.session);
    }
    fuse_remove_signal_handlers(fs.session);
  }
  fuse_session_destroy(fs.session);
  for (pak_reader* file : fs.open_files) closeFileReader(&fs.tree, file);
  return status;
}
