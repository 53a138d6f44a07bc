// The output file: the data area waits in an unnamed file, and the archive is
// put together in a temporary file beside ARCHIVE that only a complete run
// renames into place. An interrupted run removes its temporary file.
#include <cerrno>
#include <cstring>
#include <vector>

#include "create.h"
#include "platform.h"

namespace {

// The folder of a path ("." when it has none).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies len bytes of from, from its start, to the end of to: in the kernel
// where it can, by reading and writing where it cannot.
int copyData(int from, int to, uint64_t len) {
  uint64_t offset = 0;
  bool in_kernel = true;
  std::vector<uint8_t> buffer;
  while (len > 0) {
    size_t chunk = len < (uint64_t(1) << 30) ? size_t(len) : size_t(1) << 30;
    long long n;
    if (in_kernel) {
      n = copyRange_pak(from, &offset, to, chunk);
      if (n < 0 && errno == ENOSYS) {
        in_kernel = false;
        continue;
      }
    } else {
      buffer.resize(1 << 20);
      n = preadFd_pak(from, buffer.data(), chunk < buffer.size() ? chunk : buffer.size(), offset);
      if (n > 0) {
        if (writeAll(to, buffer.data(), size_t(n)) != 0) return -1;
        offset += uint64_t(n);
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
    long long n = writeFd_pak(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    data += n;
    len -= size_t(n);
  }
  return 0;
}

int openDataFile(const std::string& archive, int* data_fd, Failure* failure) {
  std::string folder = folderOf(archive);
  int fd = openScratch_pak(folder.c_str());
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, removed at once.
    std::string name = folder + "/.pakcreate-data-XXXXXX";
    fd = createTempFile_pak(&name);
    if (fd >= 0) removeAt_pak(PAK_CWD, name.c_str(), false);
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
  int fd = createGuardedTemp_pak(&temp);
  if (fd < 0) return fail(failure, archive, "cannot create", errno);

  int result = 0;
  if (setNewFileMode_pak(fd) != 0 || writeAll(fd, header, PAK_HEADER_SIZE) != 0 ||
      writeAll(fd, reinterpret_cast<const uint8_t*>(index.data()), index.size()) != 0 ||
      copyData(data_fd, fd, data_size) != 0)
    result = fail(failure, archive, "cannot write", errno);
  if (closeFd_pak(fd) != 0 && result == 0) result = fail(failure, archive, "cannot write", errno);
  if (result == 0 && renameAt_pak(PAK_CWD, temp.c_str(), archive.c_str()) != 0)
    result = fail(failure, archive, "cannot replace", errno);
  releaseGuardedTemp_pak(result != 0);
  return result;
}
