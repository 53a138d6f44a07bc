// SPDX-License-Identifier: MIT
// Output files written unnamed and named once complete.
//
// O_TMPFILE gives a file in the right directory (so on the right file system)
// that has no name until linkat gives it one through /proc/self/fd. A link
// cannot replace a name, so a file that exists already is replaced by linking
// the new one under a temporary name beside it and renaming that over it.
// Where O_TMPFILE or /proc is missing, the file is written under the
// temporary name from the start.
#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "beneath.h"
#include "platform.h"

namespace {

// Temporary names in use, for removeTempFiles_pak, however many there are.
// A name is listed before it is made, under the same lock, so that the
// cleanup, which takes the lock and never gives it back, sees every name that
// can exist. Each is kept as the folder's descriptor and the path below it,
// so that it can be found however deep it lies.
struct TempName {
  int root_fd;
  std::string dir_path;
  std::string name;
};
std::mutex temp_lock;
std::unordered_map<uint64_t, TempName>* temp_names = nullptr;  // made when first needed
uint64_t temp_serial = 0;

int rootOf(const PakOutputFile* out) { return out->root_fd >= 0 ? out->root_fd : out->dir_fd; }

// Lists temp, a name relative to out->dir_fd. Under temp_lock.
uint64_t listTemp(const PakOutputFile* out, const std::string& temp) {
  if (temp_names == nullptr) temp_names = new std::unordered_map<uint64_t, TempName>;
  TempName t;
  t.root_fd = rootOf(out);
  if (out->root_fd >= 0) t.dir_path = out->dir_path;
  std::string parent;
  splitPath_pak(temp, &parent, &t.name);
  if (!parent.empty()) t.dir_path += t.dir_path.empty() ? parent : "/" + parent;
  uint64_t id = ++temp_serial;
  (*temp_names)[id] = std::move(t);
  return id;
}

void unlistTemp(uint64_t id) {
  std::lock_guard<std::mutex> guard(temp_lock);
  if (temp_names != nullptr) temp_names->erase(id);
}

bool unnamedFilesWork() { return unnamedFilesWork_pak(); }

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// A short name of its own, so that a name near the length limit still has
// room beside it.
std::string tempNameBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = (unsigned long long)(time(nullptr)) * 2654435761u ^
                            (unsigned long long)(processId_pak()) << 20 ^
                            counter.fetch_add(1) * 40503u;
  std::string name = ".pakextract-";
  for (int i = 0; i < 6; i++) {
    name += kChars[seed % 36];
    seed /= 36;
    seed ^= (seed << 13) + 0x9E3779B97F4A7C15ull;
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

int linkUnnamed(int fd, int dir_fd, const char* path) {
  return linkUnnamedAt_pak(fd, dir_fd, path);
}

// Creates a new temporary name beside out's file: with a file of its own
// (fd < 0) or as a link to the unnamed file fd, and lists it. Returns the
// name, or "" with errno.
std::string makeTempBeside(PakOutputFile* out, int fd, int* new_fd) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string temp = tempNameBeside(out->path);
    std::lock_guard<std::mutex> guard(temp_lock);
    uint64_t id = listTemp(out, temp);
    if (fd < 0) {
      int t = createFileAt_pak(out->dir_fd, temp.c_str(), 0666);
      if (t >= 0) {
        *new_fd = t;
        out->temp_id = id;
        return temp;
      }
    } else if (linkUnnamed(fd, out->dir_fd, temp.c_str()) == 0) {
      out->temp_id = id;
      return temp;
    }
    int saved = errno;
    temp_names->erase(id);
    if (saved != EEXIST) {
      errno = saved;
      return std::string();
    }
  }
  return std::string();
}

int closeFd(PakOutputFile* out) {
  int fd = out->fd;
  out->fd = -1;
  return fd >= 0 ? closeFd_pak(fd) : 0;
}

void dropTemp(PakOutputFile* out) {
  if (out->temp_path.empty()) return;
  if (removeAt_pak(out->dir_fd, out->temp_path.c_str(), false) != 0 && errno != ENOENT &&
      out->root_fd >= 0) {
    // The directory's descriptor is gone (a file that waited): found again
    // from the folder.
    int dir = openBeneath_pak(out->root_fd, out->dir_path);
    if (dir >= 0) {
      removeAt_pak(dir, out->temp_path.c_str(), false);
      closeFd_pak(dir);
    }
  }
  unlistTemp(out->temp_id);
  out->temp_path.clear();
}

// What is at path, followed through links: a directory cannot be replaced by
// a file.
bool replaceable(int dir_fd, const std::string& path) {
  PakFileInfo st;
  if (statAt_pak(dir_fd, path.c_str(), true, &st) == 0) return st.kind != PAK_KIND_DIRECTORY;
  // A dangling link: the rename replaces the link, not what it names.
  return errno == ENOENT && statAt_pak(dir_fd, path.c_str(), false, &st) == 0 &&
         st.kind == PAK_KIND_LINK;
}

int renameTempOver(PakOutputFile* out) {
  if (renameAt_pak(out->dir_fd, out->temp_path.c_str(), out->path.c_str()) != 0) {
    dropTemp(out);
    return PAK_OUTPUT_WRITE_FAILED;
  }
  // A rename between two names of one file leaves both.
  removeAt_pak(out->dir_fd, out->temp_path.c_str(), false);
  unlistTemp(out->temp_id);
  out->temp_path.clear();
  return PAK_OUTPUT_OK;
}

}  // namespace

int openOutputFile_pak(PakOutputFile* out, int dir_fd, const std::string& path) {
  discardOutputFile_pak(out);
  out->dir_fd = dir_fd;
  out->path = path;
  out->size = 0;
  if (unnamedFilesWork()) {
    out->fd = openUnnamedAt_pak(dir_fd, parentOf(path).c_str());
    if (out->fd >= 0) return PAK_OUTPUT_OK;
    // Only a file system without unnamed files is worth a second try.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return PAK_OUTPUT_OPEN_FAILED;
  }
  int fd = -1;
  std::string temp = makeTempBeside(out, -1, &fd);
  if (temp.empty()) return PAK_OUTPUT_OPEN_FAILED;
  out->fd = fd;
  out->temp_path = temp;
  return PAK_OUTPUT_OK;
}

int writeOutputFile_pak(PakOutputFile* out, const uint8_t* data, size_t len) {
  size_t n = writeFully_pak(out->fd, data, len);
  out->size += n;
  return n == len ? PAK_OUTPUT_OK : PAK_OUTPUT_WRITE_FAILED;
}

int extendOutputFile_pak(PakOutputFile* out, uint64_t size) {
  if (size <= out->size) return PAK_OUTPUT_OK;
  if (resizeFd_pak(out->fd, size) != 0) return PAK_OUTPUT_WRITE_FAILED;
  out->size = size;
  return PAK_OUTPUT_OK;
}

int commitOutputFile_pak(PakOutputFile* out, bool replace) {
  int named = nameNewOutputFile_pak(out);
  if (named != PAK_OUTPUT_TAKEN) return named;
  // Something is there already.
  if (!replace) {
    discardOutputFile_pak(out);
    return PAK_OUTPUT_KEPT;
  }
  if (!replaceable(out->dir_fd, out->path)) {
    discardOutputFile_pak(out);
    errno = EISDIR;  // a directory stands there
    return PAK_OUTPUT_OPEN_FAILED;
  }
  if (parkOutputFile_pak(out) != PAK_OUTPUT_OK) return PAK_OUTPUT_WRITE_FAILED;
  return renameTempOver(out);
}

int nameNewOutputFile_pak(PakOutputFile* out) {
  if (out->fd < 0 && out->temp_path.empty()) return PAK_OUTPUT_OPEN_FAILED;
  if (out->temp_path.empty()) {
    if (linkUnnamed(out->fd, out->dir_fd, out->path.c_str()) == 0) {
      if (closeFd(out) != 0) {
        removeAt_pak(out->dir_fd, out->path.c_str(), false);
        return PAK_OUTPUT_WRITE_FAILED;
      }
      return PAK_OUTPUT_OK;
    }
    if (errno == EEXIST) return PAK_OUTPUT_TAKEN;
    closeFd(out);
    return PAK_OUTPUT_OPEN_FAILED;
  }
  // Named from the start: a second link, then the temporary name goes. A
  // file system without links gets a rename where nothing is there.
  if (linkAt_pak(out->dir_fd, out->temp_path.c_str(), out->path.c_str()) != 0) {
    if (errno == EEXIST) return PAK_OUTPUT_TAKEN;
    PakFileInfo st;
    if (statAt_pak(out->dir_fd, out->path.c_str(), false, &st) == 0) return PAK_OUTPUT_TAKEN;
    if (closeFd(out) != 0) {
      dropTemp(out);
      return PAK_OUTPUT_WRITE_FAILED;
    }
    return renameTempOver(out);
  }
  if (closeFd(out) != 0) {
    removeAt_pak(out->dir_fd, out->path.c_str(), false);
    dropTemp(out);
    return PAK_OUTPUT_WRITE_FAILED;
  }
  dropTemp(out);
  return PAK_OUTPUT_OK;
}

int parkOutputFile_pak(PakOutputFile* out) {
  if (!out->temp_path.empty()) {
    if (closeFd(out) == 0) return PAK_OUTPUT_OK;
    dropTemp(out);
    return PAK_OUTPUT_WRITE_FAILED;
  }
  int unused = -1;
  std::string temp = makeTempBeside(out, out->fd, &unused);
  if (temp.empty()) {
    closeFd(out);
    return PAK_OUTPUT_WRITE_FAILED;
  }
  out->temp_path = temp;
  if (closeFd(out) != 0) {
    dropTemp(out);
    return PAK_OUTPUT_WRITE_FAILED;
  }
  return PAK_OUTPUT_OK;
}

void discardOutputFile_pak(PakOutputFile* out) {
  closeFd(out);
  dropTemp(out);
  out->size = 0;
}

void removeTempFiles_pak() {
  temp_lock.lock();  // never given back: no name is made from here on
  if (temp_names == nullptr) return;
  for (const auto& entry : *temp_names) {
    const TempName& t = entry.second;
    int dir = t.dir_path.empty() ? t.root_fd : openBeneath_pak(t.root_fd, t.dir_path);
    if (dir < 0) continue;
    removeAt_pak(dir, t.name.c_str(), false);
    if (dir != t.root_fd) closeFd_pak(dir);
  }
}

size_t tempFileCount_pak() {
  std::lock_guard<std::mutex> guard(temp_lock);
  return temp_names == nullptr ? 0 : temp_names->size();
}
