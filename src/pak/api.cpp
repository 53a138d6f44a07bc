// SPDX-License-Identifier: MIT
// The C API (<pak/pak.h>) over the library's parts: the loader, placement
// and the plan, the item reader, random access, the parallel inflater and
// the engine. Nothing here decides anything of its own; it keeps what a
// handle needs and turns the parts' results into statuses and messages.
#include <pak/pak.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "archive.h"
#include "checksum.h"
#include "engine.h"
#include "escape.h"
#include "format.h"
#include "inflate_parallel.h"
#include "interrupt.h"
#include "item_reader.h"
#include "metadata.h"
#include "pattern.h"
#include "place.h"
#include "plan.h"
#include "platform.h"
#include "random_access.h"
#include "selection.h"
#include "stream.h"
#include "threads.h"
#include "winnames.h"

namespace {

// A handle's last failure: its status, message and errno.
struct Failure {
  pak_status status = PAK_OK;
  std::string message;
  int sys_errno = 0;

  pak_status set(pak_status s, std::string text, int e = 0) {
    status = s;
    message = std::move(text);
    sys_errno = e;
    if (e != 0) {
      message += ": ";
      message += strerror(e);
    }
    return s;
  }
  void clear() { *this = Failure(); }
};

std::string truncatedText(uint64_t missing, uint64_t stored) {
  char text[96];
  snprintf(text, sizeof text, "truncated: %" PRIu64 " of its %" PRIu64 " stored bytes are missing",
           missing, stored);
  return text;
}

std::string shownPath(const std::string& path) {
  std::string out;
  appendEscaped_pak(&out, path);
  return out;
}

pak_status statusOfError(int code) {
  switch (code) {
    case PAK_ER_OK: return PAK_OK;
    case PAK_ER_OPEN: return PAK_ERR_OPEN;
    case PAK_ER_SHORT: return PAK_ERR_SHORT;
    case PAK_ER_NOT_PAK: return PAK_ERR_NOT_PAK;
    case PAK_ER_MEMORY: return PAK_ERR_INDEX_MEMORY;
    case PAK_ER_STORED_MEMORY: return PAK_ERR_STORED_MEMORY;
    case PAK_ER_INDEX: return PAK_ERR_INDEX;
    case PAK_ER_WRITE: return PAK_ERR_COPY;
    case PAK_ER_DATA: return PAK_ERR_DATA;
    case PAK_ER_NOT_FILE: return PAK_ERR_NOT_FILE;
    case PAK_ER_CREATE: return PAK_ERR_CREATE;
    case PAK_ER_OUTSIDE: return PAK_ERR_OUTSIDE;
    case PAK_ER_NAME: return PAK_ERR_NAME;
    default: return PAK_ERR_MEMORY;
  }
}

pak_status statusOfOutcome(int outcome) {
  switch (outcome) {
    case PAK_FILE_DONE:
    case PAK_FILE_KEPT: return PAK_OK;
    case PAK_FILE_INFLATE: return PAK_ERR_DATA;
    case PAK_FILE_OPEN: return PAK_ERR_CREATE;
    case PAK_FILE_WRITE: return PAK_ERR_WRITE;
    case PAK_FILE_OUTSIDE: return PAK_ERR_OUTSIDE;
    case PAK_FILE_NO_OUTPUT: return PAK_ERR_OUTPUT_MEMORY;
    case PAK_FILE_NO_INPUT: return PAK_ERR_INPUT_MEMORY;
    case PAK_FILE_NAME: return PAK_ERR_NAME;
    case PAK_FILE_CHECKSUM: return PAK_ERR_CHECKSUM;
    default: return PAK_ERR_MEMORY;
  }
}

// The C view of a placed entry of the inflated index of index_size bytes
// at index; its strings point where the entry's do (the index, and the
// plan's texts or the placer's).
void fillEntry(const PakPlacedEntry& e, size_t index, const uint8_t* base, uint32_t index_size,
               pak_entry* out) {
  *out = pak_entry{};
  out->index = index;
  out->kind = e.directory ? PAK_ENTRY_DIRECTORY : PAK_ENTRY_FILE;
  out->name = e.nameText();
  out->name_len = strlen(out->name);
  out->path = e.text;
  out->path_len = e.path_len;
  out->report_path = e.reportText();
  out->report_path_len = strlen(out->report_path);
  out->stop_text = e.refusedText();
  out->stop_text_len = strlen(out->stop_text);
  const size_t end = size_t(e.record - base) + PAK_ITEM_SIZE + out->name_len + 1;
  out->index_left = uint32_t(index_size - end);
  out->record = e.item();
  if (!e.directory) {
    out->size = out->record.extracted_size;
    out->stored_size = out->record.compressed_size;
  }
  out->stop = e.refused ? PAK_STOP_OUTSIDE : e.names_directory ? PAK_STOP_NAMES_DIRECTORY
                                                               : PAK_STOP_NONE;
  out->verdict = e.directory ? PAK_VERDICT_DIRECTORY : PAK_VERDICT_WRITTEN;
  out->file = SIZE_MAX;
}

// The metadata block's facts for entry number, where the archive carries them.
void fillMetadata(const PakMetadata& metadata, bool present, size_t number, pak_entry* out) {
  if (!present || number >= metadata.entries.size()) return;
  const PakMetadataEntry& m = metadata.entries[number];
  out->has_metadata = 1;
  out->crc32 = m.crc32;
  out->mode = m.mode;
  out->mtime_sec = m.mtime_sec;
  out->mtime_nsec = m.mtime_nsec;
}

}  // namespace

struct pak_archive {
  // Options.
  int threads = 0;
  bool windows_names = kPakWindowsNames;
  pak_pipe_mode pipe_mode = PAK_PIPE_COPY;
  pak_read_progress_fn read_progress = nullptr;
  void* read_progress_context = nullptr;
  pak_header_fn header_fn = nullptr;
  void* header_context = nullptr;
  size_t random_budget = PAK_RANDOM_DEFAULT_BUDGET;
  // pak_set_placement: the levels dropped, files at their last level, and
  // each entry's path as resolved where the plan's paths are so made.
  unsigned strip_components = 0;
  bool junk_paths = false;
  std::vector<std::string_view> resolved_paths;  // into the plan's texts

  bool open = false;
  PakArchive a;
  uint64_t size = UINT64_MAX;
  uint64_t missing = 0, expected = 0;
  Failure failure;
  // The metadata block, as opening judged it; a pipe read front to back
  // stands at data_at, past the block where it was taken.
  pak_metadata_state metadata_state = PAK_METADATA_ABSENT;
  PakMetadata metadata;
  uint64_t data_at = 0;

  // Made when first asked for.
  bool planned = false;
  PakPlan plan;
  // Each entry's verdict (pak_verdict), from the plan.
  std::vector<uint8_t> verdicts;
  // The records pak_entry_at gave last, in turn.
  static constexpr size_t kKeptRecords = 64;
  pak_entry given[kKeptRecords];
  size_t given_next = 0;
  // The entries' records, made when asked for: entries[i] is entry i's.
  struct Records {
    const pak_archive* archive;
    size_t size() const { return archive->plan.entries.size(); }
    pak_entry operator[](size_t i) const { return archive->record(i); }
  } entries{this};
  std::unordered_map<std::string, size_t> folded;  // Windows' rules: folded path -> entry

  std::once_flag random_once;
  std::unique_ptr<PakRandomAccess> random;
  std::mutex random_items_mutex;
  std::vector<std::unique_ptr<PakRandomItem>> random_items;

  ~pak_archive() {
    random.reset();
    closeArchive_pak(&a);
  }

  int threadCount() const { return threads > 0 ? threads : defaultThreads_pak(); }
  pak_status fail(pak_status s, std::string text, int e = 0) {
    return failure.set(s, std::move(text), e);
  }
  pak_status planEntries();
  void placeElsewhere();
  std::string_view resolvedPath(size_t i) const {
    return resolved_paths.empty() ? plan.entries[i].path() : resolved_paths[i];
  }
  pak_entry record(size_t i) const;
  PakRandomItem* randomItem(size_t i);
  pak_status judgeMetadata();
  const std::vector<PakMetadataEntry>* checks() const {
    return metadata_state == PAK_METADATA_PRESENT ? &metadata.entries : nullptr;
  }
};

struct pak_selection {
  std::vector<char> selected;
  std::vector<std::string> unused;
};

pak_status pak_archive::planEntries() {
  if (!open) return fail(PAK_ERR_INVALID, "the archive is not open");
  if (planned) return PAK_OK;
  try {
    if (planIndex_pak(a.index, a.index_size, 0, &plan, windows_names) != 0)
      return fail(PAK_ERR_MEMORY, "out of memory");
    if (strip_components != 0 || junk_paths) {
      placeElsewhere();
      if (replanEntries_pak(&plan, windows_names) != 0) {
        resolved_paths.clear();
        return fail(PAK_ERR_MEMORY, "out of memory");
      }
    }
    const size_t count = plan.entries.size();
    verdicts.resize(count);
    for (size_t i = 0; i < count; i++) {
      const PakPlacedEntry& e = plan.entries[i];
      verdicts[i] = e.directory ? PAK_VERDICT_NO_DIRECTORY
                    : e.path_len == 0 ? PAK_VERDICT_LEFT_OUT
                                      : PAK_VERDICT_FALLBACK;
    }
    for (size_t d : plan.directories) verdicts[d] = PAK_VERDICT_DIRECTORY;
    for (size_t f = 0; f < plan.files.size(); f++)
      verdicts[plan.files[f].entries.back()] = PAK_VERDICT_WRITTEN;
    for (const PakPlanBlocked& b : plan.blocked) verdicts[b.entry] = PAK_VERDICT_BLOCKED;
    for (size_t n : plan.names_refused) verdicts[n] = PAK_VERDICT_NAME;
    if (plan.stopped) verdicts.back() = PAK_VERDICT_STOP;
    if (windows_names) {
      std::string key;
      for (size_t i = plan.entries.size(); i-- > 0;) {
        foldWindowsCase_pak(plan.entries[i].path(), &key);
        bool file = !plan.entries[i].directory;
        // The last file entry of a path, the first directory entry.
        if (file) folded.emplace(key, i);
        else folded[key] = i;
      }
    }
  } catch (const std::bad_alloc&) {
    plan = PakPlan();
    verdicts.clear();
    folded.clear();
    return fail(PAK_ERR_MEMORY, "out of memory");
  }
  planned = true;
  return PAK_OK;
}

// pak_set_placement: the plan's paths as the levels dropped, or the last
// level alone, make them; those left with no level are the top's.
void pak_archive::placeElsewhere() {
  resolved_paths.clear();
  resolved_paths.reserve(plan.entries.size());
  for (const PakPlacedEntry& e : plan.entries) resolved_paths.push_back(e.path());
  for (size_t i = 0; i < plan.entries.size(); i++) {
    const PakPlacedEntry& e = plan.entries[i];
    if (stopsExtraction_pak(e)) continue;
    std::string_view path = e.path();
    if (e.directory && junk_paths) {
      setEntryPath_pak(&plan, i, std::string_view());
      continue;
    }
    size_t from = 0;
    for (unsigned n = 0; n < strip_components && !path.empty(); n++) {
      size_t slash = path.find('/', from);
      if (slash == std::string_view::npos) {
        from = path.size();
        break;
      }
      from = slash + 1;
    }
    if (from >= path.size()) {
      setEntryPath_pak(&plan, i, std::string_view());
      continue;
    }
    if (junk_paths) {
      size_t slash = path.rfind('/');
      if (slash != std::string_view::npos && slash + 1 > from) from = slash + 1;
    }
    if (from != 0) setEntryPath_pak(&plan, i, path.substr(from));
  }
}

// Entry i's record: the placed entry, its place in the archive, the
// metadata block's facts and the plan's verdict.
pak_entry pak_archive::record(size_t i) const {
  const PakPlacedEntry& e = plan.entries[i];
  pak_entry out;
  fillEntry(e, i, a.index, a.index_size, &out);
  fillMetadata(metadata, metadata_state == PAK_METADATA_PRESENT, i, &out);
  if (!e.directory && a.seekable && size != UINT64_MAX) {
    out.stored_offset = itemOffset_pak(a.header, out.record);
    out.missing = storedBytesMissing_pak(size, out.stored_offset, out.record.compressed_size);
  }
  out.verdict = pak_verdict(verdicts[i]);
  if (out.verdict == PAK_VERDICT_BLOCKED) {
    auto b = std::lower_bound(plan.blocked.begin(), plan.blocked.end(), i,
                              [](const PakPlanBlocked& x, size_t n) { return x.entry < n; });
    if (b != plan.blocked.end() && b->entry == i) out.verdict_errno = b->error;
  }
  out.file = plan.file_of[i] == kPakNoEntry ? SIZE_MAX : size_t(plan.file_of[i]);
  return out;
}

PakRandomItem* pak_archive::randomItem(size_t i) {
  std::call_once(random_once, [this] {
    random.reset(new PakRandomAccess());
    startRandomAccess_pak(random.get(), a.fd, random_budget, threads);
    random_items.resize(entries.size());
  });
  std::lock_guard<std::mutex> lock(random_items_mutex);
  std::unique_ptr<PakRandomItem>& item = random_items[i];
  if (!item) {
    item.reset(new PakRandomItem());
    const pak_entry e = record(i);
    setRandomItem_pak(random.get(), item.get(), e.stored_offset, e.record, e.has_metadata != 0,
                      e.crc32);
  }
  return item.get();
}

extern "C" {

const char* pak_status_text(pak_status status) {
  switch (status) {
    case PAK_OK: return "no error";
    case PAK_ERR_OPEN: return "cannot open";
    case PAK_ERR_SHORT: return "too short for a PAK header";
    case PAK_ERR_NOT_PAK: return "not a PAK archive";
    case PAK_ERR_INDEX_MEMORY: return "out of memory";
    case PAK_ERR_STORED_MEMORY: return "out of memory for the stored index";
    case PAK_ERR_INDEX: return "the index is damaged: it does not inflate within its declared size";
    case PAK_ERR_COPY: return "cannot write the copy of the archive";
    case PAK_ERR_DATA: return "does not inflate within its declared size";
    case PAK_ERR_NOT_FILE: return "not a file that can be extracted";
    case PAK_ERR_FOLDER: return "cannot open the folder";
    case PAK_ERR_CREATE: return "cannot create";
    case PAK_ERR_WRITE: return "cannot write";
    case PAK_ERR_OUTSIDE: return "lies outside the folder extracted into";
    case PAK_ERR_NAME: return "a name Windows cannot hold";
    case PAK_ERR_BLOCKED: return "can never be written";
    case PAK_ERR_MEMORY: return "out of memory";
    case PAK_ERR_INPUT_MEMORY: return "out of memory for the stored data";
    case PAK_ERR_OUTPUT_MEMORY: return "out of memory for the inflated data";
    case PAK_ERR_NOT_FOUND: return "not in the archive";
    case PAK_ERR_STOPPED: return "stopped";
    case PAK_ERR_INVALID: return "invalid argument";
    case PAK_ERR_READ: return "cannot read";
    case PAK_ERR_REFUSED: return "refused";
    case PAK_ERR_CHECKSUM: return "checksum mismatch";
  }
  return "unknown error";
}

const char* pak_version(void) { return PAK_VERSION; }

pak_archive* pak_archive_new(void) { return new (std::nothrow) pak_archive(); }

void pak_archive_free(pak_archive* archive) { delete archive; }

pak_status pak_set_threads(pak_archive* archive, int threads) {
  if (threads < 0 || threads > PAK_MAX_THREADS)
    return archive->fail(PAK_ERR_INVALID, "the number of threads is 1 to 256");
  archive->threads = threads == 0 ? 0 : capThreads_pak(threads);
  return PAK_OK;
}

pak_status pak_set_windows_names(pak_archive* archive, int on) {
  if (archive->planned) return archive->fail(PAK_ERR_INVALID, "the entries are placed already");
  archive->windows_names = on != 0;
  return PAK_OK;
}

pak_status pak_set_pipe_mode(pak_archive* archive, pak_pipe_mode mode) {
  if (archive->open) return archive->fail(PAK_ERR_INVALID, "the archive is open already");
  archive->pipe_mode = mode;
  return PAK_OK;
}

pak_status pak_set_read_progress(pak_archive* archive, pak_read_progress_fn fn, void* context) {
  archive->read_progress = fn;
  archive->read_progress_context = context;
  return PAK_OK;
}

pak_status pak_set_header_callback(pak_archive* archive, pak_header_fn fn, void* context) {
  archive->header_fn = fn;
  archive->header_context = context;
  return PAK_OK;
}

pak_status pak_set_random_access_budget(pak_archive* archive, size_t bytes) {
  if (archive->random) return archive->fail(PAK_ERR_INVALID, "random access has begun");
  archive->random_budget = bytes;
  return PAK_OK;
}

pak_status pak_open_fd(pak_archive* archive, int fd) {
  if (archive->open) {
    if (fd >= 0) closeFd_pak(fd);
    return archive->fail(PAK_ERR_INVALID, "the archive is open already");
  }
  archive->failure.clear();
  archive->missing = archive->expected = 0;
  PakLoadOptions load;
  load.copy_pipe = archive->pipe_mode == PAK_PIPE_COPY;
  if (archive->header_fn != nullptr)
    load.header_read = [archive](const PakHeader& h) {
      archive->header_fn(archive->header_context, &h);
    };
  if (archive->read_progress != nullptr)
    load.progress = [archive](uint64_t n) {
      archive->read_progress(archive->read_progress_context, n);
    };
  PakError error;
  if (loadArchive_pak(fd, load, &archive->a, &error) != 0) {
    PakError no_errno = error;
    no_errno.sys_errno = 0;
    std::string text = describeError_pak(no_errno);
    if (error.missing > 0 && error.code == PAK_ER_SHORT) {
      char t[96];
      snprintf(t, sizeof t, "the header: truncated: %" PRIu64 " of its %" PRIu64
               " bytes are missing", error.missing, error.expected);
      text = t;
    } else if (error.missing > 0 && error.code == PAK_ER_INDEX) {
      text = "the index: " + truncatedText(error.missing, error.expected);
    }
    archive->missing = error.missing;
    archive->expected = error.expected;
    return archive->fail(statusOfError(error.code), text, error.sys_errno);
  }
  archive->open = true;
  if (archive->a.seekable) {
    PakFileInfo st;
    archive->size = statFd_pak(archive->a.fd, &st) == 0 ? st.size : UINT64_MAX;
    // An index cut short may still inflate, from the zeros read in place of
    // its missing bytes.
    archive->missing = storedBytesMissing_pak(archive->size, PAK_HEADER_SIZE,
                                              archive->a.header.compressed_size);
    if (archive->missing != 0) archive->expected = archive->a.header.compressed_size;
  }
  archive->data_at = uint64_t(PAK_HEADER_SIZE) + archive->a.header.compressed_size;
  if (pak_status s = archive->judgeMetadata()) {
    Failure kept = archive->failure;
    archive->random.reset();
    closeArchive_pak(&archive->a);
    archive->open = false;
    archive->failure = kept;
    return s;
  }
  return PAK_OK;
}

// ---- Reading: the metadata block -------------------------------------------

// Takes the metadata block at the head of the data area where it is sound,
// and checks the index against it.
pak_status pak_archive::judgeMetadata() {
  metadata_state = PAK_METADATA_ABSENT;
  metadata = PakMetadata();
  uint64_t count = 0, first_stored = UINT64_MAX;
  indexFacts_pak(a.index, a.index_size, &count, &first_stored);
  const uint64_t want = metadataSize_pak(count);
  // A pipe read front to back: the block's bytes are taken off it only
  // where no item's stored bytes lie among them.
  if (!a.seekable && first_stored < want) return PAK_OK;
  if (want > (uint64_t(1) << 31)) return PAK_OK;  // more entries than an index holds
  std::string bytes;
  try {
    bytes.resize(size_t(want));
  } catch (const std::bad_alloc&) {
    return fail(PAK_ERR_MEMORY, "out of memory");
  }
  uint8_t* raw = reinterpret_cast<uint8_t*>(&bytes[0]);
  size_t got = a.seekable ? preadFully_pak(a.fd, data_at, raw, bytes.size())
                          : readFully_pak(a.fd, raw, bytes.size());
  if (!a.seekable) data_at += got;
  PakMetadataState state = PAK_METADATA_NONE;
  try {
    state = readMetadata_pak(raw, got, count, first_stored, &metadata);
  } catch (const std::bad_alloc&) {
    return fail(PAK_ERR_MEMORY, "out of memory");
  }
  if (state == PAK_METADATA_NONE) return PAK_OK;
  if (state != PAK_METADATA_SOUND) {
    metadata = PakMetadata();
    metadata_state = PAK_METADATA_DAMAGED;
    return PAK_OK;
  }
  if (crc32_pak(0, a.index, a.index_size) != metadata.index_crc32)
    return fail(PAK_ERR_CHECKSUM, "the index: checksum mismatch");
  metadata_state = PAK_METADATA_PRESENT;
  return PAK_OK;
}

extern "C" pak_metadata_state pak_archive_metadata(const pak_archive* archive) {
  return archive->open ? archive->metadata_state : PAK_METADATA_ABSENT;
}

pak_status pak_open_path(pak_archive* archive, const char* path) {
  if (archive->open) return archive->fail(PAK_ERR_INVALID, "the archive is open already");
  int fd = strcmp(path, "-") == 0 ? dupStdin_pak() : openReadPath_pak(path);
  if (fd < 0) return archive->fail(PAK_ERR_OPEN, "cannot open", errno);
  PakFileInfo st;
  if (statFd_pak(fd, &st) == 0 && st.kind == PAK_KIND_DIRECTORY) {
    closeFd_pak(fd);
    return archive->fail(PAK_ERR_OPEN, "cannot open", EISDIR);
  }
  return pak_open_fd(archive, fd);
}

const char* pak_archive_error(const pak_archive* archive) {
  return archive->failure.message.c_str();
}
pak_status pak_archive_status(const pak_archive* archive) { return archive->failure.status; }
int pak_archive_errno(const pak_archive* archive) { return archive->failure.sys_errno; }

uint64_t pak_archive_missing(const pak_archive* archive, uint64_t* expected) {
  if (expected != nullptr) *expected = archive->expected;
  return archive->missing;
}

pak_status pak_archive_header(const pak_archive* archive, PakHeader* header) {
  if (!archive->open) return PAK_ERR_INVALID;
  *header = archive->a.header;
  return PAK_OK;
}

uint64_t pak_archive_size(const pak_archive* archive) {
  return archive->open ? archive->size : UINT64_MAX;
}

pak_status pak_entry_count(pak_archive* archive, size_t* count) {
  *count = 0;
  if (pak_status s = archive->planEntries()) return s;
  *count = archive->entries.size();
  return PAK_OK;
}

const pak_entry* pak_entry_at(pak_archive* archive, size_t i) {
  if (archive->planEntries() != PAK_OK || i >= archive->entries.size()) return nullptr;
  pak_entry* out = &archive->given[archive->given_next];
  archive->given_next = (archive->given_next + 1) % pak_archive::kKeptRecords;
  *out = archive->record(i);
  return out;
}

pak_status pak_file_entries(pak_archive* archive, size_t file, const size_t** entries,
                            size_t* count) {
  if (pak_status s = archive->planEntries()) return s;
  if (file >= archive->plan.files.size())
    return archive->fail(PAK_ERR_INVALID, "no such file path");
  *entries = archive->plan.files[file].entries.data();
  *count = archive->plan.files[file].entries.size();
  return PAK_OK;
}

pak_status pak_find(pak_archive* archive, const char* path, size_t len, size_t* entry) {
  if (pak_status s = archive->planEntries()) return s;
  while (len > 0 && path[len - 1] == '/') len--;
  std::string_view key(path, len);
  PakPlan& plan = archive->plan;
  try {
    size_t f = findFile_pak(&plan, key);
    if (f != SIZE_MAX) {
      *entry = plan.files[f].entries.back();
      return PAK_OK;
    }
    size_t d = findDirectory_pak(&plan, key);
    if (d != SIZE_MAX) {
      *entry = plan.directories[d];
      return PAK_OK;
    }
  } catch (const std::bad_alloc&) {
    return archive->fail(PAK_ERR_MEMORY, "out of memory");
  }
  if (archive->windows_names) {
    std::string folded;
    foldWindowsCase_pak(key, &folded);
    auto w = archive->folded.find(folded);
    if (w != archive->folded.end()) {
      *entry = w->second;
      return PAK_OK;
    }
  }
  return archive->fail(PAK_ERR_NOT_FOUND, shownPath(std::string(key)) + ": not in the archive");
}

pak_status pak_select(pak_archive* archive, const char* const* operands, size_t count,
                      pak_selection** selection) {
  *selection = nullptr;
  if (pak_status s = archive->planEntries()) return s;
  try {
    std::unique_ptr<pak_selection> sel(new pak_selection());
    std::vector<std::string> args(operands, operands + count);
    PakSelection rule(args);
    const size_t n = archive->plan.entries.size();
    std::string path;
    if (count != 0) {
      for (size_t i = 0; i < n; i++) {
        path.assign(archive->resolvedPath(i));
        rule.noteLiteral(path);
      }
    }
    sel->selected.resize(n);
    for (size_t i = 0; i < n; i++) {
      // The top: extraction makes nothing for it, so it selects nothing.
      if (archive->resolvedPath(i).empty()) continue;
      if (count == 0) {
        sel->selected[i] = 1;
        continue;
      }
      path.assign(archive->resolvedPath(i));
      sel->selected[i] = rule.matches(path);
    }
    sel->unused = rule.unused();
    *selection = sel.release();
  } catch (const std::bad_alloc&) {
    return archive->fail(PAK_ERR_MEMORY, "out of memory");
  }
  return PAK_OK;
}

int pak_selected(const pak_selection* selection, size_t i) {
  return i < selection->selected.size() && selection->selected[i];
}
size_t pak_unused_count(const pak_selection* selection) { return selection->unused.size(); }
const char* pak_unused_at(const pak_selection* selection, size_t k) {
  return k < selection->unused.size() ? selection->unused[k].c_str() : nullptr;
}
void pak_selection_free(pak_selection* selection) { delete selection; }

int pak_match(const char* pattern, const char* name) {
  return matchPattern_pak(pattern, name) ? 1 : 0;
}

// -- Selections and placement: pak's extraction options --

pak_status pak_set_placement(pak_archive* archive, unsigned strip_components, int junk_paths) {
  if (!archive->open) return archive->fail(PAK_ERR_INVALID, "the archive is not open");
  if (archive->planned)
    return archive->fail(PAK_ERR_INVALID, "the entries are placed already");
  archive->strip_components = strip_components;
  archive->junk_paths = junk_paths != 0;
  return PAK_OK;
}

pak_status pak_exclude(pak_archive* archive, pak_selection* selection,
                       const char* const* patterns, size_t count) {
  if (pak_status s = archive->planEntries()) return s;
  try {
    std::string prefix, level;
    for (size_t i = 0; i < selection->selected.size() && i < archive->plan.entries.size(); i++) {
      if (!selection->selected[i]) continue;
      const std::string_view path = archive->resolvedPath(i);
      bool excluded = false;
      // Every level: the path up to it, and its name.
      for (size_t start = 0; start <= path.size() && !excluded;) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        prefix.assign(path.substr(0, end));
        level.assign(path.substr(start, end - start));
        for (size_t k = 0; k < count && !excluded; k++)
          excluded = matchPattern_pak(patterns[k], prefix.c_str()) ||
                     matchPattern_pak(patterns[k], level.c_str());
        start = end + 1;
      }
      if (excluded) selection->selected[i] = 0;
    }
  } catch (const std::bad_alloc&) {
    return archive->fail(PAK_ERR_MEMORY, "out of memory");
  }
  return PAK_OK;
}

// -- For pak's subcommands --
int pak_is_pattern(const char* text) { return isPattern_pak(text) ? 1 : 0; }

namespace {
// text into out as snprintf writes it; returns its whole length.
size_t copyShown(const std::string& text, char* out, size_t cap) {
  if (cap > 0) {
    size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}
}  // namespace

size_t pak_escape(const char* bytes, size_t len, char* out, size_t cap) {
  std::string text;
  appendEscaped_pak(&text, std::string(bytes, len));
  return copyShown(text, out, cap);
}

size_t pak_escape_name(const char* bytes, size_t len, char* out, size_t cap) {
  std::string text;
  appendShownName_pak(&text, std::string(bytes, len));
  return copyShown(text, out, cap);
}

size_t pak_escape_path(const char* bytes, size_t len, char* out, size_t cap) {
  std::string text;
  appendShownPath_pak(&text, std::string(bytes, len));
  return copyShown(text, out, cap);
}

void pak_catch_signals(void (*before_exit)(void)) { catchInterrupts_pak(before_exit); }

}  // extern "C"

// ---- Reading one file ------------------------------------------------------

namespace {

// A large item inflated on several threads by a run on a thread of the
// library's pool, its output handed to the reader's pulls through a ring of
// bytes allocated once (so that no piece costs an allocation or fresh pages).
// One writer, the run's ordered sink, and one reader, pak_read: each copies
// outside the lock, into or out of the part of the ring that the other does
// not touch until the counters move.
struct PieceQueue {
  static constexpr size_t kSize = size_t(8) << 20;
  std::unique_ptr<uint8_t[]> ring{new (std::nothrow) uint8_t[kSize]};
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t written = 0;  // bytes put into the ring so far
  uint64_t taken = 0;    // bytes taken out of it so far
  bool ended = false;
  bool cancelled = false;
  int result = PAK_ITEM_MORE;
  uint64_t produced = 0;

  // The sink: copies len bytes in as room frees up; -1 once cancelled.
  int put(const uint8_t* data, size_t len) {
    while (len > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [this] { return cancelled || written - taken < kSize; });
      if (cancelled) return -1;
      size_t at = size_t(written % kSize);
      size_t n = std::min({len, size_t(kSize - (written - taken)), kSize - at});
      lock.unlock();
      memcpy(ring.get() + at, data, n);
      lock.lock();
      written += n;
      cv.notify_all();
      data += n;
      len -= n;
    }
    return 0;
  }
};
}  // namespace

struct pak_reader {
  pak_archive* archive = nullptr;
  size_t entry = 0;
  PakItem item{};
  uint64_t offset = 0;  // where the next stored byte is read
  Failure failure;
  uint64_t produced = 0;
  bool done = false;      // every byte has been given out
  bool failed = false;
  // The metadata block's CRC-32 of the item, checked over every byte given
  // out (zeros included) once the last is reached; not again after
  // PAK_READ_VERIFY_FIRST checked it.
  bool check = false;
  uint32_t expected = 0;
  uint32_t crc = 0;

  // What pak_read draws from: held bytes, an item reader, or a parallel run.
  std::string held;
  size_t held_used = 0;
  bool holding = false;
  std::unique_ptr<PakItemReader> sequential;
  bool stream_done = false;  // the stream ended; zeros follow
  uint64_t given = 0;        // bytes given out so far
  // A failure the item reader met after making bytes: they are given out
  // first, as zlib makes them before it refuses, and the failure comes with
  // the next pull.
  pak_status pending = PAK_OK;
  std::unique_ptr<PakChunkMap> map;
  std::unique_ptr<PieceQueue> queue;
  std::unique_ptr<PakThreads> runner;

  PakRandomFile random_file;
  bool random_used = false;
  bool at_only = false;  // PAK_READ_AT_ONLY
  // pak_read_at from several threads at once: random_file.item and failure.
  mutable std::mutex at_mutex;

  ~pak_reader() { stopRun(); }

  pak_status fail(pak_status s, std::string text, int e = 0) {
    failed = true;
    return failure.set(s, std::move(text), e);
  }
  void stopRun() {
    if (queue) {
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->cancelled = true;
      }
      queue->cv.notify_all();
    }
    if (runner) runner->join();
    runner.reset();
    queue.reset();
  }
  bool startRun(const PakChunkMap* known);
  bool startSequential();
  int64_t pull(uint8_t* out, size_t len);
  bool settleEnd();
  // At the end of the item: false (failed) when its CRC-32 is not the block's.
  bool checkEnd() {
    if (!check) return true;
    check = false;
    if (crc == expected) return true;
    fail(PAK_ERR_CHECKSUM, pak_status_text(PAK_ERR_CHECKSUM));
    return false;
  }
};

bool pak_reader::startSequential() {
  sequential.reset(new (std::nothrow) PakItemReader());
  if (!sequential) return false;
  sequential->roomy = true;
  if (openItemReader_pak(sequential.get(), archive->a.fd, archive->a.header, item) != 0) {
    sequential.reset();
    return false;
  }
  return true;
}

bool pak_reader::startRun(const PakChunkMap* known) {
  queue.reset(new (std::nothrow) PieceQueue());
  runner.reset(new (std::nothrow) PakThreads());
  if (!queue || !queue->ring || !runner) {
    queue.reset();
    runner.reset();
    return false;
  }
  PieceQueue* q = queue.get();
  const int fd = archive->a.fd;
  const uint64_t at = itemOffset_pak(archive->a.header, item);
  const PakItem record = item;
  // One thread fewer than the archive's: the reader's own thread takes the output.
  const int threads = archive->threadCount() > 1 ? archive->threadCount() - 1 : 1;
  size_t started = runner->start(1, 0, [q, fd, at, record, threads, known](size_t) {
    auto sink = [q](uint64_t, const uint8_t* data, size_t len) { return q->put(data, len); };
    uint64_t produced = 0;
    int r = inflateItemOnThreads_pak(fd, at, record, threads, sink, true, &produced, nullptr,
                                     known);
    std::lock_guard<std::mutex> lock(q->mutex);
    q->ended = true;
    q->result = r;
    q->produced = produced;
    q->cv.notify_all();
  });
  if (started != 1) {
    runner.reset();
    queue.reset();
    return false;
  }
  return true;
}

int64_t pak_reader::pull(uint8_t* out, size_t len) {
  if (pending != PAK_OK) {
    fail(pending, pending == PAK_ERR_MEMORY ? "out of memory" : pak_status_text(pending));
    return -1;
  }
  if (holding) {
    size_t n = held.size() - held_used < len ? held.size() - held_used : len;
    memcpy(out, held.data() + held_used, n);
    held_used += n;
    return int64_t(n);
  }
  if (queue) {
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->cv.wait(lock, [this] { return queue->written > queue->taken || queue->ended; });
    if (queue->written > queue->taken) {
      size_t at = size_t(queue->taken % PieceQueue::kSize);
      size_t n = std::min({len, size_t(queue->written - queue->taken), PieceQueue::kSize - at});
      lock.unlock();
      memcpy(out, queue->ring.get() + at, n);
      lock.lock();
      queue->taken += n;
      queue->cv.notify_all();
      return int64_t(n);
    }
    int r = queue->result;
    uint64_t made = queue->produced;
    lock.unlock();
    stopRun();
    if (r == PAK_ITEM_DONE) {
      produced = made;
      stream_done = true;
      return 0;
    }
    if (r == PAK_ITEM_FAILED) {
      fail(PAK_ERR_DATA, pak_status_text(PAK_ERR_DATA));
      return -1;
    }
    if (r == PAK_PARALLEL_UNUSED && startSequential()) {
      // Nothing was given out by the run: the item reader starts over.
      return pull(out, len);
    }
    fail(PAK_ERR_MEMORY, "out of memory");
    return -1;
  }
  if (sequential) {
    for (;;) {
      size_t got = 0;
      int r = readItemPiece_pak(sequential.get(), out, len, &got);
      if (r == PAK_ITEM_FAILED) {
        bool memory = sequential->inflater.no_memory;
        closeItemReader_pak(sequential.get());
        sequential.reset();
        pending = memory ? PAK_ERR_MEMORY : PAK_ERR_DATA;
        return got > 0 ? int64_t(got) : pull(out, len);
      }
      if (r == PAK_ITEM_DONE) {
        produced = sequential->inflater.produced;
        closeItemReader_pak(sequential.get());
        sequential.reset();
        stream_done = true;
        if (got > 0) return int64_t(got);
        return 0;
      }
      if (got > 0) return int64_t(got);
    }
  }
  return 0;
}

// Once the declared size has been given out before the stream said it
// ended: whether it ends there (true) or runs past it, which refuses the
// item as one zlib call with that much space would (false, failed).
bool pak_reader::settleEnd() {
  if (queue) {
    // The run has room for no more: it ends or refuses.
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->cv.wait(lock, [this] { return queue->ended; });
    if (queue->written > queue->taken) {
      // More than the declared size: the run could not have made it.
      lock.unlock();
      fail(PAK_ERR_DATA, pak_status_text(PAK_ERR_DATA));
      return false;
    }
  }
  // A pull makes nothing more and returns 0 only where the stream ended.
  uint8_t none[1];
  const int64_t n = pull(none, 0);
  if (n == 0) return true;
  if (n > 0) fail(PAK_ERR_DATA, pak_status_text(PAK_ERR_DATA));
  return false;
}

namespace {

// Entry i as a file read at any offset: the plan made, the entry a file that
// extraction writes, the archive one that can be read at any offset.
pak_status readableFile(pak_archive* archive, size_t i, pak_entry* entry) {
  if (pak_status s = archive->planEntries()) return s;
  if (i >= archive->entries.size()) return archive->fail(PAK_ERR_INVALID, "no such entry");
  const pak_entry& e = archive->entries[i];
  if (e.kind != PAK_ENTRY_FILE || e.stop != PAK_STOP_NONE)
    return archive->fail(PAK_ERR_NOT_FILE, shownPath(e.path) + ": " +
                                               pak_status_text(PAK_ERR_NOT_FILE));
  if (!archive->a.seekable)
    return archive->fail(PAK_ERR_INVALID, "the archive is read front to back");
  *entry = e;
  return PAK_OK;
}

}  // namespace

extern "C" {

pak_status pak_reader_open(pak_archive* archive, size_t i, unsigned flags, pak_reader** reader) {
  *reader = nullptr;
  pak_entry e;
  if (pak_status s = readableFile(archive, i, &e)) return s;
  std::unique_ptr<pak_reader> r(new (std::nothrow) pak_reader());
  if (!r) return archive->fail(PAK_ERR_MEMORY, "out of memory");
  r->archive = archive;
  r->entry = i;
  r->item = e.record;
  r->check = e.has_metadata != 0;
  r->expected = e.crc32;
  const bool large = e.record.compressed_size >= PAK_PARALLEL_MIN_STORED &&
                     archive->threadCount() >= PAK_PARALLEL_MIN_THREADS;
  if (flags & PAK_READ_AT_ONLY) {
    r->at_only = true;
    *reader = r.release();
    return PAK_OK;
  }
  if (flags & PAK_READ_VERIFY_FIRST) {
    // Decide, keeping what the writing pass needs: a large item's chunk
    // borders and windows, or a small item's bytes.
    if (large) {
      r->map.reset(new (std::nothrow) PakChunkMap());
      if (!r->map) return archive->fail(PAK_ERR_MEMORY, "out of memory");
      uint64_t produced = 0;
      PakRangeCrc crc;
      PakDataSink sink;  // empty: only the decision is wanted
      if (r->check) sink = [&crc](uint64_t offset, const uint8_t* data, size_t len) {
        crc.add(offset, data, len);
      };
      int d = inflateItemOnThreads_pak(archive->a.fd, e.stored_offset, e.record,
                                       archive->threadCount(), sink, true, &produced,
                                       r->map.get());
      if (d == PAK_ITEM_FAILED)
        return archive->fail(PAK_ERR_DATA, shownPath(e.path) + ": " +
                                               pak_status_text(PAK_ERR_DATA));
      if (d == PAK_ITEM_DONE) {
        bool whole = false;
        if (r->check && (crc.total(e.record.extracted_size, &whole) != r->expected || !whole))
          return archive->fail(PAK_ERR_CHECKSUM, shownPath(e.path) + ": " +
                                                     pak_status_text(PAK_ERR_CHECKSUM));
        r->check = false;
        r->produced = produced;
        if (!r->startRun(r->map.get())) return archive->fail(PAK_ERR_MEMORY, "out of memory");
        *reader = r.release();
        return PAK_OK;
      }
      if (d != PAK_PARALLEL_UNUSED) return archive->fail(PAK_ERR_MEMORY, "out of memory");
    }
    constexpr size_t kHeld = size_t(8) << 20;
    if (!r->startSequential()) return archive->fail(PAK_ERR_MEMORY, "out of memory");
    std::string held;
    bool keep = true;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
    if (!piece) return archive->fail(PAK_ERR_MEMORY, "out of memory");
    uint32_t crc = 0;
    uint64_t pulled = 0;
    for (;;) {
      int64_t n = r->pull(piece.get(), PAK_PIECE_SIZE);
      if (n < 0) {
        pak_status s = r->failure.status;
        return archive->fail(s, shownPath(e.path) + ": " + r->failure.message);
      }
      if (n == 0) break;
      if (r->check) crc = crc32_pak(crc, piece.get(), size_t(n));
      pulled += uint64_t(n);
      if (keep && held.size() + size_t(n) <= kHeld) {
        held.append(reinterpret_cast<const char*>(piece.get()), size_t(n));
      } else if (keep) {
        keep = false;
        std::string().swap(held);
      }
    }
    if (r->check) {
      const uint64_t size = e.record.extracted_size;
      if (pulled > size || crc32Zeros_pak(crc, size - pulled) != r->expected)
        return archive->fail(PAK_ERR_CHECKSUM, shownPath(e.path) + ": " +
                                                   pak_status_text(PAK_ERR_CHECKSUM));
      r->check = false;
    }
    uint64_t produced = r->produced;
    if (keep) {
      r->held = std::move(held);
      r->holding = true;
    } else if (!r->startSequential()) {
      return archive->fail(PAK_ERR_MEMORY, "out of memory");
    }
    r->stream_done = false;
    r->produced = produced;
    *reader = r.release();
    return PAK_OK;
  }
  if (large ? !r->startRun(nullptr) : !r->startSequential())
    return archive->fail(PAK_ERR_MEMORY, "out of memory");
  *reader = r.release();
  return PAK_OK;
}

int64_t pak_read(pak_reader* reader, void* buf, size_t len) {
  if (reader->at_only) {
    reader->fail(PAK_ERR_INVALID, "the reader is read at offsets only");
    return -1;
  }
  if (reader->failed) return -1;
  if (len == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  const uint64_t size = reader->item.extracted_size;
  if (reader->given >= size) return reader->checkEnd() ? 0 : -1;
  if (uint64_t(len) > size - reader->given) len = size_t(size - reader->given);
  int64_t n = 0;
  if (!reader->stream_done) {
    n = reader->pull(out, len);
    if (n < 0) return -1;
    if (n == 0) reader->stream_done = true;
  }
  if (n == 0) {
    // The zeros extraction adds past a stream that ends short.
    memset(out, 0, len);
    n = int64_t(len);
  }
  if (reader->check) reader->crc = crc32_pak(reader->crc, out, size_t(n));
  reader->given += uint64_t(n);
  if (reader->given == size) {
    // A stream that runs past the declared size is refused after it: the
    // bytes come, the failure with the next read, as for any damage.
    if (!reader->stream_done && !reader->settleEnd()) return n;
    // The last bytes are held back where the item's CRC-32 differs.
    if (!reader->checkEnd()) return -1;
  }
  return n;
}

}  // extern "C"

namespace {

// The reader's failure for what checkItem_pak or readItemAt_pak returned.
void failRandom(pak_reader* reader, const PakRandomItem* item, int c) {
  std::lock_guard<std::mutex> lock(reader->at_mutex);
  if (c == PAK_RANDOM_FAILED && item->status.load() == PakItemCheck::kChecksum)
    reader->fail(PAK_ERR_CHECKSUM, pak_status_text(PAK_ERR_CHECKSUM));
  else if (c == PAK_RANDOM_FAILED) reader->fail(PAK_ERR_DATA, pak_status_text(PAK_ERR_DATA));
  else if (c == PAK_RANDOM_STOPPED) reader->fail(PAK_ERR_STOPPED, pak_status_text(PAK_ERR_STOPPED));
  else reader->fail(PAK_ERR_MEMORY, "out of memory");
}

// The reader's item, decided (the first time, through sink); 0 or what
// checkItem_pak returns, with the reader's failure set.
int checkReaderItem(pak_reader* reader, PakRandomItem** item, const PakDataSink& sink,
                    bool ordered = true) {
  try {
    *item = reader->archive->randomItem(reader->entry);
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(reader->at_mutex);
    reader->fail(PAK_ERR_MEMORY, "out of memory");
    return PAK_RANDOM_NO_MEMORY;
  }
  int c = checkItem_pak(reader->archive->random.get(), *item, sink, ordered);
  if (c != 0) {
    failRandom(reader, *item, c);
    return c;
  }
  // Set once, before any read of this reader's file goes on.
  std::lock_guard<std::mutex> lock(reader->at_mutex);
  if (reader->random_file.item == nullptr) reader->random_file.item = *item;
  return 0;
}

pak_status checkReader(pak_reader* reader, pak_data_fn data, void* context, bool ordered) {
  PakDataSink sink = nullptr;
  if (data != nullptr)
    sink = [data, context](uint64_t offset, const uint8_t* bytes, size_t len) {
      return data(context, offset, bytes, len) == 0 ? 0 : -1;
    };
  PakRandomItem* item = nullptr;
  if (checkReaderItem(reader, &item, sink, ordered) == 0) return PAK_OK;
  return pak_reader_status(reader);
}

}  // namespace

extern "C" {

pak_status pak_reader_check(pak_reader* reader, pak_data_fn data, void* context) {
  return checkReader(reader, data, context, true);
}

pak_status pak_reader_check_unordered(pak_reader* reader, pak_data_fn data, void* context) {
  return checkReader(reader, data, context, false);
}

int64_t pak_read_at(pak_reader* reader, uint64_t offset, void* buf, size_t len) {
  PakRandomItem* item = nullptr;
  if (checkReaderItem(reader, &item, nullptr) != 0) return -1;
  size_t got = 0;
  int c = readItemAt_pak(reader->archive->random.get(), &reader->random_file, offset, len,
                         static_cast<uint8_t*>(buf), &got);
  if (c == 0) return int64_t(got);
  failRandom(reader, item, c);
  return -1;
}

uint64_t pak_reader_produced(const pak_reader* reader) { return reader->produced; }
const char* pak_reader_error(const pak_reader* reader) { return reader->failure.message.c_str(); }
pak_status pak_reader_status(const pak_reader* reader) {
  std::lock_guard<std::mutex> lock(reader->at_mutex);
  return reader->failure.status;
}

void pak_reader_close(pak_reader* reader) {
  if (reader == nullptr) return;
  if (reader->random_file.item != nullptr)
    closeRandomFile_pak(reader->archive->random.get(), &reader->random_file);
  if (reader->sequential) closeItemReader_pak(reader->sequential.get());
  delete reader;
}

}  // extern "C"

// ---- Extracting --------------------------------------------------------------

namespace {

// The engine's results told to the caller's callbacks, in index order.
class Teller : public PakEngineObserver {
 public:
  Teller(pak_archive* archive, const pak_extract_options& options)
      : archive_(archive),
        options_(options),
        stop_on_failure_((options.flags & PAK_EXTRACT_STOP_ON_FAILURE) != 0 &&
                         (options.flags & PAK_EXTRACT_DECIDE_ONLY) == 0) {}

  int file(const PakPlacedEntry& entry, const PakFileResult& result) override {
    pak_outcome o{};
    o.event = PAK_EVENT_FILE;
    o.status = statusOfOutcome(result.outcome);
    o.sys_errno = result.sys_errno;
    o.kept = result.outcome == PAK_FILE_KEPT;
    o.damaged = result.damaged;
    o.produced = result.produced;
    files_done_++;
    bytes_done_ += entry.item().extracted_size;
    int r = tell(entry, &o);
    progress();
    return r;
  }
  int directory(const PakPlacedEntry& entry, const PakFileResult& result) override {
    pak_outcome o{};
    o.event = PAK_EVENT_DIRECTORY;
    o.status = statusOfOutcome(result.outcome);
    o.sys_errno = result.sys_errno;
    // Run in index order, a directory that exists already or cannot be made
    // is passed over (a file inside it then fails to open); only one outside
    // the folder, or one Windows cannot hold, ends the run.
    if (stop_on_failure_ && o.status != PAK_ERR_OUTSIDE && o.status != PAK_ERR_NAME)
      o.status = PAK_OK;
    return tell(entry, &o);
  }
  void blocked(const PakPlacedEntry& entry, int error) override {
    pak_outcome o{};
    o.event = PAK_EVENT_BLOCKED;
    o.status = PAK_ERR_BLOCKED;
    o.sys_errno = error;
    if (tell(entry, &o) != 0) stop_asked_ = true;
  }
  void stopped(const PakPlacedEntry& entry) override {
    pak_outcome o{};
    o.event = PAK_EVENT_STOPPED;
    o.status = entry.refused ? PAK_ERR_OUTSIDE : PAK_ERR_NOT_FILE;
    if (tell(entry, &o) != 0) stop_asked_ = true;
  }

  void setTotals(uint64_t files, uint64_t bytes) {
    files_total_ = files;
    bytes_total_ = bytes;
  }
  // The first failure, for the run's status and message.
  pak_status first = PAK_OK;
  std::string first_text;
  int first_errno = 0;
  bool stop_asked_ = false;

 private:
  // The outcome's record is the teller's, made for each outcome.
  int tell(const PakPlacedEntry& entry, pak_outcome* o) {
    const PakPlan& plan = archive_->plan;
    if (archive_->planned && !plan.entries.empty() && &entry >= &plan.entries.front() &&
        &entry <= &plan.entries.back()) {
      told_ = archive_->record(size_t(&entry - &plan.entries.front()));
    } else {
      fillEntry(entry, entry.number, archive_->a.index, archive_->a.index_size, &told_);
      fillMetadata(archive_->metadata, archive_->metadata_state == PAK_METADATA_PRESENT,
                   entry.number, &told_);
    }
    o->entry = &told_;
    if (o->status != PAK_OK && first == PAK_OK) {
      first = o->status;
      first_errno = o->sys_errno;
      const std::string named(o->event == PAK_EVENT_STOPPED && entry.refused
                                  ? entry.refusedPath()
                                  : entry.path());
      first_text = shownPath(named) + ": " + pak_status_text(o->status);
      if (o->sys_errno != 0) first_text += std::string(": ") + strerror(o->sys_errno);
    }
    int r = options_.on_outcome != nullptr ? options_.on_outcome(options_.context, o) : 0;
    if (r != 0) stop_asked_ = true;
    return r != 0 || (stop_on_failure_ && o->status != PAK_OK) ? -1 : 0;
  }
  void progress() {
    if (options_.on_progress != nullptr)
      options_.on_progress(options_.context, files_done_, files_total_, bytes_done_,
                           bytes_total_);
  }

  pak_archive* archive_;
  const pak_extract_options& options_;
  bool stop_on_failure_;
  pak_entry told_{};
  uint64_t files_done_ = 0, bytes_done_ = 0, files_total_ = 0, bytes_total_ = 0;
};

// Marks the directories that hold a selected entry, so that extraction
// makes them too.
void selectHoldingDirectories(PakPlan* plan, std::vector<char>* selected) {
  for (size_t i = 0; i < plan->entries.size(); i++) {
    if (!(*selected)[i]) continue;
    for (std::string_view up = parentOf_pak(plan->entries[i].path()); !up.empty();
         up = parentOf_pak(up)) {
      size_t d = findDirectory_pak(plan, up);
      if (d == SIZE_MAX || (*selected)[plan->directories[d]]) break;
      (*selected)[plan->directories[d]] = 1;
    }
  }
}

}  // namespace

extern "C" {

void pak_extract_options_init(pak_extract_options* options) { *options = pak_extract_options{}; }

pak_status pak_extract(pak_archive* archive, const char* folder,
                       const pak_extract_options* given) {
  if (!archive->open) return archive->fail(PAK_ERR_INVALID, "the archive is not open");
  pak_extract_options options;
  if (given != nullptr) options = *given;
  else pak_extract_options_init(&options);
  archive->failure.clear();
  const bool in_order = (options.flags & PAK_EXTRACT_STOP_ON_FAILURE) != 0;
  const bool decide = (options.flags & PAK_EXTRACT_DECIDE_ONLY) != 0;
  try {
    if (!in_order || decide || options.selection != nullptr || archive->strip_components != 0 ||
        archive->junk_paths) {
      if (pak_status s = archive->planEntries()) return s;
    }
    PakEngineOptions engine;
    engine.threads = options.threads > 0 ? capThreads_pak(options.threads)
                                         : archive->threadCount();
    engine.keep_existing = (options.flags & PAK_EXTRACT_KEEP_EXISTING) != 0;
    engine.windows_names = archive->windows_names;
    engine.metadata = archive->checks();
    engine.restore_modes = (options.flags & PAK_EXTRACT_RESTORE_MODES) != 0;
    engine.restore_times = (options.flags & PAK_EXTRACT_RESTORE_TIMES) != 0;
    // Read here, on the calling thread, before any worker creates a file.
    if (engine.metadata != nullptr && engine.restore_modes && !decide)
      engine.umask = fileCreationMask_pak();
    Teller teller(archive, options);
    std::vector<char> selected;
    if (archive->planned) {
      uint64_t files = 0, bytes = 0;
      for (size_t i = 0; i < archive->plan.entries.size(); i++) {
        const PakPlacedEntry& e = archive->plan.entries[i];
        if (e.directory || (options.selection && !pak_selected(options.selection, i))) continue;
        if (!decide && archive->verdicts[i] != PAK_VERDICT_WRITTEN) continue;
        files++;
        bytes += getU32_pak(e.record + 8);  // extracted_size
      }
      teller.setTotals(files, bytes);
      if (options.selection != nullptr) {
        selected = options.selection->selected;
        selectHoldingDirectories(&archive->plan, &selected);
      }
    }

    // Where the items' stored bytes come from: the archive, or a pipe read
    // front to back (a ring as it passes, or a copy of the rest).
    PakSource source;
    source.header = archive->a.header;
    source.fd = archive->a.fd;
    PakFd spill;
    PakStream* stream = nullptr;
    if (!archive->a.seekable) {
      std::vector<PakRange> ranges;
      PakPlacer placer;
      startPlacing_pak(&placer, archive->a.index, archive->a.index_size);
      PakPlacedEntry entry;
      while (placeNext_pak(&placer, &entry) == 1) {
        if (entry.directory) continue;
        PakRange r;
        r.offset = itemOffset_pak(archive->a.header, entry.item());
        r.size = entry.item().compressed_size;
        ranges.push_back(r);
      }
      // Where the pipe stands: past the index, and past the metadata block
      // where opening took it.
      uint64_t at = archive->data_at;
      if (rangesStream_pak(ranges)) {
        stream = openStream_pak(archive->a.fd, at, ranges);
        if (stream == nullptr)
          return archive->fail(PAK_ERR_INPUT_MEMORY, pak_status_text(PAK_ERR_INPUT_MEMORY));
        source.stream = stream;
        source.fd = -1;
      } else {
        spill.fd = spillStream_pak(archive->a.fd, at, "");
        if (spill.fd < 0) return archive->fail(PAK_ERR_COPY, "cannot copy the archive", errno);
        source.fd = spill.fd;
      }
    }
    struct StreamCloser {
      PakStream* s;
      ~StreamCloser() {
        if (s != nullptr) closeStream_pak(s);
      }
    } closer{stream};

    PakFd root;
    root.fd = strcmp(folder, ".") == 0 ? dupDir_pak(PAK_CWD) : openDirPath_pak(folder);
    if (root.fd < 0 && !decide)
      return archive->fail(PAK_ERR_FOLDER, shownPath(folder) + ": cannot open", errno);

    int r;
    if (decide) {
      r = decidePlan_pak(source, archive->plan, selected.empty() ? nullptr : &selected, engine,
                         &teller);
    } else if (in_order && options.selection == nullptr && archive->resolved_paths.empty()) {
      r = extractIndex_pak(source, archive->a.index, archive->a.index_size, root.fd, engine,
                           &teller);
    } else {
      r = extractPlan_pak(source, archive->plan, selected.empty() ? nullptr : &selected, root.fd,
                          engine, &teller);
    }
    if (teller.stop_asked_ && teller.first == PAK_OK)
      return archive->fail(PAK_ERR_STOPPED, "stopped");
    if (teller.first != PAK_OK) {
      archive->failure.status = teller.first;
      archive->failure.message = teller.first_text;
      archive->failure.sys_errno = teller.first_errno;
      return teller.first;
    }
    if (r != 0) return archive->fail(PAK_ERR_STOPPED, "stopped");
  } catch (const std::bad_alloc&) {
    return archive->fail(PAK_ERR_MEMORY, "out of memory");
  }
  return PAK_OK;
}

}  // extern "C"

// For the writer (pak_writer_add_stored): the descriptor the open archive's
// items are read at, -1 when there is none (not open, or a pipe read front
// to back).
int archiveItemsFd_pak(const pak_archive* archive) {
  return archive != nullptr && archive->open && archive->a.seekable ? archive->a.fd : -1;
}

// ---- Reading one file whole ---------------------------------------------------

namespace {

// Entry e's bytes into out (size bytes of room) by the item reader, in
// order on this thread, with their CRC-32 where check is set. Returns
// PAK_ITEM_DONE or PAK_ITEM_FAILED (*memory set where zlib ran out of
// memory), with *produced the bytes the stream made.
int inflateWhole(const pak_archive* archive, const pak_entry& e, uint8_t* out, uint64_t size,
                 bool check, uint32_t* crc, uint64_t* produced, bool* memory) {
  PakItemReader reader;
  reader.roomy = true;
  if (openItemReader_pak(&reader, archive->a.fd, archive->a.header, e.record) != 0) {
    *memory = true;
    return PAK_ITEM_FAILED;
  }
  // Past the declared size the stream only has its end to show: the
  // inflater refuses output beyond it.
  uint8_t past[64];
  uint64_t got = 0;
  int state = PAK_ITEM_MORE;
  while (state == PAK_ITEM_MORE) {
    const bool room = got < size;
    uint8_t* at = room ? out + got : past;
    size_t n = 0;
    state = readItemPiece_pak(&reader, at, room ? size_t(size - got) : sizeof past, &n);
    if (!room && n > 0) state = PAK_ITEM_FAILED;
    if (room && check && n > 0) *crc = crc32_pak(*crc, at, n);
    if (room) got += n;
  }
  *memory = state == PAK_ITEM_FAILED && reader.inflater.no_memory;
  *produced = got;
  closeItemReader_pak(&reader);
  return state;
}
}  // namespace

extern "C" pak_status pak_read_entry(pak_archive* archive, size_t i, void* buf, size_t len) {
  pak_entry e;
  if (pak_status s = readableFile(archive, i, &e)) return s;
  const uint64_t size = e.record.extracted_size;
  if (uint64_t(len) < size || (buf == nullptr && size > 0))
    return archive->fail(PAK_ERR_INVALID, shownPath(e.path) + ": " + std::to_string(size) +
                                              " bytes do not fit in " + std::to_string(len));
  uint8_t* out = static_cast<uint8_t*>(buf);
  const bool check = e.has_metadata != 0;
  auto failed = [&](pak_status s) {
    return archive->fail(s, shownPath(e.path) + ": " + pak_status_text(s));
  };
  uint64_t produced = 0;
  try {
    // A large item: each range the threads resolve is copied to its offset,
    // and its CRC-32 taken there, on the thread that resolved it.
    const int threads = archive->threadCount();
    if (e.record.compressed_size >= PAK_PARALLEL_MIN_STORED && threads >= PAK_PARALLEL_MIN_THREADS) {
      PakRangeCrc crc;
      PakDataSink sink = [&](uint64_t offset, const uint8_t* data, size_t n) {
        if (offset > size || n > size - offset) return -1;  // the inflater keeps within size
        memcpy(out + offset, data, n);
        if (check) crc.add(offset, data, n);
        return 0;
      };
      int d = inflateItemOnThreads_pak(archive->a.fd, e.stored_offset, e.record, threads, sink,
                                       false, &produced);
      if (d == PAK_ITEM_FAILED || d == PAK_PARALLEL_SINK) return failed(PAK_ERR_DATA);
      if (d == PAK_ITEM_DONE) {
        memset(out + produced, 0, size_t(size - produced));
        bool whole = false;
        if (check && (crc.total(size, &whole) != e.crc32 || !whole))
          return failed(PAK_ERR_CHECKSUM);
        return PAK_OK;
      }
      if (d != PAK_PARALLEL_UNUSED) return archive->fail(PAK_ERR_MEMORY, "out of memory");
    }
    uint32_t crc = 0;
    bool memory = false;
    if (inflateWhole(archive, e, out, size, check, &crc, &produced, &memory) != PAK_ITEM_DONE)
      return memory ? archive->fail(PAK_ERR_MEMORY, "out of memory") : failed(PAK_ERR_DATA);
    if (size > produced) memset(out + produced, 0, size_t(size - produced));
    if (check && crc32Zeros_pak(crc, size - produced) != e.crc32) return failed(PAK_ERR_CHECKSUM);
  } catch (const std::bad_alloc&) {
    return archive->fail(PAK_ERR_MEMORY, "out of memory");
  }
  return PAK_OK;
}
