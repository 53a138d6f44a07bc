// The scan: reads the tree below the top directory, sorted. Symbolic links
// are refused, or with -L followed to what they lead to.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "create.h"

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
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

bool isArchive(const ScanLimits& limits, const struct stat& folder, const std::string& name) {
  return folder.st_dev == limits.archive_dev && folder.st_ino == limits.archive_ino &&
         name == limits.archive_name;
}

// Whether the symbolic link at path, followed to its last link, names the
// archive. Decided by names and folders alone, so that it holds the same
// whether the archive exists yet or not.
bool leadsToArchive(const ScanLimits& limits, std::string path) {
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(size_t(st.st_size) + 1, '\0');
    ssize_t n = readlink(path.c_str(), &target[0], target.size());
    if (n < 0 || size_t(n) >= target.size()) return false;
    target.resize(size_t(n));
    path = !target.empty() && target[0] == '/' ? target : join(folderOf(path), target);
  }
  struct stat folder;
  return stat(folderOf(path).c_str(), &folder) == 0 && isArchive(limits, folder, lastOf(path));
}

// Reads the names of one directory, sorted by their bytes so that the order
// of the archive, and the first refusal met, never depend on the file system.
int readNames(const std::string& path, DIR* d, std::vector<std::string>* names, Failure* failure) {
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(failure, path, "cannot read directory", errno);
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  std::sort(names->begin(), names->end());
  return 0;
}

struct Scan {
  const ScanLimits& limits;
  std::vector<std::string>* skipped;
  Failure* failure;
  std::vector<std::pair<dev_t, ino_t>> above;  // the directories being read
};

// Reads one directory and, depth first, those below it. Only the top, or
// with -L any directory, may be reached through a symbolic link; otherwise a
// directory that has become a link since it was listed is not followed.
int scanDir(Scan* scan, const std::string& path, bool top, TreeDir* dir) {
  const ScanLimits& limits = scan->limits;
  Failure* failure = scan->failure;
  bool follow = top || limits.follow_links;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    int error = errno;
    if (fd >= 0) close(fd);
    return fail(failure, path, "cannot read directory", error);
  }
  struct stat self;
  if (fstat(dirfd(d), &self) != 0) {
    int error = errno;
    closedir(d);
    return fail(failure, path, "cannot read directory", error);
  }
  for (const auto& [dev, ino] : scan->above) {
    if (dev == self.st_dev && ino == self.st_ino) {
      closedir(d);
      return fail(failure, path, "symbolic link loop: leads back to a directory that holds it");
    }
  }
  // The archive is reported as left out where it will stand, whether an
  // older file stands there yet or not.
  bool holds_archive = isArchive(limits, self, limits.archive_name);
  if (holds_archive) scan->skipped->push_back(join(path, limits.archive_name));
  std::vector<std::string> names;
  std::vector<std::string> subdirs;
  int result = readNames(path, d, &names, failure);
  for (size_t i = 0; result == 0 && i < names.size(); i++) {
    const std::string& name = names[i];
    std::string entry_path = join(path, name);
    if (holds_archive && name == limits.archive_name) continue;
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(failure, entry_path, "cannot read", errno);
      continue;
    }
    if (S_ISLNK(st.st_mode) && limits.follow_links) {
      if (leadsToArchive(limits, entry_path)) {
        scan->skipped->push_back(entry_path);
        continue;
      }
      if (fstatat(dirfd(d), name.c_str(), &st, 0) != 0) {
        result = fail(failure, entry_path, "cannot follow symbolic link", errno);
        continue;
      }
    }
    if (S_ISREG(st.st_mode)) {
      if (uint64_t(st.st_size) > limits.file_size)
        result = fail(failure, entry_path,
                      "file of " + std::to_string(st.st_size) +
                          " bytes is too large for the archive (at most " +
                          std::to_string(limits.file_size) + ")");
      else
        dir->files.push_back({name, uint64_t(st.st_size)});
    } else if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(name);
    } else {
      result = fail(
          failure, entry_path,
          std::string(kindOf(st.st_mode)) + ": only regular files and directories can be packed");
    }
  }
  closedir(d);
  if (result != 0) return -1;

  scan->above.emplace_back(self.st_dev, self.st_ino);
  dir->dirs.resize(subdirs.size());
  bool holds = !dir->files.empty();
  for (size_t i = 0; i < subdirs.size(); i++) {
    dir->dirs[i].name = subdirs[i];
    if (scanDir(scan, join(path, subdirs[i]), false, &dir->dirs[i]) != 0) return -1;
    holds = holds || dir->dirs[i].holds_files;
  }
  scan->above.pop_back();
  dir->holds_files = holds;
  return 0;
}

}  // namespace

int scanTree(const std::string& top_path, const ScanLimits& limits, TreeDir* top,
             std::vector<std::string>* skipped, Failure* failure) {
  struct stat st;
  if (stat(top_path.c_str(), &st) != 0) return fail(failure, top_path, "cannot open", errno);
  if (!S_ISDIR(st.st_mode)) return fail(failure, top_path, "not a directory");
  *top = TreeDir();
  Scan scan{limits, skipped, failure, {}};
  return scanDir(&scan, top_path, true, top);
}
