// SPDX-License-Identifier: MIT
// pak_fuzz: runs the whole extractor (header, index, walk, extraction) on the
// input as an archive, on one thread and then on four, each in a fresh folder
// of its own. Each run must return a status, write nothing beside its folder
// and leave no descriptor open; both must agree on every byte of standard
// error, the status and the tree (paths, modes, bytes, link targets).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "extract.h"
#include "messages.h"

namespace {

// root holds the archive and, three levels down, the working directory, so
// that a climb out of it lands where the checks see it.
std::string home, root, archive, work, messages;  // messages: a memfd's path
int message_fd = -1;
using Result = std::tuple<int, std::string, std::map<std::string, std::string>>;
Result* current;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found.push_back(e->d_name);
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 33)) * 0xff51afd7ed558ccdULL;
  x = (x ^ (x >> 33)) * 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// The whole file or, for one larger than a buffer, its size and a sum over its
// nonzero bytes and their offsets, read around holes: an input of a few KiB
// can declare many items of tens of MiB, mostly zeros.
std::string readFile(const char* path) {
  uint8_t buf[1 << 16];
  struct stat st;
  int fd = open(path, O_RDONLY);
  if (fd < 0 || fstat(fd, &st) != 0) return "unreadable";
  if (st.st_size <= off_t(sizeof buf)) {
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    return std::string(reinterpret_cast<char*>(buf), n > 0 ? size_t(n) : 0);
  }
  uint64_t sum = 0;
  for (off_t at = 0, end; (at = lseek(fd, at, SEEK_DATA)) >= 0; at = end)
    for (end = lseek(fd, at, SEEK_HOLE); at < end;) {
      ssize_t n = pread(fd, buf, size_t(std::min<off_t>(end - at, sizeof buf)), at);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; i++)
        if (buf[i] != 0) sum += mix(uint64_t(at + i) << 8 | buf[i]);
      at += n;
    }
  close(fd);
  return std::to_string(st.st_size) + " " + std::to_string(sum);
}

int describe(const char* path, const struct stat* st, int, struct FTW*) {
  char target[PATH_MAX];
  ssize_t n = S_ISLNK(st->st_mode) ? readlink(path, target, sizeof target) : 0;
  std::get<2>(*current)[path + work.size()] = std::to_string(st->st_mode) + " " +
      (S_ISREG(st->st_mode) ? readFile(path) : std::string(target, n > 0 ? size_t(n) : 0));
  return 0;
}

Result extractOnce(const char* threads, size_t size) {
  setenv("PAKEXTRACT_THREADS", threads, 1);
  if (ftruncate(message_fd, 0) != 0 || lseek(message_fd, 0, SEEK_SET) != 0) abort();
  if (mkdir(work.c_str(), 0755) != 0 || chdir(work.c_str()) != 0) abort();
  size_t fds_before = names("/proc/self/fd").size();
  char name[] = "pakextract";
  char* argv[] = {name, &archive[0], nullptr};
  Result r{runPakextract(2, argv), "", {}};
  size_t fds_after = names("/proc/self/fd").size();
  if (chdir(home.c_str()) != 0) abort();
  if (std::get<0>(r) != 0 && std::get<0>(r) != -1) abort();
  if (fds_after != fds_before) abort();  // a descriptor left open
  // Nothing new beside the working directory, on any level up to root.
  struct stat st;
  if (names(root) != std::vector<std::string>{"a", "input.pak"} ||
      names(root + "/a") != std::vector<std::string>{"b"} ||
      names(root + "/a/b") != std::vector<std::string>{"work"} || stat(archive.c_str(), &st) != 0 ||
      size_t(st.st_size) != size)
    abort();
  std::get<1>(r) = readFile(messages.c_str());
  current = &r;
  nftw(work.c_str(), describe, 16, FTW_PHYS);
  nftw(work.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return r;
}

}  // namespace

// Allocations over 80 MiB fail, as on a small machine: declared sizes of
// gigabytes take the "Failed to allocate" paths rather than ending in
// libFuzzer's out-of-memory report. The parallel walk's plan of the index,
// held to 32 MiB, may ask for twice that as it grows. Files stop at 64 MiB
// (LLVMFuzzerInitialize): an item whose stored bytes run past the end of a
// small archive can inflate, from the zeros read there, to gigabytes.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=80";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  char cwd[PATH_MAX];
  const char* tmp = getenv("TMPDIR");
  root = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/pak-fuzz-XXXXXX";
  if (getcwd(cwd, sizeof cwd) == nullptr || mkdtemp(&root[0]) == nullptr) abort();
  home = cwd;
  archive = root + "/input.pak";
  work = root + "/a/b/work";
  mkdir((root + "/a").c_str(), 0755);
  mkdir((root + "/a/b").c_str(), 0755);
  atexit([] { nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); });
  struct rlimit limit = {rlim_t(64) << 20, rlim_t(64) << 20};
  signal(SIGXFSZ, SIG_IGN);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) abort();
  if ((message_fd = memfd_create("pak-fuzz-messages", MFD_CLOEXEC)) < 0) abort();
  messages = "/proc/self/fd/" + std::to_string(message_fd);
  setMessageFd(message_fd);
  // A crash is written up while the run is inside its folder: unless told
  // otherwise, put the report where the fuzzer was started. A file that
  // reaches the limit fails to be written, as on a full disk, rather than
  // ending the fuzzer.
  static std::vector<char*> args(*argv, *argv + *argc);
  static std::string prefix = "-artifact_prefix=" + home + "/", xfsz = "-handle_xfsz=0";
  bool has_prefix = false;
  for (char* a : args) has_prefix |= strncmp(a, "-artifact_prefix=", 17) == 0;
  if (!has_prefix) args.insert(args.begin() + 1, &prefix[0]);
  args.insert(args.begin() + 1, &xfsz[0]);
  *argc = int(args.size());
  args.push_back(nullptr);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(archive.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  if (extractOnce("1", size) != extractOnce("4", size)) __builtin_trap();  // they disagree
  return 0;
}
