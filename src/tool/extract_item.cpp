// File item extraction: read the item's data, report it, inflate it, write it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "extract.h"
#include "messages.h"

// pread on the archive's descriptor: one call per item where fseeko and fread
// took two or three, and no copy through the stream's buffer.
void readArchive(FILE* archive, uint64_t offset, uint8_t* data, uint32_t len) {
  int fd = fileno(archive);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, data + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

namespace {

constexpr size_t kWritePiece = size_t(256) << 10;

// Writes all of data to fd; -1 on any failure (disk full, file size limit).
int writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    // In pieces of 256 KiB: a single call for a buffer of 100 MiB was
    // measured to spend several times longer copying into the page cache
    // (which it then fills in large folios) than small pieces do.
    size_t chunk = len < kWritePiece ? len : kWritePiece;
    ssize_t n = write(fd, data, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    len -= size_t(n);
  }
  return 0;
}

int writeAndClose(int fd, const uint8_t* data, size_t len) {
  int written = writeAll(fd, data, len);
  int closed = close(fd);
  return written == 0 && closed == 0 ? 0 : -1;
}

// Creates the file at path holding data. A file that is there already is
// replaced only once its new contents are complete: they go to a temporary
// file beside it that is renamed over it, so a failed write (a full disk)
// leaves the old file as it was. A new file that cannot be written whole is
// removed. Returns 0, or -1 with the message written.
int writeOutputFile(const std::string& path, const uint8_t* data, size_t len) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    if (writeAndClose(fd, data, len) == 0) return 0;
    unlink(path.c_str());
    writeMessage("Failed to write file.\n");
    return -1;
  }
  struct stat st;
  if (errno != EEXIST || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    writeMessage("Failed to open file.\n");
    return -1;
  }

  // A short name of its own, so that a name near the length limit still has
  // room beside it.
  size_t slash = path.rfind('/');
  std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                     ".pakextract-XXXXXX";
  fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    writeMessage("Failed to open file.\n");
    return -1;
  }
  // The same permissions as a newly created file: 0666 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0 || writeAndClose(fd, data, len) != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    writeMessage("Failed to write file.\n");
    return -1;
  }
  return 0;
}

// A name that leaves the text ending in "/", ".", or "..", or that resolves to
// the working directory, names a directory and cannot be opened as a file.
bool namesDirectory(const std::string& item_name, const PathLevels& levels) {
  if (item_name.empty() || item_name.back() == '/') return true;
  size_t slash = item_name.rfind('/');
  size_t last = slash == std::string::npos ? 0 : slash + 1;
  size_t n = item_name.size() - last;
  if ((n == 1 || n == 2) && item_name.compare(last, n, "..", n) == 0) return true;
  return levels.resolved.empty();
}

}  // namespace

// The order is fixed: both buffers before the archive is touched, the report
// before the inflation, and the output file only once the data has inflated,
// so an item that fails leaves no file and never truncates an existing one.
int extractItem(const PakItem& item, const std::string& item_name, const DirPath& dir_path,
                uint32_t plen, FILE* archive, const PakHeader& header) {
  Buffer extracted_item;
  if (allocBufferOrFail(&extracted_item, item.extracted_size,
                        "Failed to allocate extracted_item.\n") != 0)
    return -1;
  Buffer compressed_item;
  if (allocBufferOrFail(&compressed_item, item.compressed_size,
                        "Failed to allocate compressed_item.\n") != 0)
    return -1;

  // The offset can pass 4 GiB. A short read leaves zeros, which the
  // inflation then judges.
  uint64_t offset = uint64_t(PAK_HEADER_SIZE) + header.compressed_size + item.position;
  readArchive(archive, offset, compressed_item.get(), item.compressed_size);

  reportItem(item, dir_path, item_name, plen);

  if (item.compressed_size != 0 && inflate_pak(compressed_item.get(), item.compressed_size,
                                               extracted_item.get(), item.extracted_size) != 0) {
    writeMessage("Failed to inflate.\n");
    return -1;
  }

  // The prefix text never begins with "/" (the walk refuses that), so only a
  // name at the top can. The text itself is built only to name a refusal.
  const std::string& head = dir_path.text.empty() ? item_name : dir_path.text;
  PathLevels out_path = dir_path.levels;
  if ((!head.empty() && head[0] == '/') ||
      resolvePath(&out_path, item_name.data(), item_name.size()) != 0)
    return refusePath(dir_path.text + item_name);
  if (namesDirectory(item_name, out_path)) {
    writeMessage("Failed to open file.\n");
    return -1;
  }
  return writeOutputFile(out_path.resolved, extracted_item.get(), item.extracted_size);
}
