// The scan: reads the tree below the top directory, sorted, without following
// symbolic links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Reads one directory and, depth first, those below it. Only the top may be
// reached through a symbolic link (the user named it); below it a directory
// that has become a link since it was listed is not followed.
int scanDir(const std::string& path, bool top, const ScanLimits& limits, TreeDir* dir,
            Failure* failure) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    int error = errno;
    if (fd >= 0) close(fd);
    return fail(failure, path, "cannot read directory", error);
  }
  std::vector<std::string> names;
  std::vector<std::string> subdirs;
  int result = readNames(path, d, &names, failure);
  for (size_t i = 0; result == 0 && i < names.size(); i++) {
    const std::string& name = names[i];
    std::string entry_path = join(path, name);
    struct stat st;
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(failure, entry_path, "cannot read", errno);
    } else if (S_ISREG(st.st_mode)) {
      if (uint64_t(st.st_size) > limits.file_size)
        result = fail(failure, entry_path,
                      "file of " + std::to_string(st.st_size) +
                          " bytes is too large for the archive (at most " +
                          std::to_string(limits.file_size) + ")");
      else
        dir->files.push_back({name, uint64_t(st.st_size)});
    } else if (S_ISDIR(st.st_mode)) {
      if (st.st_dev == limits.archive_dev && st.st_ino == limits.archive_ino)
        result = fail(failure, limits.archive,
                      "lies inside the directory being packed and would be packed into itself");
      else
        subdirs.push_back(name);
    } else {
      result = fail(
          failure, entry_path,
          std::string(kindOf(st.st_mode)) + ": only regular files and directories can be packed");
    }
  }
  closedir(d);
  if (result != 0) return -1;

  dir->dirs.resize(subdirs.size());
  bool holds = !dir->files.empty();
  for (size_t i = 0; i < subdirs.size(); i++) {
    dir->dirs[i].name = subdirs[i];
    if (scanDir(join(path, subdirs[i]), false, limits, &dir->dirs[i], failure) != 0) return -1;
    holds = holds || dir->dirs[i].holds_files;
  }
  dir->holds_files = holds;
  return 0;
}

}  // namespace

int scanTree(const std::string& top_path, const ScanLimits& limits, TreeDir* top,
             Failure* failure) {
  struct stat st;
  if (stat(top_path.c_str(), &st) != 0) return fail(failure, top_path, "cannot open", errno);
  if (!S_ISDIR(st.st_mode)) return fail(failure, top_path, "not a directory");
  if (st.st_dev == limits.archive_dev && st.st_ino == limits.archive_ino)
    return fail(failure, limits.archive,
                "lies inside the directory being packed and would be packed into itself");
  *top = TreeDir();
  return scanDir(top_path, true, limits, top, failure);
}
