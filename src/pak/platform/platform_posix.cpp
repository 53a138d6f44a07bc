// SPDX-License-Identifier: MIT
// The platform layer on POSIX systems: thin wrappers over the *at calls.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"

namespace {

int atDir(int dir) { return dir == PAK_CWD ? AT_FDCWD : dir; }

void fillInfo(const struct stat& st, PakFileInfo* info) {
  info->kind = S_ISREG(st.st_mode)   ? PAK_KIND_FILE
               : S_ISDIR(st.st_mode) ? PAK_KIND_DIRECTORY
               : S_ISLNK(st.st_mode) ? PAK_KIND_LINK
                                     : PAK_KIND_OTHER;
  info->size = uint64_t(st.st_size);
  info->device = uint64_t(st.st_dev);
  info->node = uint64_t(st.st_ino);
  info->mode = uint32_t(st.st_mode);
#ifdef __APPLE__
  info->mtime_sec = int64_t(st.st_mtimespec.tv_sec);
  info->mtime_nsec = uint32_t(st.st_mtimespec.tv_nsec);
#else
  info->mtime_sec = int64_t(st.st_mtim.tv_sec);
  info->mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
#endif
}

}  // namespace

int openDirAt_pak(int dir, const char* name) {
  int fd;
  do {
    fd = openat(atDir(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openDirPath_pak(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int dupDir_pak(int dir) {
  if (dir == PAK_CWD) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fcntl(dir, F_DUPFD_CLOEXEC, 0);
}

int readLinkAt_pak(int dir, const char* name, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlinkat(atDir(dir), name, &buf[0], buf.size());
    if (n < 0) return -1;
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      *target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int statAt_pak(int dir, const char* name, bool follow, PakFileInfo* info) {
  struct stat st;
  if (fstatat(atDir(dir), name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
  fillInfo(st, info);
  return 0;
}

int statFd_pak(int fd, PakFileInfo* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  fillInfo(st, info);
  return 0;
}

int makeDirAt_pak(int dir, const char* name, unsigned mode) {
  return mkdirat(atDir(dir), name, mode_t(mode));
}

int removeAt_pak(int dir, const char* name, bool directory) {
  return unlinkat(atDir(dir), name, directory ? AT_REMOVEDIR : 0);
}

int renameAt_pak(int dir, const char* from, const char* to) {
  return renameat(atDir(dir), from, atDir(dir), to);
}

int linkAt_pak(int dir, const char* from, const char* to) {
  return linkat(atDir(dir), from, atDir(dir), to, 0);
}

#ifdef __linux__
// The entries are read straight from dir, without a copy of it for a
// directory stream: taking and setting up another descriptor (and closing
// it) locks the process's table of descriptors, which threads that list
// many small directories at once then wait on. The reading starts where dir
// stands, as a copy of it would.
int readDirNames_pak(int dir, std::vector<std::string>* names, std::string* bad) {
  (void)bad;
  const int fd = dir == PAK_CWD ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : dir;
  if (fd < 0) return -1;
  alignas(8) char buffer[16384];
  int result = 0;
  for (;;) {
    const ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = n < 0 ? -1 : 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += e->d_reclen;
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      names->push_back(e->d_name);
    }
  }
  if (fd != dir) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return result;
}
#else
int readDirNames_pak(int dir, std::vector<std::string>* names, std::string* bad) {
  (void)bad;
  int fd = dupDir_pak(dir);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      int saved = errno;
      closedir(d);
      errno = saved;
      return saved != 0 ? -1 : 0;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
}
#endif

int createFileAt_pak(int dir, const char* name, unsigned mode) {
  return openat(atDir(dir), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
}

int openReadPath_pak(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int openReadAt_pak(int dir, const char* name, bool follow) {
  return openat(atDir(dir), name,
                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
}

bool unnamedFilesWork_pak() {
  static const bool works = access("/proc/self/fd", X_OK) == 0;
  return works;
}

int openUnnamedAt_pak(int dir, const char* sub) {
  return openat(atDir(dir), sub, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// AT_EMPTY_PATH needs a capability that most users lack; without it the link
// goes through /proc.
int linkUnnamedAt_pak(int fd, int dir, const char* name) {
  static std::atomic<bool> empty_path_works{true};
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (empty_path_works.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", atDir(dir), name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
    if (errno == ENOENT) {
      // ENOENT also means a missing directory; tell it apart by trying /proc.
      int r = linkat(AT_FDCWD, proc, atDir(dir), name, AT_SYMLINK_FOLLOW);
      if (r == 0) empty_path_works.store(false, std::memory_order_relaxed);
      return r;
    }
    empty_path_works.store(false, std::memory_order_relaxed);
  }
  return linkat(AT_FDCWD, proc, atDir(dir), name, AT_SYMLINK_FOLLOW);
}

std::string tempFolder_pak() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int openScratch_pak(const char* dir_path) {
  std::string dir = dir_path != nullptr && *dir_path != '\0' ? dir_path : tempFolder_pak();
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // No unnamed files on this file system: a named one, removed at once.
  std::string name = dir + "/.pak-temp-XXXXXX";
  fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

namespace {

// A socket is written to once connected.
int connectSocket(const char* path) {
  sockaddr_un addr{};
  size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, len + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int openWritePath_pak(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return connectSocket(path);
  return open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
}

int createTempFile_pak(std::string* path) { return mkostemp(&(*path)[0], O_CLOEXEC); }

namespace {

// The guarded file's name, kept where a signal handler can reach it.
char guarded_name[4096];
volatile sig_atomic_t guarded = 0;
// Set once onInterrupt_pak's thread takes the signals.
std::atomic<bool> interrupts_taken{false};
// guarded, as that thread reads it: set once the name is in place.
std::atomic<bool> guarded_for_thread{false};
// Held while the guarded file is made or let go, and by the signal thread
// before it looks: a signal that comes between the file's making and its
// name's marking waits, and then removes it.
pthread_mutex_t guarded_lock = PTHREAD_MUTEX_INITIALIZER;
const int kSignals[] = {SIGHUP, SIGINT, SIGTERM};
struct sigaction saved_actions[sizeof kSignals / sizeof kSignals[0]];

void removeGuardedAndDie(int sig) {
  if (guarded) unlink(guarded_name);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Removes the guarded file on the signals that end a run from outside, and
// puts back what was there before. A signal that was ignored stays ignored.
void watchSignals(bool on) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) {
    if (!on) {
      sigaction(kSignals[i], &saved_actions[i], nullptr);
      continue;
    }
    sigaction(kSignals[i], nullptr, &saved_actions[i]);
    if (saved_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = removeGuardedAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignals[i], &sa, nullptr);
  }
}

// Blocks the signals the handlers take on this thread while the guarded
// name changes; *before receives the mask to put back after, so that a
// thread on which the signal thread has them blocked keeps them blocked.
void blockSignals(sigset_t* before) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, before);
}

void restoreSignals(const sigset_t& before) { pthread_sigmask(SIG_SETMASK, &before, nullptr); }

}  // namespace

int createGuardedTemp_pak(std::string* path) {
  if (path->size() >= sizeof guarded_name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The name must be in place for the handler before the file exists.
  sigset_t before;
  blockSignals(&before);
  pthread_mutex_lock(&guarded_lock);
  memcpy(guarded_name, path->c_str(), path->size() + 1);
  int fd = mkostemp(guarded_name, O_CLOEXEC);
  int open_error = errno;
  if (fd >= 0) {
    guarded = 1;
    guarded_for_thread.store(true, std::memory_order_release);
    // Where the interrupts are taken by their own thread, that thread
    // removes the file; handlers here would never run.
    if (!interrupts_taken.load()) watchSignals(true);
    *path = guarded_name;
  }
  pthread_mutex_unlock(&guarded_lock);
  restoreSignals(before);
  errno = open_error;
  return fd;
}

void releaseGuardedTemp_pak(bool remove) {
  sigset_t before;
  blockSignals(&before);
  pthread_mutex_lock(&guarded_lock);
  if (remove && guarded) unlink(guarded_name);
  if (guarded && !interrupts_taken.load()) watchSignals(false);
  guarded = 0;
  guarded_for_thread.store(false, std::memory_order_release);
  pthread_mutex_unlock(&guarded_lock);
  restoreSignals(before);
}

int setNewFileMode_pak(int fd) {
  mode_t mask = umask(0);
  umask(mask);
  return fchmod(fd, 0666 & ~mask);
}

uint32_t fileCreationMask_pak() {
  mode_t mask = umask(0);
  umask(mask);
  return uint32_t(mask);
}

int setModeFd_pak(int fd, uint32_t mode) { return fchmod(fd, mode_t(mode & 07777)); }

int setTimesFd_pak(int fd, int64_t sec, uint32_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(sec);
  times[1].tv_nsec = long(nsec);
  return futimens(fd, times);
}

// copy_file_range between files; sendfile where to is no file (a pipe, a
// socket, a device) or the two are on file systems it cannot join.
long long copyRange_pak(int from, uint64_t* offset, int to, size_t len) {
  off_t at = off_t(*offset);
  ssize_t n = copy_file_range(from, &at, to, nullptr, len, 0);
  if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ||
                errno == EBADF)) {
    at = off_t(*offset);
    n = sendfile(to, from, &at, len);
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
      errno = ENOSYS;
  }
  if (n > 0) *offset = uint64_t(at);
  return n;
}

void reserveSpace_pak(int fd, uint64_t len) {
#ifdef __linux__
  if (len > 0) (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(len));
#else
  (void)fd;
  (void)len;
#endif
}

int closeFd_pak(int fd) { return close(fd); }

long long readFd_pak(int fd, void* data, size_t len) { return read(fd, data, len); }

long long writeFd_pak(int fd, const void* data, size_t len) { return write(fd, data, len); }

long long preadFd_pak(int fd, void* data, size_t len, uint64_t offset) {
  return pread(fd, data, len, off_t(offset));
}

long long pwriteFd_pak(int fd, const void* data, size_t len, uint64_t offset) {
  return pwrite(fd, data, len, off_t(offset));
}

size_t readFully_pak(int fd, uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t preadFully_pak(int fd, uint64_t offset, uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, data + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t writeFully_pak(int fd, const void* data, size_t len) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return done;
}

size_t pwriteFully_pak(int fd, const void* data, size_t len, uint64_t offset) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, bytes + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return done;
}

int resizeFd_pak(int fd, uint64_t size) { return ftruncate(fd, off_t(size)); }

bool seekableFd_pak(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

int dupStdin_pak() { return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0); }

bool terminalFd_pak(int fd) { return isatty(fd) != 0; }

struct PakWaker {
  int fd = -1;  // an eventfd
};

PakWaker* openWaker_pak() {
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  PakWaker* w = new (std::nothrow) PakWaker;
  if (w == nullptr) {
    close(fd);
    return nullptr;
  }
  w->fd = fd;
  return w;
}

void closeWaker_pak(PakWaker* waker) {
  if (waker == nullptr) return;
  close(waker->fd);
  delete waker;
}

void wake_pak(PakWaker* waker) {
  uint64_t one = 1;
  (void)!write(waker->fd, &one, sizeof one);
}

long long readOrWake_pak(int fd, PakWaker* waker, void* data, size_t len) {
  for (;;) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {waker->fd, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return -1;
    ssize_t n = read(fd, data, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

void growPipe_pak(int fd, size_t bytes) {
#ifdef F_SETPIPE_SZ
  // Up to the most an unprivileged process may set; where that is refused
  // (the user's pipes already take their share), half as much, down to
  // what the pipe has.
  size_t most = size_t(1) << 20;
  if (FILE* f = fopen("/proc/sys/fs/pipe-max-size", "re")) {
    unsigned long long v = 0;
    if (fscanf(f, "%llu", &v) == 1 && v >= 4096)
      most = size_t(std::min<unsigned long long>(v, INT_MAX));
    fclose(f);
  }
  const int now = fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return;  // not a pipe
  for (size_t want = std::min(bytes, most); want > size_t(now); want /= 2)
    if (fcntl(fd, F_SETPIPE_SZ, int(want)) >= 0) return;
#else
  (void)fd;
  (void)bytes;
#endif
}

void startProgram_pak(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  // A write past the file size limit fails (EFBIG) and is told as a failure
  // of that write, with the cleanup any failure has, instead of ending the
  // process where it stands.
  signal(SIGXFSZ, SIG_IGN);
}

int cpuCount_pak() {
  int n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online < 1 ? 1 : online > (1 << 20) ? (1 << 20) : int(online);
  }
  return n;
}

uint64_t addressSpaceLimit_pak() {
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    return as.rlim_cur == 0 ? 1 : uint64_t(as.rlim_cur);
  }
  return 0;
}

void fewArenas_pak() {
  // Without this each thread would reserve an arena of 64 MiB of address
  // space of its own.
  mallopt(M_ARENA_MAX, 2);
}

void largeBlocksFromSystem_pak() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

unsigned long processId_pak() { return (unsigned long)getpid(); }

namespace {

// The signals whose default ends the process and that a process gets from
// its surroundings: a user, a terminal, a closed pipe, a limit or a timer.
const int kInterrupts[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE,   SIGXCPU,
                           SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};

sigset_t caught;
void (*interrupt_handler)() = nullptr;
pthread_t signal_thread;

// The signals are taken by a thread of their own (sigwait), where the
// handler may take locks and allocate as any code does; the process then
// dies of the signal, as if it had had no handler.
void* waitForSignal(void*) {
  int sig = 0;
  while (sigwait(&caught, &sig) != 0) {
  }
  // A file guarded for a library caller (createGuardedTemp_pak) goes too.
  pthread_mutex_lock(&guarded_lock);
  if (guarded_for_thread.load(std::memory_order_acquire)) unlink(guarded_name);
  pthread_mutex_unlock(&guarded_lock);
  if (interrupt_handler != nullptr) interrupt_handler();
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  return nullptr;
}

// SIGPIPE comes from a write to a pipe or socket whose reader is gone, on
// the thread that wrote, so it cannot wait blocked for the signal thread:
// the writing thread hands it on and waits there for the process to end,
// as it would have ended at the write (no write to a pipe is made while a
// lock of the library's is held). A SIGPIPE sent from outside lands on any
// thread, perhaps one holding the lock the cleanup takes: it is handed on
// and the thread goes on.
void handOnPipe(int, siginfo_t* info, void*) {
  pthread_kill(signal_thread, SIGPIPE);
  const bool from_a_write = info != nullptr && info->si_code == SI_USER && info->si_pid == getpid();
  if (!from_a_write) return;
  for (;;) pause();
}

}  // namespace

void onInterrupt_pak(void (*handler)()) {
  signal(SIGXFSZ, SIG_IGN);  // as startProgram_pak
  interrupt_handler = handler;
  sigemptyset(&caught);
  for (int sig : kInterrupts) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&caught, sig);
  }
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &caught, &before) != 0) return;
  // The thread, never joined, lives until the process ends.
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, size_t(256) << 10) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_create(&signal_thread, &attr, waitForSignal, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);  // no thread: the default actions
    return;
  }
  interrupts_taken.store(true);
  if (sigismember(&caught, SIGPIPE)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handOnPipe;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Every other thread starts from this mask.
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  }
}
