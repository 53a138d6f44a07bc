// The scan: reads the tree below the top directory, sorted. Symbolic links
// are refused, or with -L followed to what they lead to.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "create.h"
#include "platform.h"

namespace {

const char* kindOf(const PakFileInfo& info) {
  if (info.kind == PAK_KIND_LINK) return "symbolic link";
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
              Failure* failure) {
  std::string bad;
  if (readDirNames_pak(dir_fd, names, &bad) != 0) {
    if (errno == EILSEQ)
      return fail(failure, join(path, bad), "name holds an unpaired surrogate (not UTF-16)");
    return fail(failure, path, "cannot read directory", errno);
  }
  std::sort(names->begin(), names->end());
  return 0;
}

struct Scan {
  const ScanLimits& limits;
  std::vector<std::string>* skipped;
  Failure* failure;
  std::vector<std::pair<uint64_t, uint64_t>> above;  // the directories being read
};

// Reads one directory and, depth first, those below it. Only the top, or
// with -L any directory, may be reached through a symbolic link; otherwise a
// directory that has become a link since it was listed is not followed.
int scanDir(Scan* scan, const std::string& path, bool top, TreeDir* dir) {
  const ScanLimits& limits = scan->limits;
  Failure* failure = scan->failure;
  bool follow = top || limits.follow_links;
  int fd = follow ? openDirPath_pak(path.c_str()) : openDirAt_pak(PAK_CWD, path.c_str());
  if (fd < 0) return fail(failure, path, "cannot read directory", errno);
  struct DirCloser {
    int fd;
    ~DirCloser() {
      if (fd >= 0) closeFd_pak(fd);
    }
  } closer{fd};
  PakFileInfo self;
  if (statFd_pak(fd, &self) != 0) return fail(failure, path, "cannot read directory", errno);
  for (const auto& [dev, ino] : scan->above) {
    if (dev == self.device && ino == self.node) {
      return fail(failure, path, "symbolic link loop: leads back to a directory that holds it");
    }
  }
  // The archive is reported as left out where it will stand, whether an
  // older file stands there yet or not.
  bool holds_archive = isArchive(limits, self, limits.archive_name);
  if (holds_archive) scan->skipped->push_back(join(path, limits.archive_name));
  std::vector<std::string> names;
  std::vector<std::string> subdirs;
  int result = readNames(path, fd, &names, failure);
  for (size_t i = 0; result == 0 && i < names.size(); i++) {
    const std::string& name = names[i];
    std::string entry_path = join(path, name);
    if (holds_archive && name == limits.archive_name) continue;
    PakFileInfo st;
    if (statAt_pak(fd, name.c_str(), false, &st) != 0) {
      result = fail(failure, entry_path, "cannot read", errno);
      continue;
    }
    if (st.kind == PAK_KIND_LINK && limits.follow_links) {
      if (leadsToArchive(limits, entry_path)) {
        scan->skipped->push_back(entry_path);
        continue;
      }
      if (statAt_pak(fd, name.c_str(), true, &st) != 0) {
        result = fail(failure, entry_path, "cannot follow symbolic link", errno);
        continue;
      }
    }
    if (st.kind == PAK_KIND_FILE) {
      if (st.size > limits.file_size)
        result = fail(failure, entry_path,
                      "file of " + std::to_string(st.size) +
                          " bytes is too large for the archive (at most " +
                          std::to_string(limits.file_size) + ")");
      else
        dir->files.push_back({name, st.size});
    } else if (st.kind == PAK_KIND_DIRECTORY) {
      subdirs.push_back(name);
    } else {
      result = fail(failure, entry_path,
                    std::string(kindOf(st)) + ": only regular files and directories can be packed");
    }
  }
  closeFd_pak(closer.fd);
  closer.fd = -1;
  if (result != 0) return -1;

  scan->above.emplace_back(self.device, self.node);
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
  PakFileInfo st;
  if (statAt_pak(PAK_CWD, top_path.c_str(), true, &st) != 0)
    return fail(failure, top_path, "cannot open", errno);
  if (st.kind != PAK_KIND_DIRECTORY) return fail(failure, top_path, "not a directory");
  *top = TreeDir();
  Scan scan{limits, skipped, failure, {}};
  return scanDir(&scan, top_path, true, top);
}
