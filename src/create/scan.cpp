// SPDX-License-Identifier: MIT
// The scan: reads the tree below the top directory, sorted, and feeds it to
// the writer. Symbolic links are refused, or with -L followed to what they
// lead to.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "create.h"
#include "platform.h"
#include "threads.h"

namespace {

const char* kindOf(const PakFileInfo& info) {
  switch (info.mode & 0170000) {
    case 0010000:
      return "FIFO";
    case 0140000:
      return "socket";
    case 0020000:
      return "character device";
    case 0060000:
      return "block device";
  }
  return "special file";
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isArchive(const ScanLimits& limits, const PakFileInfo& folder, const std::string& name) {
  return folder.device == limits.archive_dev && folder.node == limits.archive_ino &&
         name == limits.archive_name;
}

// Whether the symbolic link at path, followed to its last link, names the
// archive. Decided by names and folders alone, so that it holds the same
// whether the archive exists yet or not.
bool leadsToArchive(const ScanLimits& limits, std::string path) {
  for (int hops = 0; hops < 40; hops++) {
    PakFileInfo st;
    if (statAt_pak(PAK_CWD, path.c_str(), false, &st) != 0 || st.kind != PAK_KIND_LINK) break;
    std::string target;
    if (readLinkAt_pak(PAK_CWD, path.c_str(), &target) != 0) return false;
    path = !target.empty() && target[0] == '/' ? target : join(folderOf(path), target);
  }
  PakFileInfo folder;
  return statAt_pak(PAK_CWD, folderOf(path).c_str(), true, &folder) == 0 &&
         isArchive(limits, folder, lastOf(path));
}

// Reads the names of one directory, sorted by their bytes so that the order
// of the archive, and the first refusal met, never depend on the file system.
int readNames(const std::string& path, int dir_fd, std::vector<std::string>* names,
              Refusals* refused) {
  std::string bad;
  if (readDirNames_pak(dir_fd, names, &bad) != 0) {
    if (errno == EILSEQ)
      return refused->add(join(path, bad), "name holds an unpaired surrogate (not UTF-16)");
    return refused->add(path, "cannot read directory", errno);
  }
  std::sort(names->begin(), names->end());
  return 0;
}

using Identity = std::pair<uint64_t, uint64_t>;

// Whether one of the patterns matches the new level name of the entry at
// the archive path at, or at itself (the levels above were looked at as the
// scan came down).
bool excludedLevel(const std::vector<std::string>& patterns, const std::string& at,
                   const std::string& name) {
  for (const std::string& p : patterns)
    if (pak_match(p.c_str(), name.c_str()) || pak_match(p.c_str(), at.c_str())) return true;
  return false;
}

TreeFile fileOf(const std::string& name, const PakFileInfo& st) {
  TreeFile file;
  file.name = name;
  file.size = st.size;
  file.mode = st.mode & 0777;
  file.mtime_sec = st.mtime_sec;
  file.mtime_nsec = st.mtime_nsec;
  file.dev = st.device;
  file.ino = st.node;
  return file;
}

// Opens the directory at path for a scan and reads its own status into
// *self; -1 with the refusal noted where it cannot be read, or where a
// directory below the top is not the one its listing found (listed: its
// device and inode), as a level of its path changed in between. Only the
// top, or with -L any directory, may be reached through a symbolic link;
// otherwise a directory that has become a link since it was listed is not
// followed.
int openListed(const ScanLimits& limits, const std::string& path, bool top,
               const Identity& listed, PakFileInfo* self, Refusals* refused) {
  bool follow = top || limits.follow_links;
  int fd = follow ? openDirPath_pak(path.c_str()) : openDirAt_pak(PAK_CWD, path.c_str());
  if (fd < 0) {
    refused->add(path, "cannot read directory", errno);
    return -1;
  }
  if (statFd_pak(fd, self) != 0) {
    int error = errno;
    closeFd_pak(fd);
    refused->add(path, "cannot read directory", error);
    return -1;
  }
  if (!top && Identity(self->device, self->node) != listed) {
    closeFd_pak(fd);
    refused->add(path, "changed while being packed");
    return -1;
  }
  return fd;
}

// Whether the entry at path, as st describes it, is the archive being
// written straight to a file of the tree.
bool isOutput(const ScanLimits& limits, const PakFileInfo& st) {
  return limits.output_known && st.device == limits.output_dev && st.node == limits.output_ino;
}

// Reads the entries of the directory open at fd (self its status) into dir:
// its mode and time, its files, and into subdirs the names and identities of
// the directories in it, by name. A refused entry is noted and the read goes
// on with the next.
void readEntries(const ScanLimits& limits, const std::string& path, const std::string& at, int fd,
                 const PakFileInfo& self, TreeDir* dir,
                 std::vector<std::pair<std::string, Identity>>* subdirs,
                 std::vector<std::string>* skipped, Refusals* refused) {
  dir->mode = self.mode & 0777;
  dir->mtime_sec = self.mtime_sec;
  dir->mtime_nsec = self.mtime_nsec;
  // The archive is reported as left out where it will stand, whether an
  // older file stands there yet or not.
  bool holds_archive = isArchive(limits, self, limits.archive_name);
  if (holds_archive) skipped->push_back(join(path, limits.archive_name));
  std::vector<std::string> names;
  readNames(path, fd, &names, refused);
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    if (holds_archive && name == limits.archive_name) continue;
    if (!limits.excludes.empty() &&
        excludedLevel(limits.excludes, at.empty() ? name : at + "/" + name, name))
      continue;
    // Its path, made only where something is said of it.
    auto entry_path = [&path, &name] { return join(path, name); };
    PakFileInfo st;
    if (statAt_pak(fd, name.c_str(), false, &st) != 0) {
      refused->add(entry_path(), "cannot read", errno);
      continue;
    }
    if (st.kind == PAK_KIND_LINK && limits.follow_links) {
      if (leadsToArchive(limits, entry_path())) {
        skipped->push_back(entry_path());
        continue;
      }
      if (statAt_pak(fd, name.c_str(), true, &st) != 0) {
        refused->add(entry_path(), "cannot follow symbolic link", errno);
        continue;
      }
    }
    if (isOutput(limits, st)) {
      skipped->push_back(entry_path());
    } else if (st.kind == PAK_KIND_FILE) {
      if (st.size > limits.file_size)
        refused->add(entry_path(), "file of " + std::to_string(st.size) +
                                       " bytes is too large for the archive (at most " +
                                       std::to_string(limits.file_size) + ")");
      else
        dir->files.push_back(fileOf(name, st));
    } else if (st.kind == PAK_KIND_DIRECTORY) {
      subdirs->emplace_back(name, Identity(st.device, st.node));
    } else if (st.kind == PAK_KIND_LINK) {
      refused->add(entry_path(), "a symbolic link (-L follows links)");
    } else {
      refused->add(entry_path(),
                   std::string(kindOf(st)) + ": only regular files and directories can be packed");
    }
  }
}

struct Scan {
  const ScanLimits& limits;
  std::vector<std::string>* skipped;
  Refusals* refused;
  std::vector<Identity> above;           // the directories being read
  std::map<Identity, std::string> seen;  // every directory read, by where it was first met
};

// Reads one directory and, depth first, those below it, on this thread.
void scanDir(Scan* scan, const std::string& path, const std::string& at, bool top,
             const Identity& listed, TreeDir* dir) {
  const ScanLimits& limits = scan->limits;
  Refusals* refused = scan->refused;
  PakFileInfo self;
  int fd = openListed(limits, path, top, listed, &self, refused);
  if (fd < 0) return;
  PakFd closer(fd);
  // A directory is packed once: met again (through links), it is refused,
  // and so a tree that links to itself, or a chain of links that doubles at
  // every level, ends here.
  Identity id(self.device, self.node);
  auto first = scan->seen.find(id);
  if (first != scan->seen.end()) {
    bool loop = std::find(scan->above.begin(), scan->above.end(), id) != scan->above.end();
    refused->add(path,
                 loop ? "symbolic link loop: leads back to the directory above it at"
                      : "a directory reached a second time through links, first at",
                 0, first->second);
    return;
  }
  scan->seen.emplace(id, path);
  std::vector<std::pair<std::string, Identity>> subdirs;
  readEntries(limits, path, at, fd, self, dir, &subdirs, scan->skipped, refused);
  closeFd_pak(closer.fd);
  closer.fd = -1;

  scan->above.push_back(id);
  dir->dirs.resize(subdirs.size());
  bool holds = !dir->files.empty();
  for (size_t i = 0; i < subdirs.size(); i++) {
    const std::string& name = subdirs[i].first;
    dir->dirs[i].name = name;
    scanDir(scan, join(path, name), at.empty() ? name : at + "/" + name, false,
            subdirs[i].second, &dir->dirs[i]);
    holds = holds || dir->dirs[i].holds_files;
  }
  scan->above.pop_back();
  dir->holds_files = holds;
}

// One directory of a scan on several threads, read by whichever thread takes
// it: what it said, kept until the directories are put in the scan's order.
struct Read {
  TreeDir* dir = nullptr;
  std::string path, at;
  bool top = false;
  Identity listed;
  Refusals refused;
  std::vector<std::string> skipped;
  std::vector<std::unique_ptr<Read>> below;  // its directories, by name
};

// The scan on several threads: each directory is read on its own, its
// directories handed to any thread; the findings are then put in the order
// the scan on one thread meets them, so that the tree, the refusals and
// what was left out never depend on the threads. A directory met twice is
// the scan on one thread's to judge (which meeting comes first is its order's
// to say): then the threads' reading is dropped and it reads the tree again.
// A thread goes on with the first directory of the one it read and queues
// the rest, claiming them as it does (a directory opened is the one listed,
// or it is refused), so that it takes the lock once for each directory.
class ParallelScan {
  // A reader holds no more than a directory's names on its stack.
  static constexpr size_t kReaderStack = size_t(512) << 10;

 public:
  explicit ParallelScan(const ScanLimits& limits) : limits_(limits) {}

  // False when the tree must be read on one thread.
  bool run(size_t threads, Read* top) {
    queue_.push_back(top);
    pending_ = 1;
    PakThreads workers;
    if (workers.start(threads, kReaderStack, [this](size_t) { work(); }) == 0) return false;
    workers.join();
    if (failed_) std::rethrow_exception(failed_);
    return !repeated_;
  }

 private:
  // Reads r; returns the directory in it to read next, nullptr for none.
  Read* read(Read* r) {
    PakFileInfo self;
    int fd = openListed(limits_, r->path, r->top, r->listed, &self, &r->refused);
    std::vector<std::pair<std::string, Identity>> subdirs;
    if (fd >= 0) {
      try {
        readEntries(limits_, r->path, r->at, fd, self, r->dir, &subdirs, &r->skipped,
                    &r->refused);
      } catch (...) {
        closeFd_pak(fd);
        throw;
      }
      closeFd_pak(fd);
    }
    r->dir->dirs.resize(subdirs.size());
    r->below.resize(subdirs.size());
    for (size_t i = 0; i < subdirs.size(); i++) {
      const std::string& name = subdirs[i].first;
      r->dir->dirs[i].name = name;
      r->below[i].reset(new Read);
      Read& sub = *r->below[i];
      sub.dir = &r->dir->dirs[i];
      sub.path = join(r->path, name);
      sub.at = r->at.empty() ? name : r->at + "/" + name;
      sub.listed = subdirs[i].second;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (r->top && fd >= 0 && !claimed_.insert(Identity(self.device, self.node)).second)
      repeated_ = true;
    for (const auto& sub : subdirs)
      if (!claimed_.insert(sub.second).second) repeated_ = true;
    queue_.reserve(queue_.size() + r->below.size());
    // Nothing below throws: r is accounted for, as read or as handed on.
    if (repeated_ || r->below.empty()) {
      if (--pending_ == 0) wake_.notify_all();
      return nullptr;
    }
    // Queued last first, as the queue is taken from its end; this thread
    // goes on with the first.
    for (size_t i = r->below.size(); i-- > 1;) {
      queue_.push_back(r->below[i].get());
      wake_.notify_one();
    }
    pending_ += r->below.size() - 1;
    return r->below[0].get();
  }

  // Ends a directory taken from the queue or handed on but not read.
  void drop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (--pending_ == 0) wake_.notify_all();
  }

  void work() {
    Read* r = nullptr;
    for (;;) {
      if (r == nullptr) {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        r = queue_.back();
        queue_.pop_back();
      }
      if (repeated_) {
        drop();
        r = nullptr;
        continue;
      }
      try {
        r = read(r);
      } catch (...) {
        {
          std::lock_guard<std::mutex> failing(lock_);
          if (!failed_) failed_ = std::current_exception();
          repeated_ = true;  // nothing more is read
        }
        drop();
        r = nullptr;
      }
    }
  }

  const ScanLimits& limits_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Read*> queue_;  // read next: the last
  size_t pending_ = 0;        // queued or being read
  std::set<Identity> claimed_;
  std::atomic<bool> repeated_{false};
  std::exception_ptr failed_;
};

// Puts what the threads found in the scan's order, depth first by name.
void replay(Read* r, std::vector<std::string>* skipped, Refusals* refused) {
  for (Failure& f : r->refused.named) refused->add(f.path, f.what, f.error, f.other);
  refused->more += r->refused.more;
  for (std::string& path : r->skipped) skipped->push_back(std::move(path));
  bool holds = !r->dir->files.empty();
  for (const auto& sub : r->below) {
    replay(sub.get(), skipped, refused);
    holds = holds || sub->dir->holds_files;
  }
  r->dir->holds_files = holds;
}

// Reads the tree at path into dir, on limits.threads threads.
void scanFrom(const ScanLimits& limits, const std::string& path, const std::string& at, bool top,
              const Identity& listed, TreeDir* dir, std::vector<std::string>* skipped,
              Refusals* refused) {
  const size_t threads = size_t(limits.threads != 0 ? limits.threads : defaultThreads_pak());
  if (threads > 1) {
    Read whole;
    whole.dir = dir;
    whole.path = path;
    whole.at = at;
    whole.top = top;
    whole.listed = listed;
    ParallelScan parallel(limits);
    if (parallel.run(threads, &whole)) {
      replay(&whole, skipped, refused);
      return;
    }
    *dir = TreeDir();
  }
  Scan scan{limits, skipped, refused, {}, {}};
  scanDir(&scan, path, at, top, listed, dir);
}

}  // namespace

int Refusals::add(const std::string& path, const std::string& what, int error,
                  const std::string& other) {
  if (named.size() < kMaxNamed) {
    Failure f;
    f.path = path;
    f.what = what;
    f.error = error;
    f.other = other;
    named.push_back(std::move(f));
  } else {
    more++;
  }
  return -1;
}

int scanTree(const std::string& top_path, const ScanLimits& limits, TreeDir* top,
             std::vector<std::string>* skipped, Refusals* refused, Failure* failure) {
  PakFileInfo st;
  if (statAt_pak(PAK_CWD, top_path.c_str(), true, &st) != 0)
    return fail(failure, top_path, "cannot open", errno);
  if (st.kind != PAK_KIND_DIRECTORY) return fail(failure, top_path, "not a directory");
  *top = TreeDir();
  scanFrom(limits, top_path, "", true, Identity(), top, skipped, refused);
  if (refused->named.empty()) return 0;
  *failure = refused->named.front();
  return -1;
}

void scanDirectory(const std::string& path, const std::string& at, bool top, uint64_t dev,
                   uint64_t ino, const ScanLimits& limits, TreeDir* dir,
                   std::vector<std::string>* skipped, Refusals* refused) {
  *dir = TreeDir();
  scanFrom(limits, path, at, top, Identity(dev, ino), dir, skipped, refused);
}

TreeFile treeFileOf(const std::string& name, const PakFileInfo& st) { return fileOf(name, st); }

bool excludedPath(const std::vector<std::string>& patterns, const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    if (excludedLevel(patterns, path.substr(0, end), path.substr(start, end - start)))
      return true;
    start = end + 1;
  }
  return false;
}

int fail(Failure* failure, const std::string& path, const std::string& what, int error) {
  failure->path = path;
  failure->what = what;
  failure->error = error;
  return -1;
}

namespace {

// Paths are shown as pak shows them (pak_escape_path), so that a name cannot
// act on the terminal or read as another.
std::string printable(const std::string& bytes) {
  std::string out(pak_escape_path(bytes.data(), bytes.size(), nullptr, 0), '\0');
  pak_escape_path(bytes.data(), bytes.size(), &out[0], out.size() + 1);
  return out;
}

}  // namespace

std::string failureText(const Failure& f) {
  if (!f.text.empty()) return f.text;
  std::string line = printable(f.path) + ": " + f.what;
  if (!f.other.empty()) line += " " + printable(f.other);
  if (f.error != 0) line += std::string(": ") + strerror(f.error);
  return line;
}

