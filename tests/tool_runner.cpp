// SPDX-License-Identifier: MIT
#include "tool_runner.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "tool_runner_windows.inc"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Whether this build, and so the programs it runs, carries AddressSanitizer
// or ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RUNNER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUNNER_TSAN 1
#endif
#endif

namespace {

// PAK_TEST_WRAPPER, split at spaces: a command the programs run under
// ("valgrind -q"), or nothing.
std::vector<std::string> wrapperCommand() {
  std::vector<std::string> words;
  const char* env = getenv("PAK_TEST_WRAPPER");
  std::istringstream in(env != nullptr ? env : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0755);  // tests may take write access away
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        removeTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void describeInto(const std::string& dir, const std::string& rel, const TreeDescriber& describe,
                  std::map<std::string, std::string>* tree) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = dir + "/" + e->d_name;
    std::string name = rel + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*tree)[name + "/"] = "";
      describeInto(path, name + "/", describe, tree);
    } else {
      (*tree)[name] = describe(path, st);
    }
  }
  closedir(d);
}

std::string readFd(int fd) {
  std::string s;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

}  // namespace

Sandbox::Sandbox() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pak-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  mkdir(work().c_str(), 0755);
}

Sandbox::~Sandbox() { removeTree(root_); }

std::string Sandbox::writeArchive(const std::string& bytes, const std::string& name) {
  std::string path = root_ + "/" + name;
  writeFile(path, bytes);
  return path;
}

namespace {

ToolRun runProgramOn(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const RunLimits& limits, int input_fd);

}  // namespace

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const RunLimits& limits) {
  return runProgramOn(program, args, cwd, limits, -1);
}

ToolRun runWithInput(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& input, size_t chunk,
                     const RunLimits& limits) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);  // the program may stop reading early
    size_t at = 0;
    while (at < input.size()) {
      size_t n = std::min(chunk, input.size() - at);
      ssize_t w = write(fds[1], input.data() + at, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += size_t(w);
    }
    _exit(0);
  }
  close(fds[1]);
  ToolRun run = runProgramOn(program, args, cwd, limits, fds[0]);
  close(fds[0]);
  waitpid(writer, nullptr, 0);
  return run;
}

namespace {

ToolRun runProgramOn(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const RunLimits& limits, int input_fd) {
  FILE* err = tmpfile();
  FILE* out = tmpfile();
  if (err == nullptr || out == nullptr) throw std::runtime_error("tmpfile");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(err), 2);
    dup2(fileno(out), 1);
    int in = input_fd >= 0 ? input_fd : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    if (limits.open_files > 0) {
      for (int fd = 3; fd < 1024; fd++) close(fd);
      struct rlimit rl = {rlim_t(limits.open_files), rlim_t(limits.open_files)};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (limits.file_size > 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {rlim_t(limits.file_size), rlim_t(limits.file_size)};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (limits.address_space > 0) {
#if defined(RUNNER_ASAN) || defined(RUNNER_TSAN)
      // The sanitizers reserve terabytes of shadow memory as they start,
      // which no address-space limit admits; their allocator's own cap
      // stands in for the limit. AddressSanitizer warns of every allocation
      // it refuses, so its reports go to standard output here, away from the
      // messages; ThreadSanitizer's stay where its options send them.
#ifdef RUNNER_ASAN
      const char* name = "ASAN_OPTIONS";
      std::string options = "allocator_may_return_null=1:log_path=stdout:max_allocation_size_mb=";
#else
      const char* name = "TSAN_OPTIONS";
      std::string options = "allocator_may_return_null=1:max_allocation_size_mb=";
#endif
      options += std::to_string(limits.address_space >> 20);
      const char* old = getenv(name);
      if (old != nullptr && *old != '\0') options = std::string(old) + ":" + options;
      setenv(name, options.c_str(), 1);
#else
      struct rlimit rl = {rlim_t(limits.address_space), rlim_t(limits.address_space)};
      setrlimit(RLIMIT_AS, &rl);
#endif
    }
    // Under a wrapper the program's own name is lost: it sees its path.
    std::vector<std::string> words = wrapperCommand();
    if (!words.empty()) words.push_back(program);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    for (size_t i = words.empty() ? 0 : 1; i < args.size(); i++)
      argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    if (words.empty())
      execv(program.c_str(), argv.data());
    else
      execvp(argv[0], argv.data());
    _exit(121);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ToolRun run;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.err = readFd(fileno(err));
  run.out = readFd(fileno(out));
  fclose(err);
  fclose(out);
  return run;
}

}  // namespace

namespace {

// Copies the tree at from to to: directories, files with their modes, links.
void copyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(size_t(st.st_size) + 1);
    ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n >= 0 && symlink(std::string(target.data(), size_t(n)).c_str(), to.c_str()) != 0)
      throw std::runtime_error("cannot copy link " + from);
  } else if (S_ISDIR(st.st_mode)) {
    mkdir(to.c_str(), 0755);
    if (DIR* d = opendir(from.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        copyTree(from + "/" + e->d_name, to + "/" + e->d_name);
      }
      closedir(d);
    }
    chmod(to.c_str(), st.st_mode & 07777);
  } else if (S_ISREG(st.st_mode)) {
    writeFile(to, readFile(from));
    chmod(to.c_str(), st.st_mode & 07777);
  }
}

// The tree with each file's mode beside its contents, and link targets.
std::map<std::string, std::string> treeWithModes(const std::string& dir) {
  return describeTree(dir, [](const std::string& path, const struct stat& st) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o ", unsigned(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      return std::string(mode) + "-> " + std::string(target, n > 0 ? size_t(n) : 0);
    }
    return std::string(mode) + readFile(path);
  });
}

bool differentialWanted() {
  if (getenv("PAKEXTRACT_THREADS") != nullptr) return false;  // the test chose
  const char* env = getenv("PAK_TEST_DIFFERENTIAL");
  return env == nullptr || strcmp(env, "0") != 0;
}

}  // namespace

ToolRun runExtractor(const std::string& archive, const std::string& cwd, const RunLimits& limits) {
  if (!differentialWanted())
    return runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, cwd, limits);
  // The same archive from the same starting tree, on four threads in a copy
  // of the folder and on one in the folder itself: every byte of standard
  // error, the status and the tree must agree.
  Sandbox other;
  rmdir(other.work().c_str());
  copyTree(cwd, other.work());
  setenv("PAKEXTRACT_THREADS", "4", 1);
  ToolRun many = runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, other.work(), limits);
  setenv("PAKEXTRACT_THREADS", "1", 1);
  ToolRun one = runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, cwd, limits);
  unsetenv("PAKEXTRACT_THREADS");
  EXPECT_EQ(one.status, many.status) << "one thread against four";
  EXPECT_EQ(one.signal, many.signal) << "one thread against four";
  EXPECT_EQ(one.err, many.err) << "one thread against four";
  EXPECT_EQ(treeWithModes(cwd), treeWithModes(other.work())) << "one thread against four";
  for (const auto& entry : listTree(other.root()))
    EXPECT_EQ(entry.first.compare(0, 5, "work/"), 0) << "written outside: " << entry.first;
  return one;
}

std::map<std::string, std::string> describeTree(const std::string& dir,
                                                const TreeDescriber& describe) {
  std::map<std::string, std::string> tree;
  describeInto(dir, "", describe, &tree);
  return tree;
}

std::map<std::string, std::string> listTree(const std::string& dir) {
  return describeTree(dir, [](const std::string& path, const struct stat& st) {
    return S_ISLNK(st.st_mode) ? std::string("<link>") : readFile(path);
  });
}

void makeTree(const std::string& dir, const std::map<std::string, std::string>& tree) {
  mkdir(dir.c_str(), 0755);
  // The map puts every directory before what lies in it.
  for (const auto& [path, data] : tree) {
    if (path.back() == '/') {
      if (mkdir((dir + "/" + path).c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path;
    } else {
      writeFile(dir + "/" + path, data);
    }
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool landsAsItsBytes(const std::string&) { return true; }

#endif  // _WIN32

std::string sizeLines(unsigned extracted, unsigned compressed) {
  char buf[80];
  snprintf(buf, sizeof buf, "EXTRACTED SIZE  : 0x%08x\nCOMPRESSED SIZE : 0x%08x\n", extracted,
           compressed);
  return buf;
}
