// The archive as a whole: the loader, placed entries, item data, and the
// whole tree extracted through the engine.
#include "archive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine.h"
#include "item_reader.h"
#include "place.h"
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

PakEntryWalk::PakEntryWalk() : placer(new PakPlacer) {}
PakEntryWalk::~PakEntryWalk() = default;

void startEntries_pak(const PakArchive* archive, PakEntryWalk* walk) {
  walk->stopped = false;
  startPlacing_pak(walk->placer.get(), archive->index, archive->index_size);
}

int nextEntry_pak(PakEntryWalk* walk, PakPlacedEntry* entry) {
  if (walk->stopped) return 0;
  if (placeNext_pak(walk->placer.get(), entry) != 1) {
    walk->stopped = true;
    return 0;
  }
  if (stopsExtraction_pak(*entry)) walk->stopped = true;
  return 1;
}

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
    if (state == PAK_ITEM_FAILED) break;
    result->produced += len;
    if (len != 0 && sink && sink(buffer, len) != 0) {
      endInflater_pak(&reader.inflater);
      return fail(error, PAK_ER_SINK);
    }
  }
  // The piece buffer stays with a reused reader for its next item.
  endInflater_pak(&reader.inflater);
  if (state != PAK_ITEM_DONE) return 0;
  result->sound = true;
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

namespace {

class Counter : public PakEngineObserver {
 public:
  explicit Counter(PakExtractSummary* s) : s_(s) {}
  int file(const PakPlacedEntry&, const PakFileResult& r) override {
    if (r.outcome == PAK_FILE_DONE) {
      s_->files++;
    } else if (r.outcome == PAK_FILE_KEPT) {
      s_->kept++;
    } else {
      failed(outcomeError_pak(r));
    }
    if (r.damaged != 0) failed(PakError{PAK_ER_DATA, 0});
    return 0;
  }
  int directory(const PakPlacedEntry&, const PakFileResult& r) override {
    if (r.outcome != PAK_FILE_DONE) failed(outcomeError_pak(r));
    return 0;
  }
  void blocked(const PakPlacedEntry&, int error) override {
    failed(PakError{PAK_ER_CREATE, error});
  }
  void stopped(const PakPlacedEntry& e) override {
    failed(PakError{e.refused ? PAK_ER_OUTSIDE : PAK_ER_NOT_FILE, 0});
  }

 private:
  void failed(const PakError& e) {
    if (s_->failed++ == 0) s_->first_error = e;
  }
  PakExtractSummary* s_;
};

}  // namespace

int extractArchive_pak(const PakArchive* archive, int dir_fd, int threads, bool keep_existing,
                       PakExtractSummary* summary) {
  *summary = PakExtractSummary{};
  PakPlan plan;
  if (planIndex_pak(archive->index, archive->index_size, 0, &plan) != 0) {
    summary->failed = 1;
    summary->first_error = PakError{PAK_ER_MEMORY, ENOMEM};
    return -1;
  }
  PakSource source;
  source.fd = archive->fd;
  source.header = archive->header;
  PakEngineOptions options;
  options.threads = threads < 1 ? 1 : threads > 256 ? 256 : threads;
  options.keep_existing = keep_existing;
  Counter counter(summary);
  extractPlan_pak(source, plan, nullptr, dir_fd, options, &counter);
  return summary->failed == 0 ? 0 : -1;
}
