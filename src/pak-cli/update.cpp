// SPDX-License-Identifier: MIT
// pak update ARCHIVE DIRECTORY... and pak delete ARCHIVE PATH...: write a new
// archive in place of ARCHIVE, replacing it only once the new one is
// complete (the writer's temporary file beside it, renamed over it). An entry
// that stays as it was has its stored bytes copied from the old archive as
// they are (pak_writer_add_stored); update compresses only the files that are
// new or changed. The operands, the list, the excludes and the prefix are
// pakcreate's, read by the same code (src/create).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cli.h"
#include "create.h"
#include "platform.h"
#include "threads.h"

namespace {

const char kUpdateUsage[] =
    "usage: pak update [-0 ... -9 | --best] [-j N] [-L] [-q] [--no-metadata] [--delete]\n"
    "                  [--exclude PATTERN]... [--prefix DIR/] ARCHIVE DIRECTORY...\n"
    "       pak update [OPTION...] -T LIST [--null] ARCHIVE [DIRECTORY]\n"
    "Write ARCHIVE anew from the trees, as pakcreate packs them, replacing it once\n"
    "the new archive is complete. A file whose size, mode and time are its entry's\n"
    "has its stored bytes copied as they are; only new and changed files are\n"
    "compressed. Entries no longer in the trees are kept, unless --delete.\n"
    "  -0 ... -9, --best, -j N, -L, --no-metadata, -T LIST, --null,\n"
    "  --exclude PATTERN, --prefix DIR/   as pakcreate takes them\n"
    "  --delete   leave out the entries that are no longer in the trees\n"
    "  -q         no closing line\n" PAK_STATUS_TEXT;

const char kDeleteUsage[] =
    "usage: pak delete [-0 ... -9 | --best] [-q] ARCHIVE PATH...\n"
    "Write ARCHIVE anew without the entries the PATHs select (paths or patterns,\n"
    "each with everything below it), replacing it once the new archive is\n"
    "complete; every other entry keeps its stored bytes as they are.\n"
    "  -0 ... -9, --best   the level the index is compressed at (default 6)\n"
    "  -q         no closing line\n" PAK_STATUS_TEXT;

constexpr char kBestOption = 5, kNoMetadataOption = 6, kNullOption = 7, kPrefixOption = 8,
               kDeleteOption = 9, kUpdateExcludeOption = 10;
const LongOption kUpdateLongs[] = {{"best", kBestOption},
                                   {"no-metadata", kNoMetadataOption},
                                   {"null", kNullOption},
                                   {"prefix", kPrefixOption, true},
                                   {"exclude", kUpdateExcludeOption, true},
                                   {"delete", kDeleteOption},
                                   {nullptr, 0}};
const LongOption kDeleteLongs[] = {{"best", kBestOption}, {nullptr, 0}};

struct WriterFree {
  void operator()(pak_writer* writer) const { pak_writer_free(writer); }
};
using Writer = std::unique_ptr<pak_writer, WriterFree>;

double secondsFrom(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ARCHIVE must be an archive file that a new one can replace: a pipe or a
// device is read once and cannot take one back.
int checkReplaceable(const std::string& sub, const std::string& archive) {
  PakFileInfo st;
  if (archive == "-") {
    message(sub + ": ARCHIVE is a file it replaces, not standard input");
    return kStatusUsage;
  }
  if (statAt_pak(PAK_CWD, archive.c_str(), true, &st) == 0 && st.kind != PAK_KIND_FILE &&
      st.kind != PAK_KIND_DIRECTORY) {
    archiveMessage(archive, "not a regular file: " + sub + " replaces an archive file");
    return kStatusFailed;
  }
  return 0;
}

// The entries of the old archive that a new one takes over, in index order:
// for each file path the last file entry there that extraction reaches
// (what extraction leaves), for each directory its first entry. Entries past
// where extraction stops are none. Their paths live as long as the archive.
// A file's size, mode and time come along, for the comparison with the
// trees' files.
struct OldEntry {
  std::string_view path;
  size_t index;
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  bool has_metadata = false;
};
struct OldEntries {
  std::vector<OldEntry> files;
  std::vector<OldEntry> dirs;
  std::unordered_map<std::string_view, size_t> file_at;  // path -> its place in files
};

// The entry extraction stops at, SIZE_MAX when it goes through to the end.
size_t stopEntry(pak_archive* archive, size_t count) {
  if (count == 0) return SIZE_MAX;
  const pak_entry* last = pak_entry_at(archive, count - 1);
  return last != nullptr && last->stop != PAK_STOP_NONE ? count - 1 : SIZE_MAX;
}

// The last entry at file path number file that extraction reaches (the one
// it stops at is not), SIZE_MAX for none.
size_t lastReached(pak_archive* archive, size_t file, size_t stop) {
  const size_t* entries = nullptr;
  size_t n = 0;
  if (pak_file_entries(archive, file, &entries, &n) != PAK_OK) return SIZE_MAX;
  while (n > 0 && entries[n - 1] >= stop) n--;
  return n > 0 ? entries[n - 1] : SIZE_MAX;
}

int readOld(const std::string& shown, pak_archive* archive, size_t count, OldEntries* old) {
  const size_t stop = stopEntry(archive, count);
  std::unordered_set<std::string_view> dirs;
  std::vector<pak_entry> batch(std::min<size_t>(count, 4096));
  for (size_t first = 0; first < count; first += batch.size()) {
    const size_t n = std::min(batch.size(), count - first);
    if (pak_entries(archive, first, n, batch.data()) != PAK_OK) {
      archiveMessage(shown, pak_archive_error(archive));
      return kStatusFailed;
    }
    for (size_t k = 0; k < n; k++) {
      const pak_entry& e = batch[k];
      if (e.stop != PAK_STOP_NONE || e.path_len == 0) continue;
      const std::string_view path(e.path, e.path_len);
      if (e.kind == PAK_ENTRY_FILE) {
        if (lastReached(archive, e.file, stop) != e.index) continue;
        old->file_at.emplace(path, old->files.size());
        old->files.push_back({path, e.index, e.size, e.mode, e.mtime_sec, e.mtime_nsec,
                              e.has_metadata != 0});
      } else if (dirs.insert(path).second) {
        old->dirs.push_back({path, e.index});
      }
    }
  }
  return 0;
}

// The old file at path: the last file entry there that extraction reaches,
// *found nullptr for none; false when the archive fails to say. The trees'
// files come in the order an archive made of them stores them, so the old
// file after the one found last (*next, moved on) is tried first. Where the
// path is not one of the old files' own, the archive's lookup is asked,
// which also finds an entry named in another case where the archive keeps
// Windows's names.
bool findOldFile(pak_archive* archive, const OldEntries& old, const std::string& path,
                 size_t stop, size_t* next, const OldEntry** found) {
  *found = nullptr;
  if (*next < old.files.size() && old.files[*next].path == path) {
    *found = &old.files[(*next)++];
    return true;
  }
  auto at = old.file_at.find(path);
  if (at == old.file_at.end()) {
    size_t i = 0;
    const pak_status s = pak_find(archive, path.data(), path.size(), &i);
    if (s == PAK_ERR_NOT_FOUND) return true;
    if (s != PAK_OK) return false;
    const pak_entry* e = pak_entry_at(archive, i);
    if (e == nullptr) return false;
    if (e->kind != PAK_ENTRY_FILE) return true;
    i = lastReached(archive, e->file, stop);
    if (i == SIZE_MAX) return true;
    e = pak_entry_at(archive, i);
    if (e == nullptr) return false;
    at = old.file_at.find(std::string_view(e->path, e->path_len));
    if (at == old.file_at.end()) return true;
  }
  *next = at->second + 1;
  *found = &old.files[at->second];
  return true;
}

// Orders old entries by the bytes of their paths.
void sortByPath(std::vector<OldEntry>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const OldEntry& x, const OldEntry& y) { return x.path < y.path; });
}

// Adds old entry i at its path, its stored bytes copied. A writer that
// writes the metadata block needs the entry's CRC-32: from an archive that
// carries none, the bytes are inflated and added as bytes instead.
pak_status keepEntry(pak_writer* writer, pak_archive* archive, size_t i) {
  const pak_entry* e = pak_entry_at(archive, i);
  const std::string path = pathOf(*e);
  pak_status s = pak_writer_add_stored(writer, path.c_str(), archive, i);
  if (s != PAK_ERR_INVALID || e->has_metadata) return s;
  std::string bytes(size_t(e->size), '\0');
  if (pak_read_entry(archive, i, &bytes[0], bytes.size()) != PAK_OK) return PAK_ERR_DATA;
  return pak_writer_add_bytes(writer, path.c_str(), bytes.data(), bytes.size());
}

void keepDirectory(pak_writer* writer, const pak_entry& e) {
  const std::string path = pathOf(e);
  if (pak_writer_add_directory(writer, path.c_str()) != PAK_OK) return;
  if (e.has_metadata)
    pak_writer_set_attributes(writer, path.c_str(), e.mode, e.mtime_sec, e.mtime_nsec);
}

// The writer's failure, named as pak names what it writes.
int writerFailure(const std::string& sub, const Writer& writer) {
  message(sub + ": " + pak_writer_error(writer.get()));
  return kStatusFailed;
}

// "pak update: a.pak: 3 changed, ..." on standard error.
void closingLine(const std::string& sub, const std::string& archive, const char* what) {
  const std::string line = "pak " + sub + ": " + shownFilePath(archive) + ": " + what + "\n";
  long long ignored = writeFd_pak(2, line.data(), line.size());
  (void)ignored;
}

// Takes a level option (-0 ... -9, --best) into *level; false for any other.
bool takeLevel(const std::pair<char, std::string>& o, int* level) {
  if (o.first >= '0' && o.first <= '9') {
    *level = o.first - '0';
    return true;
  }
  if (o.first == kBestOption) {
    *level = PAK_LEVEL_BEST;
    return true;
  }
  return false;
}

}  // namespace

int runUpdate(int argc, char** argv) {
  // A signal from outside removes the new archive's temporary file: the old
  // one stays as it was.
  pak_catch_signals(nullptr);
  ParsedOptions parsed;
  if (int s = parseOptions(argc, argv, "0123456789j:LqT:", kUpdateUsage, &parsed, kUpdateLongs))
    return s;
  if (parsed.help) return printHelp(kUpdateUsage);
  int level = 6;
  unsigned threads = 0;
  bool follow = false, quiet = false, metadata = true, remove_missing = false;
  SourceOptions sources;
  for (const auto& o : parsed.options) {
    if (takeLevel(o, &level)) continue;
    switch (o.first) {
      case 'j':
        threads = parseThreads(o.second);
        if (threads == 0)
          return usageError("update: -j " + echoed(o.second) + ": the number of threads is 1 to 256",
                            kUpdateUsage);
        break;
      case 'L':
        follow = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'T':
        sources.list = o.second;
        break;
      case kNoMetadataOption:
        metadata = false;
        break;
      case kNullOption:
        sources.null_list = true;
        break;
      case kUpdateExcludeOption:
        sources.excludes.push_back(o.second);
        break;
      case kDeleteOption:
        remove_missing = true;
        break;
      case kPrefixOption:
        if (!normalPath(o.second, &sources.prefix) || sources.prefix.empty())
          return usageError("update: --prefix " + echoed(o.second) +
                                ": a path of the archive, levels joined by \"/\", none \"..\"",
                            kUpdateUsage);
        break;
    }
  }
  const bool listed = !sources.list.empty();
  if (sources.null_list && !listed)
    return usageError("update: --null reads a list: -T LIST", kUpdateUsage);
  if (parsed.operands.size() < (listed ? 1u : 2u))
    return usageError("update: too few arguments", kUpdateUsage);
  if (listed && parsed.operands.size() > 2)
    return usageError("update: too many arguments: a list's paths lie below one DIRECTORY",
                      kUpdateUsage);
  const std::string archive_path = parsed.operands[0];
  sources.directories.assign(parsed.operands.begin() + 1, parsed.operands.end());
  if (int s = checkReplaceable("update", archive_path)) return s;
  for (const std::string& dir : sources.directories) {
    PakFileInfo st;
    if (statAt_pak(PAK_CWD, dir.c_str(), true, &st) != 0) {
      message("update: " + shownFilePath(dir) + ": cannot open: " + strerror(errno));
      return kStatusFailed;
    }
    if (st.kind != PAK_KIND_DIRECTORY) {
      message("update: " + shownFilePath(dir) + ": not a directory");
      return kStatusFailed;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  // The old archive is opened, its index read and planned, and its entries
  // listed on a thread of its own while the trees are read; what goes wrong
  // with it is told before anything else.
  OpenArchive archive;
  size_t count = 0;
  OldEntries old;
  int open_status = 0;
  std::exception_ptr open_failed;  // no memory, told on this thread
  auto openOld = [&](size_t) {
    try {
      open_status = openForCli(archive_path, &archive);
      if (open_status == 0 && countEntries(archive_path, archive.get(), &count) != 0)
        open_status = kStatusFailed;
      if (open_status == 0) open_status = readOld(archive_path, archive.get(), count, &old);
    } catch (...) {
      open_failed = std::current_exception();
    }
  };
  PakThreads opener;
  if (opener.start(1, 0, openOld) == 0) openOld(0);
  auto oldFailed = [&] {
    opener.join();
    if (open_failed) std::rethrow_exception(open_failed);
    return open_status;
  };

  Writer writer(pak_writer_new());
  if (!writer) {
    if (int s = oldFailed()) return s;
    archiveMessage(archive_path, "out of memory");
    return kStatusFailed;
  }
  if (pak_writer_set_level(writer.get(), level) != PAK_OK ||
      pak_writer_set_threads(writer.get(), int(threads)) != PAK_OK ||
      pak_writer_set_follow_links(writer.get(), follow) != PAK_OK ||
      pak_writer_set_metadata(writer.get(), metadata) != PAK_OK ||
      pak_writer_open_path(writer.get(), archive_path.c_str()) != PAK_OK) {
    if (int s = oldFailed()) return s;
    return writerFailure("update", writer);
  }

  ScanLimits limits;
  limits.follow_links = follow;
  limits.excludes = sources.excludes;
  limits.threads = int(threads);
  leaveOutDestination(writer.get(), &limits);
  Gathered gathered;
  std::vector<std::string> skipped;
  Refusals refused;
  Failure failure;
  const int gather_status = gatherSources(sources, limits, &gathered, &skipped, &refused, &failure);
  if (int s = oldFailed()) return s;
  pak_archive* a = archive.get();
  const size_t stop = stopEntry(a, count);
  if (gather_status != 0) {
    if (refused.named.empty()) message("update: " + failureText(failure));
    for (const Failure& f : refused.named) message("update: " + failureText(f));
    if (refused.more != 0)
      message("update: and " + std::to_string(refused.more) +
              " more refused; the archive was left as it was");
    return kStatusFailed;
  }

  uint64_t changed = 0, added = 0, removed = 0, copied = 0;
  // The old entries a file of the trees takes the place of.
  std::vector<bool> matched(count, false);
  size_t next_old = 0;
  if (!addGathered(writer.get(), gathered, [](const GatheredFile&) { return false; }))
    return writerFailure("update", writer);
  for (const GatheredFile& f : gathered.files) {
    const OldEntry* o = nullptr;
    if (!findOldFile(a, old, f.path, stop, &next_old, &o)) {
      archiveMessage(archive_path, pak_archive_error(a));
      return kStatusFailed;
    }
    if (o != nullptr) {
      matched[o->index] = true;
      const bool same = o->has_metadata && o->size == f.status.size &&
                        o->mode == (f.status.mode & 0777) && o->mtime_sec == f.status.mtime_sec &&
                        o->mtime_nsec == f.status.mtime_nsec;
      if (same && pak_writer_add_stored(writer.get(), f.path.c_str(), a, o->index) == PAK_OK) {
        copied++;
        continue;
      }
      if (same && pak_writer_status(writer.get()) != PAK_ERR_NOT_FILE &&
          pak_writer_status(writer.get()) != PAK_ERR_INVALID)
        return writerFailure("update", writer);
      changed++;
    } else {
      added++;
    }
    if (pak_writer_add_file_below(writer.get(), f.path.c_str(), f.top.c_str(), f.below.c_str()) !=
        PAK_OK)
      return writerFailure("update", writer);
  }
  std::unordered_set<std::string_view> dirs_in_tree;
  for (const GatheredDir& d : gathered.dirs) dirs_in_tree.insert(d.path);
  // What the trees no longer hold: kept, unless --delete or the trees now
  // hold something else at its path or above it; taken in the order of
  // their paths, so that of two that cannot both stand the same one stays.
  std::vector<OldEntry> missing;
  for (const OldEntry& o : old.files)
    if (!matched[o.index]) missing.push_back(o);
  sortByPath(&missing);
  for (const OldEntry& o : missing) {
    if (remove_missing || dirs_in_tree.count(o.path) != 0) {
      removed++;
      continue;
    }
    pak_status s = keepEntry(writer.get(), a, o.index);
    if (s == PAK_OK) {
      copied++;
    } else if (s == PAK_ERR_REFUSED) {
      removed++;  // a directory of the trees stands there, or a file above it
    } else {
      if (s == PAK_ERR_DATA) {
        archiveMessage(archive_path, escaped(std::string(o.path)) + ": " + pak_archive_error(a));
        return kStatusFailed;
      }
      return writerFailure("update", writer);
    }
  }
  if (!remove_missing)
    for (const OldEntry& o : old.dirs)
      if (dirs_in_tree.count(o.path) == 0) keepDirectory(writer.get(), *pak_entry_at(a, o.index));

  if (pak_writer_finish(writer.get()) != PAK_OK) return writerFailure("update", writer);
  for (const std::string& path : skipped) message("update: " + shownFilePath(path) + ": the archive itself is not packed");
  if (!quiet) {
    char line[200];
    snprintf(line, sizeof line, "%llu changed, %llu added, %llu removed, %llu copied in %.1f s",
             (unsigned long long)changed, (unsigned long long)added,
             (unsigned long long)removed, (unsigned long long)copied, secondsFrom(start));
    closingLine("update", archive_path, line);
  }
  return 0;
}

int runDelete(int argc, char** argv) {
  pak_catch_signals(nullptr);
  ParsedOptions parsed;
  if (int s = parseOptions(argc, argv, "0123456789q", kDeleteUsage, &parsed, kDeleteLongs))
    return s;
  if (parsed.help) return printHelp(kDeleteUsage);
  int level = 6;
  bool quiet = false;
  for (const auto& o : parsed.options) {
    if (takeLevel(o, &level)) continue;
    if (o.first == 'q') quiet = true;
  }
  if (parsed.operands.size() < 2) return usageError("delete: too few arguments", kDeleteUsage);
  const std::string archive_path = parsed.operands[0];
  const std::vector<std::string> paths(parsed.operands.begin() + 1, parsed.operands.end());
  if (int s = checkReplaceable("delete", archive_path)) return s;

  const auto start = std::chrono::steady_clock::now();
  OpenArchive archive;
  if (int s = openForCli(archive_path, &archive)) return s;
  pak_archive* a = archive.get();
  size_t count = 0;
  if (countEntries(archive_path, a, &count) != 0) return kStatusFailed;
  OwnedSelection selection;
  if (selectEntries(archive_path, a, paths, &selection) != 0) return kStatusFailed;
  // A PATH that selects nothing is most likely a mistake: nothing is written.
  if (nameUnused(archive_path, selection)) return kStatusFailed;
  OldEntries old;
  if (int s = readOld(archive_path, a, count, &old)) return s;
  sortByPath(&old.files);

  Writer writer(pak_writer_new());
  if (!writer) {
    archiveMessage(archive_path, "out of memory");
    return kStatusFailed;
  }
  const bool metadata = pak_archive_metadata(a) == PAK_METADATA_PRESENT;
  if (pak_writer_set_level(writer.get(), level) != PAK_OK ||
      pak_writer_set_metadata(writer.get(), metadata) != PAK_OK ||
      pak_writer_open_path(writer.get(), archive_path.c_str()) != PAK_OK)
    return writerFailure("delete", writer);
  uint64_t removed = 0, copied = 0;
  for (const OldEntry& o : old.files) {
    if (isSelected(selection, o.index)) {
      removed++;
      continue;
    }
    if (keepEntry(writer.get(), a, o.index) != PAK_OK) return writerFailure("delete", writer);
    copied++;
  }
  for (const OldEntry& o : old.dirs)
    if (!isSelected(selection, o.index)) keepDirectory(writer.get(), *pak_entry_at(a, o.index));
  if (pak_writer_finish(writer.get()) != PAK_OK) return writerFailure("delete", writer);
  if (!quiet) {
    char line[160];
    snprintf(line, sizeof line, "%llu removed, %llu copied in %.1f s",
             (unsigned long long)removed, (unsigned long long)copied, secondsFrom(start));
    closingLine("delete", archive_path, line);
  }
  return 0;
}
