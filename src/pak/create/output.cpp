// SPDX-License-Identifier: MIT
// The output: the data area waits in an unnamed file, and the archive is
// put together in a temporary file beside ARCHIVE that only a complete run
// renames into place, or written straight where ARCHIVE is no regular file.
// An interrupted run removes its temporary file. With the metadata block the
// data area begins with room for it, filled once the files' CRC-32s and the
// index are known.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "metadata.h"
#include "packer.h"
#include "platform.h"
#include "threads.h"

namespace {

// The folder of a path ("." when it has none).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies len bytes of from, from offset on, to where to stands: inside the
// system where it can, by reading and writing where it cannot. *copied
// counts what reached to; a failure to read from is told apart by *reading.
int copyData(int from, uint64_t offset, int to, uint64_t len, uint64_t* copied, bool* reading) {
  bool in_kernel = true;
  std::vector<uint8_t> buffer;
  *reading = false;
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
      if (n < 0 && errno != EINTR) *reading = true;
      if (n > 0) {
        if (writeAll(to, buffer.data(), size_t(n)) != 0) return -1;
        offset += uint64_t(n);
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

// The data area's segments in order, the data file's read from data_fd.
int copySegments(int data_fd, const std::vector<DataSegment>& segments, int to, uint64_t* copied,
                 bool* reading) {
  for (const DataSegment& segment : segments)
    if (copyData(segment.fd < 0 ? data_fd : segment.fd, segment.offset, to, segment.len, copied,
                 reading) != 0)
      return -1;
  return 0;
}

// The data area copied on threads, for a large one written to a file at
// known offsets: each thread takes the next stretch of kCopyStretch bytes,
// reads it into its own buffer and writes it at its place, at. The writes to
// one file take turns in the kernel, but the reads out of the page cache go
// on beside them: for the 183 MB of the update benchmark's archive on 8
// threads, in about 0.85 of the time of one copy inside the system, which
// copies in small steps. Of several failures the first in the file is told.
constexpr uint64_t kCopyStretch = uint64_t(1) << 20;
constexpr size_t kCopyThreads = 8;
constexpr uint64_t kThreadedCopyMin = uint64_t(16) << 20;

struct CopyStretch {
  int fd;
  uint64_t from;
  uint64_t at;
  size_t len;
};

int copySegmentsAt(int data_fd, const std::vector<DataSegment>& segments, int to, uint64_t at,
                   int threads, uint64_t* copied, bool* reading) {
  uint64_t total = 0;
  for (const DataSegment& segment : segments) total += segment.len;
  const size_t wanted = std::min(size_t(std::max(threads, 1)), kCopyThreads);
  if (wanted < 2 || total < kThreadedCopyMin)
    return copySegments(data_fd, segments, to, copied, reading);
  std::vector<CopyStretch> stretches;
  for (const DataSegment& segment : segments) {
    const int fd = segment.fd < 0 ? data_fd : segment.fd;
    for (uint64_t done = 0; done < segment.len; done += kCopyStretch)
      stretches.push_back({fd, segment.offset + done, at + done,
                           size_t(std::min(kCopyStretch, segment.len - done))});
    at += segment.len;
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> moved{0};
  std::atomic<bool> stop{false};  // a stretch failed: the others are left
  std::mutex lock;
  size_t failed_at = SIZE_MAX;  // the first stretch that failed, under lock
  int failed_errno = 0;
  bool failed_reading = false;
  auto fail = [&](size_t k, int error, bool in_reading) {
    stop = true;
    std::lock_guard<std::mutex> hold(lock);
    if (k >= failed_at) return;
    failed_at = k;
    failed_errno = error;
    failed_reading = in_reading;
  };
  auto body = [&](size_t) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyStretch]);
    for (size_t k; !stop && (k = next.fetch_add(1)) < stretches.size();) {
      if (!buffer) {
        fail(k, ENOMEM, false);
        return;
      }
      const CopyStretch& c = stretches[k];
      errno = 0;
      if (preadFully_pak(c.fd, c.from, buffer.get(), c.len) != c.len) {
        // A file shorter than what was written to it ends the read early.
        fail(k, errno != 0 ? errno : EIO, true);
        return;
      }
      if (pwriteFully_pak(to, buffer.get(), c.len, c.at) != c.len) {
        fail(k, errno, false);
        return;
      }
      moved += c.len;
    }
  };
  PakThreads copiers;
  if (copiers.start(wanted, 0, body) == 0) body(0);
  copiers.join();
  *copied += moved;
  if (failed_at == SIZE_MAX) return 0;
  *reading = failed_reading;
  errno = failed_errno;
  return -1;
}

// Where a symbolic link's target lies: relative to the link's folder.
std::string linkTarget(const std::string& link, const std::string& target) {
  if ((!target.empty() && target[0] == '/') || link.find('/') == std::string::npos) return target;
  std::string folder = folderOf(link);
  return (folder == "/" ? "" : folder) + "/" + target;
}

// Where the data area of a straight archive waits: TMPDIR.
void spoolInTemp(Destination* to) {
  to->data_folder = tempFolder_pak();
  to->data_shown = to->data_folder + " (TMPDIR)";
}

// The identity of the file a straight archive goes to, where it has one (a
// pipe on Windows has none), so that a caller's scan of a tree leaves it out.
void knowIdentity(const PakFileInfo& st, Destination* to) {
  to->identity_known = st.device != 0 || st.node != 0;
  to->dev = st.device;
  to->ino = st.node;
}

// The name is opened once, and what was opened is what is written: it must
// be what the name was found to be (the same device and inode, no regular
// file or directory; for a socket, a socket, as the connection has an
// identity of its own), or the name changed in between and nothing is
// written.
int openStraight(const std::string& path, const PakFileInfo& found, Destination* to,
                 PackFailure* failure) {
  int fd = openWritePath_pak(path.c_str());
  if (fd < 0) return packFail(failure, PAK_ERR_OPEN, to->shown, "cannot write", errno);
  PakFileInfo st;
  if (statFd_pak(fd, &st) != 0) {
    int error = errno;
    closeFd_pak(fd);
    return packFail(failure, PAK_ERR_OPEN, to->shown, "cannot write", error);
  }
  constexpr uint32_t kType = 0170000, kSocket = 0140000;
  const bool socket = (found.mode & kType) == kSocket;
  if (st.kind == PAK_KIND_FILE || st.kind == PAK_KIND_DIRECTORY ||
      (socket ? (st.mode & kType) != kSocket
              : st.device != found.device || st.node != found.node)) {
    closeFd_pak(fd);
    return packFail(failure, PAK_ERR_OPEN, to->shown, "changed while being opened");
  }
  to->straight = true;
  to->fd = fd;
  to->own_fd = true;
  knowIdentity(found, to);
  spoolInTemp(to);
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

Destination::~Destination() {
  if (own_fd && fd >= 0) closeFd_pak(fd);
}

int openDestination(const std::string& archive, Destination* to, PackFailure* failure) {
  if (archive == "-") {
    to->shown = "standard output";
    to->straight = true;
    to->fd = 1;
    PakFileInfo st;
    if (statFd_pak(to->fd, &st) != 0) return packFail(failure, PAK_ERR_OPEN, to->shown, "cannot write", errno);
    knowIdentity(st, to);
    spoolInTemp(to);
    return 0;
  }
  to->shown = archive;
  // What the name leads to, all links followed by the system: /dev/stdout
  // and its kin lead on through links that name no path.
  PakFileInfo end;
  if (statAt_pak(PAK_CWD, archive.c_str(), true, &end) == 0) {
    if (end.kind == PAK_KIND_DIRECTORY) return packFail(failure, PAK_ERR_OPEN, archive, "is a directory");
    if (end.kind != PAK_KIND_FILE) return openStraight(archive, end, to, failure);
  }
  // A regular file, or none yet: the path where it stands or will stand.
  std::string path = archive;
  for (int hops = 0;; hops++) {
    PakFileInfo st;
    if (statAt_pak(PAK_CWD, path.c_str(), false, &st) != 0) {
      if (errno != ENOENT) return packFail(failure, PAK_ERR_OPEN, archive, "cannot create", errno);
      // A new file, or the missing target of a link: its folder must be there.
      std::string folder = folderOf(path);
      PakFileInfo dir;
      if (statAt_pak(PAK_CWD, folder.c_str(), true, &dir) != 0)
        return packFail(failure, PAK_ERR_OPEN, folder, "cannot create the archive in this folder", errno);
      if (dir.kind != PAK_KIND_DIRECTORY)
        return packFail(failure, PAK_ERR_OPEN, folder, "cannot create the archive in this folder", ENOTDIR);
      break;
    }
    if (st.kind == PAK_KIND_DIRECTORY) return packFail(failure, PAK_ERR_OPEN, path, "is a directory");
    if (st.kind == PAK_KIND_FILE) {
      to->existed = true;
      to->file_dev = st.device;
      to->file_ino = st.node;
      break;
    }
    if (st.kind != PAK_KIND_LINK) return openStraight(path, st, to, failure);
    if (hops == 40) return packFail(failure, PAK_ERR_OPEN, archive, "cannot create", ELOOP);
    std::string target;
    if (readLinkAt_pak(PAK_CWD, path.c_str(), &target) != 0)
      return packFail(failure, PAK_ERR_OPEN, path, "cannot read symbolic link", errno);
    path = linkTarget(path, target);
  }
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return packFail(failure, PAK_ERR_OPEN, path, "not a file name");
  to->path = path;
  to->data_folder = folderOf(path);
  to->data_shown = archive;
  return 0;
}

int openDataFile(const Destination& to, int* data_fd, PackFailure* failure) {
  int fd = openScratch_pak(to.data_folder.c_str());
  if (fd < 0)
    return packFail(failure, PAK_ERR_OPEN, to.data_shown,
                to.straight ? "cannot create a temporary file" : "cannot create", errno);
  *data_fd = fd;
  return 0;
}

namespace {

// The archive written straight to to.fd. Nothing can be taken back there,
// so a failure says how far it came.
int writeStraight(const Destination& to, const uint8_t* header, const std::string& index,
                  int data_fd, const std::vector<DataSegment>& segments, uint64_t* written,
                  PackFailure* failure) {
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
      result = copySegments(data_fd, segments, to.fd, written, &reading);
    }
  }
  if (result == 0) return 0;
  int error = errno;
  if (reading)
    return packFail(failure, PAK_ERR_WRITE, to.data_shown, "cannot read the temporary file",
                    error);
  return packFail(failure, PAK_ERR_WRITE, to.shown,
              *written == 0 ? "cannot write"
                            : "cannot write; the " + std::to_string(*written) +
                                  " bytes written there are no complete archive",
              error);
}

// Whether the name the archive replaces still holds what was found there:
// the same regular file, or nothing. Anything else put there since (a link,
// a FIFO, another file) is not renamed over.
bool stillThere(const Destination& to) {
  PakFileInfo st;
  if (statAt_pak(PAK_CWD, to.path.c_str(), false, &st) != 0) return !to.existed && errno == ENOENT;
  return to.existed && st.kind == PAK_KIND_FILE && st.device == to.file_dev &&
         st.node == to.file_ino;
}

}  // namespace

int writeArchive(const Destination& to, const uint8_t* header, const std::string& index,
                 int data_fd, const std::vector<DataSegment>& segments, uint64_t data_size,
                 int threads, uint64_t* written, PackFailure* failure) {
  if (to.straight) return writeStraight(to, header, index, data_fd, segments, written, failure);
  const std::string& archive = to.path;
  std::string folder = folderOf(archive);
  std::string name = archive.substr(archive.rfind('/') + 1);
  std::string temp = (folder == "/" ? "/." : folder + "/.") + name + ".pakcreate-XXXXXX";
  int fd = createGuardedTemp_pak(&temp);
  if (fd < 0) return packFail(failure, PAK_ERR_WRITE, to.shown, "cannot create", errno);

  int result = 0;
  uint64_t copied = 0;
  bool reading = false;
  // The whole size is known: its blocks are set aside at once rather than
  // found write by write, and again at the rename over the old archive.
  reserveSpace_pak(fd, PAK_HEADER_SIZE + index.size() + data_size);
  if (setNewFileMode_pak(fd) != 0 || writeAll(fd, header, PAK_HEADER_SIZE) != 0 ||
      writeAll(fd, reinterpret_cast<const uint8_t*>(index.data()), index.size()) != 0 ||
      copySegmentsAt(data_fd, segments, fd, PAK_HEADER_SIZE + index.size(), threads, &copied,
                     &reading) != 0)
    result = packFail(failure, PAK_ERR_WRITE, to.shown, "cannot write", errno);
  if (closeFd_pak(fd) != 0 && result == 0) result = packFail(failure, PAK_ERR_WRITE, to.shown, "cannot write", errno);
  if (result == 0 && !stillThere(to))
    result = packFail(failure, PAK_ERR_WRITE, to.shown, "changed while being written");
  if (result == 0 && renameAt_pak(PAK_CWD, temp.c_str(), archive.c_str()) != 0)
    result = packFail(failure, PAK_ERR_WRITE, to.shown, "cannot replace", errno);
  releaseGuardedTemp_pak(result != 0);
  *written = PAK_HEADER_SIZE + index.size() + data_size;
  return result;
}

int packFail(PackFailure* failure, pak_status status, const std::string& path,
             const std::string& what, int error) {
  failure->status = status;
  failure->path = path;
  failure->what = what;
  failure->error = error;
  failure->other.clear();
  return -1;
}

std::string packFailureText(const PackFailure& failure) {
  std::string line;
  appendEscaped_pak(&line, failure.path);
  line += ": " + failure.what;
  if (!failure.other.empty()) {
    line += ' ';
    appendEscaped_pak(&line, failure.other);
  }
  if (failure.error != 0) line += std::string(": ") + strerror(failure.error);
  return line;
}

int openDestinationFd(int fd, Destination* to, PackFailure* failure) {
  to->shown = fd == 1 ? "standard output" : "descriptor " + std::to_string(fd);
  to->straight = true;
  to->fd = fd;
  to->own_fd = false;
  PakFileInfo st;
  if (statFd_pak(fd, &st) != 0)
    return packFail(failure, PAK_ERR_OPEN, to->shown, "cannot write", errno);
  knowIdentity(st, to);
  spoolInTemp(to);
  return 0;
}

namespace {

int buildIndex(const std::vector<PackEntry>& entries, const std::vector<PakItem>& items,
               const PackOptions& options, const std::string& shown, std::string* stored,
               uint32_t* extracted_size, uint32_t* index_crc, PackFailure* failure) {
  std::string index;
  for (size_t i = 0; i < entries.size(); i++)
    if (writeItem_pak(&index, items[i], entries[i].name) != 0)
      return packFail(failure, PAK_ERR_REFUSED, entries[i].path, "name holds a NUL byte");
  uint64_t limit = options.field_limit;
  if (index.size() > limit)
    return packFail(failure, PAK_ERR_REFUSED, shown,
                    "index of " + std::to_string(index.size()) +
                        " bytes is too large for the archive (at most " + std::to_string(limit) +
                        ")");
  if (options.metadata)
    *index_crc = crc32_pak(0, reinterpret_cast<const uint8_t*>(index.data()), index.size());
  if (deflateIndex(options.level, reinterpret_cast<const uint8_t*>(index.data()), index.size(),
                   options.threads, stored) != 0)
    return packFail(failure, PAK_ERR_MEMORY, shown, "cannot compress the index", ENOMEM);
  if (stored->size() > limit)
    return packFail(failure, PAK_ERR_REFUSED, shown,
                    "index compresses to " + std::to_string(stored->size()) +
                        " bytes, more than the archive can hold (at most " +
                        std::to_string(limit) + ")");
  *extracted_size = uint32_t(index.size());
  return 0;
}

}  // namespace

int packArchive(const std::vector<PackEntry>& entries, const PackOptions& options,
                const Destination& to, int data_fd, uint64_t* archive_bytes,
                PackFailure* failure) {
  const uint64_t block_size = options.metadata ? metadataSize_pak(entries.size()) : 0;
  if (block_size > 0) {
    // The block's room; the first file's data follow it.
    const std::string room(size_t(block_size), '\0');
    if (writeAll(data_fd, room.data(), room.size()) != 0)
      return packFail(failure, PAK_ERR_WRITE, to.data_shown, "cannot write", errno);
  }
  std::vector<PakItem> items;
  std::vector<uint32_t> crcs;
  std::vector<DataSegment> segments;
  uint64_t data_size = 0;
  if (packData(entries, options, data_fd, block_size, to.data_shown, &items, &crcs, &segments,
               &data_size, failure) != 0)
    return -1;
  std::string index;
  uint32_t index_size = 0;
  uint32_t index_crc = 0;
  if (buildIndex(entries, items, options, to.shown, &index, &index_size, &index_crc, failure) != 0)
    return -1;
  if (block_size > 0) {
    PakMetadata metadata;
    metadata.index_crc32 = index_crc;
    metadata.entries.resize(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      PakMetadataEntry& m = metadata.entries[i];
      m.crc32 = crcs[i];
      m.mode = entries[i].attributes.mode & 0777;
      m.mtime_sec = entries[i].attributes.mtime_sec;
      m.mtime_nsec = entries[i].attributes.mtime_nsec;
    }
    const std::string block = writeMetadata_pak(metadata);
    if (pwriteFully_pak(data_fd, block.data(), block.size(), 0) != block.size())
      return packFail(failure, PAK_ERR_WRITE, to.data_shown, "cannot write", errno);
  }
  uint8_t header[PAK_HEADER_SIZE];
  writeHeader_pak(header, index_size, uint32_t(index.size()));
  return writeArchive(to, header, index, data_fd, segments, data_size, options.threads,
                      archive_bytes, failure);
}
