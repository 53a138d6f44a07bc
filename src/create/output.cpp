// The output file: the data area waits in an unnamed file, and the archive is
// put together in a temporary file beside ARCHIVE that only a complete run
// renames into place. An interrupted run removes its temporary file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "create.h"

namespace {

// The folder of a path ("." when it has none).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file's name, kept where a signal handler can reach it.
char temp_name[4096];
volatile sig_atomic_t temp_named = 0;
const int kSignals[] = {SIGHUP, SIGINT, SIGTERM};

void removeTempAndDie(int sig) {
  if (temp_named) unlink(temp_name);
  signal(sig, SIG_DFL);
  raise(sig);
}

struct sigaction saved[sizeof kSignals / sizeof kSignals[0]];

// Removes the temporary file on the signals that end a run from outside, and
// puts back what was there before. A signal that was ignored stays ignored.
void watchSignals(bool on) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) {
    if (!on) {
      sigaction(kSignals[i], &saved[i], nullptr);
      continue;
    }
    sigaction(kSignals[i], nullptr, &saved[i]);
    if (saved[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = removeTempAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignals[i], &sa, nullptr);
  }
}

void blockSignals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Copies len bytes of from, from its start, to the end of to: in the kernel
// where it can, by reading and writing where it cannot.
int copyData(int from, int to, uint64_t len) {
  off_t offset = 0;
  bool in_kernel = true;
  std::vector<uint8_t> buffer;
  while (len > 0) {
    size_t chunk = len < (uint64_t(1) << 30) ? size_t(len) : size_t(1) << 30;
    ssize_t n;
    if (in_kernel) {
      n = copy_file_range(from, &offset, to, nullptr, chunk, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      buffer.resize(1 << 20);
      n = pread(from, buffer.data(), chunk < buffer.size() ? chunk : buffer.size(), offset);
      if (n > 0) {
        if (writeAll(to, buffer.data(), size_t(n)) != 0) return -1;
        offset += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;  // the data file is shorter than what was written to it
      return -1;
    }
    len -= uint64_t(n);
  }
  return 0;
}

}  // namespace

int writeAll(int fd, const void* bytes, size_t len) {
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    data += n;
    len -= size_t(n);
  }
  return 0;
}

int openDataFile(const std::string& archive, int* data_fd, Failure* failure) {
  std::string folder = folderOf(archive);
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, removed at once.
    std::string name = folder + "/.pakcreate-data-XXXXXX";
    fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
  }
  if (fd < 0) return fail(failure, archive, "cannot create", errno);
  *data_fd = fd;
  return 0;
}

int writeArchive(const std::string& archive, const uint8_t* header, const std::string& index,
                 int data_fd, uint64_t data_size, Failure* failure) {
  std::string folder = folderOf(archive);
  std::string name = archive.substr(archive.rfind('/') + 1);
  std::string temp = (folder == "/" ? "/." : folder + "/.") + name + ".pakcreate-XXXXXX";
  if (temp.size() >= sizeof temp_name) return fail(failure, archive, "cannot create", ENAMETOOLONG);

  // The name must be in place for the handler before the file exists.
  blockSignals(true);
  memcpy(temp_name, temp.c_str(), temp.size() + 1);
  int fd = mkostemp(temp_name, O_CLOEXEC);
  int open_error = errno;
  if (fd >= 0) {
    temp_named = 1;
    watchSignals(true);
  }
  blockSignals(false);
  if (fd < 0) return fail(failure, archive, "cannot create", open_error);

  // The permissions of a newly created file: 0666 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  int result = 0;
  if (fchmod(fd, 0666 & ~mask) != 0 || writeAll(fd, header, PAK_HEADER_SIZE) != 0 ||
      writeAll(fd, reinterpret_cast<const uint8_t*>(index.data()), index.size()) != 0 ||
      copyData(data_fd, fd, data_size) != 0)
    result = fail(failure, archive, "cannot write", errno);
  if (close(fd) != 0 && result == 0) result = fail(failure, archive, "cannot write", errno);
  if (result == 0 && rename(temp_name, archive.c_str()) != 0)
    result = fail(failure, archive, "cannot replace", errno);

  blockSignals(true);
  if (result != 0) unlink(temp_name);
  temp_named = 0;
  watchSignals(false);
  blockSignals(false);
  return result;
}
