// The output: the data area waits in an unnamed file, and the archive is
// put together in a temporary file beside ARCHIVE that only a complete run
// renames into place, or written straight where ARCHIVE is no regular file.
// An interrupted run removes its temporary file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "create.h"
#include "temp_file.h"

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

// Copies len bytes of from, from its start, to where to stands: in the
// kernel where it can (copy_file_range between files, sendfile to anything
// else), by reading and writing where it cannot. *copied counts what reached
// to; a failure to read from is told apart by *reading.
int copyData(int from, int to, uint64_t len, uint64_t* copied, bool* reading) {
  off_t offset = 0;
  enum { kRange, kSendfile, kBuffer } way = kRange;
  std::vector<uint8_t> buffer;
  *reading = false;
  while (len > 0) {
    size_t chunk = len < (uint64_t(1) << 30) ? size_t(len) : size_t(1) << 30;
    ssize_t n;
    if (way != kBuffer) {
      n = way == kRange ? copy_file_range(from, &offset, to, nullptr, chunk, 0)
                        : sendfile(to, from, &offset, chunk);
      // Not between these two: the next way, from the same offset.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        way = way == kRange ? kSendfile : kBuffer;
        continue;
      }
    } else {
      buffer.resize(1 << 20);
      n = pread(from, buffer.data(), chunk < buffer.size() ? chunk : buffer.size(), offset);
      if (n < 0 && errno != EINTR) *reading = true;
      if (n > 0) {
        if (writeAll(to, buffer.data(), size_t(n)) != 0) return -1;
        offset += n;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      *reading = true;
      errno = EIO;  // the data file is shorter than what was written to it
      return -1;
    }
    len -= uint64_t(n);
    *copied += uint64_t(n);
  }
  return 0;
}

// Where a symbolic link's target lies: relative to the link's folder.
std::string linkTarget(const std::string& link, const std::string& target) {
  if ((!target.empty() && target[0] == '/') || link.find('/') == std::string::npos) return target;
  std::string folder = folderOf(link);
  return (folder == "/" ? "" : folder) + "/" + target;
}

// A socket is written to once connected.
int connectSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Where the data area of a straight archive waits: TMPDIR.
void spoolInTemp(Destination* to) {
  to->data_folder = tempFolder_pak();
  to->data_shown = to->data_folder + " (TMPDIR)";
}

int openStraight(const std::string& path, const struct stat& st, Destination* to,
                 Failure* failure) {
  int fd = S_ISSOCK(st.st_mode) ? connectSocket(path)
                                : open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(failure, to->shown, "cannot write", errno);
  to->straight = true;
  to->fd = fd;
  to->own_fd = true;
  to->identity_known = true;
  to->dev = st.st_dev;
  to->ino = st.st_ino;
  spoolInTemp(to);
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

Destination::~Destination() {
  if (own_fd && fd >= 0) close(fd);
}

int openDestination(const std::string& archive, Destination* to, Failure* failure) {
  if (archive == "-") {
    to->shown = "standard output";
    to->straight = true;
    to->fd = STDOUT_FILENO;
    struct stat st;
    if (fstat(to->fd, &st) != 0) return fail(failure, to->shown, "cannot write", errno);
    to->identity_known = true;
    to->dev = st.st_dev;
    to->ino = st.st_ino;
    spoolInTemp(to);
    return 0;
  }
  to->shown = archive;
  // What the name leads to, all links followed by the system: /dev/stdout
  // and its kin lead on through links that name no path.
  struct stat end;
  if (stat(archive.c_str(), &end) == 0) {
    if (S_ISDIR(end.st_mode)) return fail(failure, archive, "is a directory");
    if (!S_ISREG(end.st_mode)) return openStraight(archive, end, to, failure);
  }
  // A regular file, or none yet: the path where it stands or will stand.
  std::string path = archive;
  for (int hops = 0;; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(failure, archive, "cannot create", errno);
      // A new file, or the missing target of a link: its folder must be there.
      std::string folder = folderOf(path);
      struct stat dir;
      if (stat(folder.c_str(), &dir) != 0)
        return fail(failure, folder, "cannot create the archive in this folder", errno);
      if (!S_ISDIR(dir.st_mode))
        return fail(failure, folder, "cannot create the archive in this folder", ENOTDIR);
      break;
    }
    if (S_ISDIR(st.st_mode)) return fail(failure, path, "is a directory");
    if (S_ISREG(st.st_mode)) break;
    if (!S_ISLNK(st.st_mode)) return openStraight(path, st, to, failure);
    if (hops == 40) return fail(failure, archive, "cannot create", ELOOP);
    std::string target(size_t(st.st_size) + 1, '\0');
    ssize_t n = readlink(path.c_str(), &target[0], target.size());
    if (n < 0) return fail(failure, path, "cannot read symbolic link", errno);
    if (size_t(n) >= target.size())  // the link changed while being read
      return fail(failure, path, "cannot read symbolic link", EAGAIN);
    target.resize(size_t(n));
    path = linkTarget(path, target);
  }
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return fail(failure, path, "not a file name");
  to->path = path;
  to->data_folder = folderOf(path);
  to->data_shown = archive;
  return 0;
}

int openDataFile(const Destination& to, int* data_fd, Failure* failure) {
  int fd = openUnnamedFile_pak(to.data_folder.c_str());
  if (fd < 0)
    return fail(failure, to.data_shown,
                to.straight ? "cannot create a temporary file" : "cannot create", errno);
  *data_fd = fd;
  return 0;
}

namespace {

// The archive written straight to to.fd. Nothing can be taken back there,
// so a failure says how far it came.
int writeStraight(const Destination& to, const uint8_t* header, const std::string& index,
                  int data_fd, uint64_t data_size, uint64_t* written, Failure* failure) {
  *written = 0;
  bool reading = false;
  int result = 0;
  if (writeAll(to.fd, header, PAK_HEADER_SIZE) != 0) {
    result = -1;
  } else {
    *written += PAK_HEADER_SIZE;
    if (writeAll(to.fd, index.data(), index.size()) != 0) {
      result = -1;
    } else {
      *written += index.size();
      result = copyData(data_fd, to.fd, data_size, written, &reading);
    }
  }
  if (result == 0) return 0;
  int error = errno;
  if (reading) return fail(failure, to.data_shown, "cannot read the temporary file", error);
  return fail(failure, to.shown,
              *written == 0 ? "cannot write"
                            : "cannot write; the " + std::to_string(*written) +
                                  " bytes written there are no complete archive",
              error);
}

}  // namespace

int writeArchive(const Destination& to, const uint8_t* header, const std::string& index,
                 int data_fd, uint64_t data_size, uint64_t* written, Failure* failure) {
  if (to.straight) return writeStraight(to, header, index, data_fd, data_size, written, failure);
  const std::string& archive = to.path;
  std::string folder = folderOf(archive);
  std::string name = archive.substr(archive.rfind('/') + 1);
  std::string temp = (folder == "/" ? "/." : folder + "/.") + name + ".pakcreate-XXXXXX";
  if (temp.size() >= sizeof temp_name)
    return fail(failure, to.shown, "cannot create", ENAMETOOLONG);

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
  if (fd < 0) return fail(failure, to.shown, "cannot create", open_error);

  // The permissions of a newly created file: 0666 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  int result = 0;
  uint64_t copied = 0;
  bool reading = false;
  if (fchmod(fd, 0666 & ~mask) != 0 || writeAll(fd, header, PAK_HEADER_SIZE) != 0 ||
      writeAll(fd, reinterpret_cast<const uint8_t*>(index.data()), index.size()) != 0 ||
      copyData(data_fd, fd, data_size, &copied, &reading) != 0)
    result = fail(failure, to.shown, "cannot write", errno);
  if (close(fd) != 0 && result == 0) result = fail(failure, to.shown, "cannot write", errno);
  if (result == 0 && rename(temp_name, archive.c_str()) != 0)
    result = fail(failure, to.shown, "cannot replace", errno);

  blockSignals(true);
  if (result != 0) unlink(temp_name);
  temp_named = 0;
  watchSignals(false);
  blockSignals(false);
  *written = PAK_HEADER_SIZE + index.size() + data_size;
  return result;
}
