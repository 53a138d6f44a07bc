// The archive as a whole: header, index, placed entries, item data and the
// extraction of one entry below a directory descriptor.
#include "archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "output_file.h"
#include "stream.h"

#if defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
// Defined only where the kernel header exists. Without it openDirBeneath has just its
// level-by-level walk.
#define PAK_HAVE_OPENAT2 1
#endif
#endif

namespace {

// The result is -1 so that a caller can report and return in one statement. errno passed as an
// argument is copied before anything here runs.
int fail(PakError* error, int code, int sys_errno = 0) {
  if (error != nullptr) {
    error->code = code;
    error->sys_errno = sys_errno;
  }
  return -1;
}

// Opens the directory at rel (resolved levels joined by "/", "" for dir_fd
// itself) below dir_fd, following no symbolic link at any level, so that a
// link a folder holds already cannot lead a write out of it.
int openDirBeneath(int dir_fd, const std::string& rel) {
  // A duplicate, so that the caller owns the result in every case and can close it without closing
  // dir_fd.
  if (rel.empty()) return fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
#ifdef PAK_HAVE_OPENAT2
  // Shared by all threads. Relaxed order is enough because no other data depends on the flag: a
  // thread that sees the old value just makes one more failing call.
  static bool have_openat2 = true;
  if (__atomic_load_n(&have_openat2, __ATOMIC_RELAXED)) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    // Besides a signal, a rename racing with the lookup can make RESOLVE_BENEATH report EAGAIN, so
    // both are tried again.
    do {
      fd = syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // ENOSYS means a kernel without the call, and EPERM is what a system call filter may answer.
    // Only these two lead to the walk below; other errors, such as ELOOP for a symbolic link, are
    // the real answer and go back with errno set.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return int(fd);
    __atomic_store_n(&have_openat2, false, __ATOMIC_RELAXED);
  }
#endif
  // Level by level; resolved paths hold no empty, "." or ".." level.
  int cur = dir_fd;
  size_t start = 0;
  // O_NOFOLLOW guards only the last component of a path, so each openat gets a single level. For
  // "a/b/c" it opens a below dir_fd, b below a, then c below b and returns that last descriptor.
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string level =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int next = openat(cur, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The close that follows may change errno. Intermediate descriptors are closed as the walk
    // moves on, but dir_fd stays the caller's.
    int saved = errno;
    if (cur != dir_fd) close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
    if (slash == std::string::npos) return cur;
    start = slash + 1;
  }
}

// Closes its descriptor on each return path of extractItem_pak, unless owned is false because the
// descriptor is borrowed from the caller.
struct DirFd {
  int fd = -1;
  bool owned = true;
  ~DirFd() {
    if (fd >= 0 && owned) close(fd);
  }
};

// Splits a resolved path into the directory that holds it and its last level.
void splitPath(const std::string& path, std::string* parent, std::string* last) {
  // "a/b/c.txt" gives "a/b" and "c.txt"; "c.txt" gives an empty parent, which stands for the
  // starting directory itself.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent->clear();
    *last = path;
  } else {
    *parent = path.substr(0, slash);
    *last = path.substr(slash + 1);
  }
}

// Indexed by PakErrorCode, so the texts must keep the order of that enum, and a new code needs its
// text here and the upper bound in describeError_pak moved.
const char* const kCodeText[] = {
    "no error",
    "cannot open",
    "too short for a PAK header",
    "not a PAK archive",
    "out of memory",
    "the index is damaged: it does not inflate within its declared size",
    "does not inflate within its declared size",
    "not a file that can be extracted",
    "cannot create",
    "cannot write",
    "cannot write the output",
};

}  // namespace

std::string describeError_pak(const PakError& error) {
  std::string text =
      error.code >= 0 && error.code <= PAK_ER_SINK ? kCodeText[error.code] : "unknown error";
  if (error.sys_errno != 0) {
    text += ": ";
    text += strerror(error.sys_errno);
  }
  return text;
}

int openArchive_pak(const char* path, PakArchive* archive, PakError* error) {
  *archive = PakArchive{};
  // Standard input is duplicated so that closing the archive leaves descriptor 0 open.
  int fd = strcmp(path, "-") == 0 ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                  : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, PAK_ER_OPEN, errno);
  struct stat st;
  // Opening a directory read-only succeeds, so it has to be turned away here to be reported as
  // EISDIR.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return fail(error, PAK_ER_OPEN, EISDIR);
  }
  // From here the stream owns fd. archive->fd is only an alias of it, which is why
  // closeArchive_pak calls fclose and does not close fd itself.
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    return fail(error, PAK_ER_OPEN, saved);
  }
  archive->file = file;
  archive->fd = fd;
  // A pipe is read unbuffered, so that the header takes its 40 bytes and no
  // more, and the rest is copied to where it can be read at an offset.
  bool seekable = seekable_pak(fd);
  // Must come before the first read from the stream. Bytes held in a stdio buffer would be missing
  // from the copy, which is read from the descriptor.
  if (!seekable) setvbuf(file, nullptr, _IONBF, 0);
  if (readHeader_pak(file, &archive->header) != 0) {
    bool is_short = !seekable || (fstat(fd, &st) == 0 && uint64_t(st.st_size) < PAK_HEADER_SIZE);
    closeArchive_pak(archive);
    return fail(error, is_short ? PAK_ER_SHORT : PAK_ER_NOT_PAK);
  }
  if (!seekable) {
    const char* dir = getenv("TMPDIR");
    archive->spill_fd = spillStream_pak(fd, PAK_HEADER_SIZE, dir != nullptr && *dir ? dir : "/tmp");
    if (archive->spill_fd < 0) {
      int saved = errno;
      closeArchive_pak(archive);
      return fail(error, PAK_ER_WRITE, saved);
    }
    // Later reads use the copy, while file still holds the pipe until the archive is closed.
    // spill_fd is the owner of the copy.
    archive->fd = archive->spill_fd;
  }

  // The declared size costs no memory until the inflated bytes are there:
  // untouched pages of the mapping read as the zeros the index ends with.
  const PakHeader& header = archive->header;
  // A size of 0 leaves index null, since mmap rejects an empty mapping.
  archive->index_size = header.extracted_size;
  if (header.extracted_size != 0) {
    void* p = mmap(nullptr, header.extracted_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      closeArchive_pak(archive);
      return fail(error, PAK_ER_MEMORY);
    }
    archive->index = static_cast<uint8_t*>(p);
    // Recorded at once, so that closeArchive_pak can unmap the index on the failures below.
    archive->index_mapped = header.extracted_size;
  }
  if (header.compressed_size == 0) return 0;

  // The index read as an item whose stored bytes begin at offset 40.
  PakHeader at_40{};
  PakItem index_item{};
  index_item.compressed_size = header.compressed_size;
  index_item.extracted_size = header.extracted_size;
  PakItemReader reader;
  if (openItemReader_pak(&reader, archive->fd, at_40, index_item) != 0) {
    closeArchive_pak(archive);
    return fail(error, PAK_ER_MEMORY);
  }
  uint64_t produced = 0;
  // Once the index is full, one spare byte tests whether the stream goes on. With 100 declared
  // bytes and 100 produced, room is 0: a further byte means the index is too long and fails, while
  // an end without output is a success.
  uint8_t spare;
  int state = PAK_ITEM_MORE;
  while (state == PAK_ITEM_MORE) {
    uint64_t room = header.extracted_size - produced;
    uint8_t* out = room != 0 ? archive->index + produced : &spare;
    size_t len = 0;
    state = readItemPiece_pak(&reader, out, room != 0 ? size_t(room) : 1, &len);
    if (room == 0 && len != 0) state = PAK_ITEM_FAILED;
    produced += room != 0 ? len : 0;
  }
  closeItemReader_pak(&reader);
  if (state != PAK_ITEM_DONE) {
    closeArchive_pak(archive);
    return fail(error, PAK_ER_INDEX);
  }
  return 0;
}

// Resetting the structure at the end makes a second call do nothing.
void closeArchive_pak(PakArchive* archive) {
  if (archive->index != nullptr && archive->index_mapped != 0)
    munmap(archive->index, archive->index_mapped);
  if (archive->file != nullptr) fclose(archive->file);
  if (archive->spill_fd >= 0) close(archive->spill_fd);
  *archive = PakArchive{};
}

void startEntries_pak(const PakArchive* archive, PakEntryWalk* walk) {
  walk->stopped = false;
  startPlacing_pak(&walk->placer, archive->index, archive->index_size);
}

// The stopping entry is still returned with 1, and only the next call gives 0. The end of the
// index sets the same flag, so the placer is not asked again after it.
int nextEntry_pak(PakEntryWalk* walk, PakPlacedEntry* entry) {
  if (walk->stopped) return 0;
  if (placeNext_pak(&walk->placer, entry) != 1) {
    walk->stopped = true;
    return 0;
  }
  if (stopsExtraction_pak(*entry)) walk->stopped = true;
  return 1;
}

bool stopsExtraction_pak(const PakPlacedEntry& entry) {
  // names_directory counts only against a file item; a directory stops extraction only when
  // refused.
  return entry.refused || (!entry.directory && entry.names_directory);
}

bool createsSomething_pak(const PakPlacedEntry& entry) {
  return !stopsExtraction_pak(entry) && !entry.path.empty();
}

// Damaged data is not an error here: the return is 0 with result->sound false, so callers must
// check both. A return of -1 is left for missing memory or a sink that stopped.
int readItemData_pak(const PakArchive* archive, const PakItem& item, uint8_t* buffer,
                     PakItemReader* reuse, const PakSink& sink, bool zeros_too,
                     PakDataResult* result, PakError* error) {
  *result = PakDataResult{};
  std::unique_ptr<uint8_t[]> own;
  if (buffer == nullptr) {
    own.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
    if (!own) return fail(error, PAK_ER_MEMORY);
    buffer = own.get();
  }
  PakItemReader own_reader;
  PakItemReader& reader = reuse != nullptr ? *reuse : own_reader;
  if (openItemReader_pak(&reader, archive->fd, archive->header, item) != 0) {
    endInflater_pak(&reader.inflater);
    return fail(error, PAK_ER_MEMORY);
  }
  int state = PAK_ITEM_MORE;
  while (state == PAK_ITEM_MORE) {
    size_t len = 0;
    state = readItemPiece_pak(&reader, buffer, PAK_PIECE_SIZE, &len);
    // Leaves before counting, so output of the failing piece is neither added to produced nor
    // given to the sink.
    if (state == PAK_ITEM_FAILED) break;
    result->produced += len;
    // An empty sink skips delivery, yet the whole item is still inflated to decide whether it is
    // sound.
    if (len != 0 && sink && sink(buffer, len) != 0) {
      endInflater_pak(&reader.inflater);
      return fail(error, PAK_ER_SINK);
    }
  }
  // The piece buffer stays with a reused reader for its next item.
  endInflater_pak(&reader.inflater);
  if (state != PAK_ITEM_DONE) return 0;
  result->sound = true;
  // An item of 10 declared bytes that inflates to 7 gets 3 zeros here. The buffer still holds
  // inflated data, so it is cleared once and then passed as often as needed.
  if (zeros_too && sink && result->produced < item.extracted_size) {
    memset(buffer, 0, PAK_PIECE_SIZE);
    uint64_t left = item.extracted_size - result->produced;
    while (left > 0) {
      size_t n = left < PAK_PIECE_SIZE ? size_t(left) : PAK_PIECE_SIZE;
      if (sink(buffer, n) != 0) return fail(error, PAK_ER_SINK);
      left -= n;
    }
  }
  return 0;
}

int extractItem_pak(const PakArchive* archive, const PakItem& item, bool directory,
                    const std::string& path, int dir_fd, const PakExtractOptions& options,
                    PakError* error) {
  if (path.empty()) return fail(error, PAK_ER_NOT_FILE);
  std::string parent, last;
  splitPath(path, &parent, &last);
  DirFd holder;
  // For a single level dir_fd is borrowed, which spares a caller with many files in one directory
  // a new descriptor for each.
  if (parent.empty()) {
    holder.fd = dir_fd;
    holder.owned = false;
  } else {
    holder.fd = openDirBeneath(dir_fd, parent);
    if (holder.fd < 0) return fail(error, PAK_ER_CREATE, errno);
  }

  if (directory) {
    // Creating first and examining EEXIST afterwards also accepts a directory that someone else
    // makes in the meantime. A symbolic link to a directory is not followed and ends as ENOTDIR.
    if (mkdirat(holder.fd, last.c_str(), 0755) == 0) return PAK_EXTRACT_DONE;
    int saved = errno;
    struct stat st;
    if (saved == EEXIST && fstatat(holder.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return PAK_EXTRACT_DONE;
      return fail(error, PAK_ER_CREATE, ENOTDIR);
    }
    return fail(error, PAK_ER_CREATE, saved);
  }

  // Checking early saves inflating a file that would be kept anyway. The commit below is told of
  // the option again, for a name that appears in between.
  if (options.keep_existing) {
    struct stat st;
    if (fstatat(holder.fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(error, PAK_ER_CREATE, EISDIR);
      return PAK_EXTRACT_KEPT;
    }
  }
  PakOutputFile out;
  if (openOutputFile_pak(&out, holder.fd, last) != PAK_OUTPUT_OK) {
    int saved = errno;
    discardOutputFile_pak(&out);
    return fail(error, PAK_ER_CREATE, saved);
  }
  // readItemData_pak reports a stopped sink without a system error and cleans up before returning,
  // so the reason is saved at the moment the write fails.
  int write_errno = 0;
  PakSink sink = [&](const uint8_t* data, size_t len) {
    if (writeOutputFile_pak(&out, data, len) == PAK_OUTPUT_OK) return 0;
    write_errno = errno;
    return -1;
  };
  PakDataResult result;
  PakError read_error;
  // Zeros are not requested because extendOutputFile_pak supplies the tail. The separate
  // read_error lets PAK_ER_SINK be turned into PAK_ER_WRITE for the caller.
  if (readItemData_pak(archive, item, options.buffer, options.reader, sink, false, &result,
                       &read_error) != 0) {
    discardOutputFile_pak(&out);
    if (read_error.code == PAK_ER_SINK) return fail(error, PAK_ER_WRITE, write_errno);
    return fail(error, read_error.code, read_error.sys_errno);
  }
  if (!result.sound) {
    discardOutputFile_pak(&out);
    return fail(error, PAK_ER_DATA);
  }
  if (result.produced < item.extracted_size &&
      extendOutputFile_pak(&out, item.extracted_size) != PAK_OUTPUT_OK) {
    int saved = errno;
    discardOutputFile_pak(&out);
    return fail(error, PAK_ER_WRITE, saved);
  }
  int committed = commitOutputFile_pak(&out, !options.keep_existing);
  // Taken right after the commit, before another call can change errno; it is used only if the
  // commit failed.
  int saved = errno;
  if (committed == PAK_OUTPUT_OK) return PAK_EXTRACT_DONE;
  if (committed == PAK_OUTPUT_KEPT) return PAK_EXTRACT_KEPT;
  return fail(error, committed == PAK_OUTPUT_OPEN_FAILED ? PAK_ER_CREATE : PAK_ER_WRITE, saved);
}

// The caller must close the returned descriptor, also for an empty path, where it is a duplicate
// of dir_fd.
int openDirectory_pak(int dir_fd, const std::string& path, PakError* error) {
  int fd = openDirBeneath(dir_fd, path);
  if (fd < 0) return fail(error, PAK_ER_CREATE, errno);
  return fd;
}

int extractEntry_pak(const PakArchive* archive, const PakPlacedEntry& entry, int dir_fd,
                     const PakExtractOptions& options, PakError* error) {
  // extractItem_pak sees only the item and path and cannot tell a refused entry, so the check
  // belongs here, before the file system is touched. Its direct callers have to make it
  // themselves.
  if (!createsSomething_pak(entry)) return fail(error, PAK_ER_NOT_FILE);
  return extractItem_pak(archive, entry.item, entry.directory, entry.path, dir_fd, options, error);
}
