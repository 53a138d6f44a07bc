// pak_fuzz: runs the whole extractor (header, index, walk, extraction) on the
// input as an archive, in a folder of its own, and checks that the run
// returned a status, wrote nothing beside its folder and left no descriptor
// open. Messages are discarded.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "extract.h"
#include "messages.h"

namespace {

// root holds the archive and, three levels down, the working directory, so
// that a climb out of it lands where the checks see it.
std::string home, root, archive, work;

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

size_t openFds() { return names("/proc/self/fd").size(); }

}  // namespace

// Allocations over 32 MiB fail, as on a small machine: declared sizes of
// gigabytes take the "Failed to allocate" paths rather than ending in
// libFuzzer's out-of-memory report, and no file written is larger. (A file
// size limit would also stop libFuzzer's own log and corpus.)
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=32";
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
  setMessageFd(-1);
  // A crash is written up while the run is inside its folder: unless told
  // otherwise, put the report where the fuzzer was started.
  static std::vector<char*> args(*argv, *argv + *argc);
  static std::string prefix = "-artifact_prefix=" + home + "/";
  for (char* a : args)
    if (strncmp(a, "-artifact_prefix=", 17) == 0) return 0;
  args.insert(args.begin() + 1, &prefix[0]);
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fopen(archive.c_str(), "wb");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  if (mkdir(work.c_str(), 0755) != 0 || chdir(work.c_str()) != 0) abort();
  size_t fds_before = openFds();
  char name[] = "pakextract";
  char* argv[] = {name, &archive[0], nullptr};
  int status = runExtract(2, argv);
  size_t fds_after = openFds();
  if (chdir(home.c_str()) != 0) abort();

  if (status != 0 && status != -1) abort();
  if (fds_after != fds_before) abort();  // a descriptor left open
  // Nothing new beside the working directory, on any level up to root.
  struct stat st;
  if (names(root) != std::vector<std::string>{"a", "input.pak"} ||
      names(root + "/a") != std::vector<std::string>{"b"} ||
      names(root + "/a/b") != std::vector<std::string>{"work"} || stat(archive.c_str(), &st) != 0 ||
      size_t(st.st_size) != size)
    abort();
  nftw(work.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
