// SPDX-License-Identifier: MIT
// The loader: the header, the index, and a pipe copied or read as it comes.
#include "archive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform.h"
#include "stream.h"

namespace {

int fail(PakError* error, int code, int sys_errno = 0) {
  if (error != nullptr) *error = PakError{code, sys_errno};
  return -1;
}

// A failure where the archive ends missing of expected bytes short.
int failShort(PakError* error, int code, uint64_t missing, uint64_t expected) {
  if (error != nullptr) *error = PakError{code, 0, missing, expected};
  return -1;
}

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
    "out of memory for the stored index",
    "lies outside the folder extracted into",
    "a name Windows cannot hold",
};

size_t readAt(int fd, bool seekable, uint64_t offset, uint8_t* data, size_t len) {
  return seekable ? preadFully_pak(fd, offset, data, len) : readFully_pak(fd, data, len);
}

}  // namespace

std::string describeError_pak(const PakError& error) {
  std::string text =
      error.code >= 0 && error.code <= PAK_ER_NAME ? kCodeText[error.code] : "unknown error";
  if (error.sys_errno != 0) {
    text += ": ";
    text += strerror(error.sys_errno);
  }
  return text;
}

int readHeader_pak(int fd, bool seekable, PakHeader* header, PakError* error) {
  uint8_t raw[PAK_HEADER_SIZE];
  size_t got = readAt(fd, seekable, 0, raw, sizeof raw);
  if (got < sizeof raw) {
    // Cut short, or no archive at all: the bytes there tell.
    const size_t head = got < 4 ? got : 4;
    if (got > 0 && memcmp(raw, "PAK\0", head) == 0)
      return failShort(error, PAK_ER_SHORT, sizeof raw - got, sizeof raw);
    return fail(error, PAK_ER_SHORT);
  }
  if (parseHeader_pak(raw, got, header) != 0) return fail(error, PAK_ER_NOT_PAK);
  return 0;
}

// Format notes: a short read of the stored index is no failure here; the
// bytes not there stay zero and the inflation decides. calloc gives large
// buffers as fresh mappings, so the index reads as zeros past what inflates
// and a huge declared size costs no memory until it is written.
int loadIndex_pak(int fd, bool seekable, const PakHeader& header, uint8_t** index,
                  PakError* error) {
  *index = static_cast<uint8_t*>(calloc(header.extracted_size == 0 ? 1 : header.extracted_size, 1));
  if (*index == nullptr) return fail(error, PAK_ER_MEMORY);
  std::unique_ptr<uint8_t, decltype(&free)> stored(
      static_cast<uint8_t*>(calloc(header.compressed_size == 0 ? 1 : header.compressed_size, 1)),
      &free);
  if (!stored) {
    free(*index);
    *index = nullptr;
    return fail(error, PAK_ER_STORED_MEMORY);
  }
  size_t got = readAt(fd, seekable, PAK_HEADER_SIZE, stored.get(), header.compressed_size);
  if (header.compressed_size != 0 &&
      inflate_pak(stored.get(), header.compressed_size, *index, header.extracted_size) != 0) {
    free(*index);
    *index = nullptr;
    return failShort(error, PAK_ER_INDEX, header.compressed_size - got, header.compressed_size);
  }
  return 0;
}

int loadArchive_pak(int fd, const PakLoadOptions& options, PakArchive* archive, PakError* error) {
  *archive = PakArchive{};
  archive->fd = fd;
  // A pipe is read as it comes: the header, then the index, the rest copied
  // to where it can be read at an offset unless the caller reads it in order.
  archive->seekable = seekable_pak(fd);
  if (readHeader_pak(fd, archive->seekable, &archive->header, error) != 0) {
    closeArchive_pak(archive);
    return -1;
  }
  if (options.header_read) options.header_read(archive->header);
  if (!archive->seekable && options.copy_pipe) {
    std::function<void(uint64_t)> read_so_far;
    if (options.progress)
      read_so_far = [&options](uint64_t n) { options.progress(PAK_HEADER_SIZE + n); };
    int spill = spillStream_pak(fd, PAK_HEADER_SIZE, tempFolder_pak().c_str(), read_so_far);
    if (spill < 0) {
      int saved = errno;
      closeArchive_pak(archive);
      return fail(error, PAK_ER_WRITE, saved);
    }
    closeFd_pak(fd);
    archive->fd = spill;
    archive->seekable = true;
  }
  if (loadIndex_pak(archive->fd, archive->seekable, archive->header, &archive->index, error) !=
      0) {
    closeArchive_pak(archive);
    return -1;
  }
  archive->index_size = archive->header.extracted_size;
  return 0;
}

int openArchive_pak(const char* path, PakArchive* archive, PakError* error,
                    const PakReadProgress& progress) {
  *archive = PakArchive{};
  int fd = strcmp(path, "-") == 0 ? dupStdin_pak() : openReadPath_pak(path);
  if (fd < 0) return fail(error, PAK_ER_OPEN, errno);
  PakFileInfo st;
  if (statFd_pak(fd, &st) == 0 && st.kind == PAK_KIND_DIRECTORY) {
    closeFd_pak(fd);
    return fail(error, PAK_ER_OPEN, EISDIR);
  }
  PakLoadOptions options;
  options.progress = progress;
  return loadArchive_pak(fd, options, archive, error);
}

void closeArchive_pak(PakArchive* archive) {
  free(archive->index);
  if (archive->fd >= 0) closeFd_pak(archive->fd);
  *archive = PakArchive{};
}
