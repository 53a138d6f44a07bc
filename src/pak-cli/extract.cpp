// SPDX-License-Identifier: MIT
// pak extract: the tree extraction leaves, below a folder of the user's,
// made through the library's extraction on several threads.
//
// The run goes on past failures: for each file path the last entry that
// inflates is written there, entries that can never be written are named,
// and every file and directory is made below the one folder, no level of a
// path looked up through a symbolic link that leads out of it. The outcomes
// come in index order; the failures are gathered and named once the
// progress line is gone.
//
// Where the archive carries the metadata block, each file's bytes are
// checked against its CRC-32 (a mismatch leaves no file), and files and
// directories get the block's modes, under the umask, and modification
// times, unless told otherwise.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "cli.h"
#include "platform.h"
#include "progress.h"
#include "threads.h"

namespace {

const char kUsage[] =
    "usage: pak extract [-C DIR] [-k] [-m] [--no-same-permissions] [-q] [-j N]\n"
    "                   [--exclude PATTERN]... [--strip-components N] [--junk-paths]\n"
    "                   ARCHIVE [PATH...]\n"
    "Extract the archive, or only the entries at or below each PATH (a path or\n"
    "a shell pattern) with the directories that hold them, into DIR (default:\n"
    "the current folder). A file the end of the archive cuts short is written\n"
    "as pakextract writes it and named as truncated. Where the archive carries\n"
    "checksums, a file whose bytes do not match its CRC-32 is named as a\n"
    "checksum mismatch and not written, and the modes (under the umask) and\n"
    "modification times it carries are restored.\n"
    "  -C DIR  extract into DIR, which is made if it does not exist\n"
    "  -k      keep files that exist already (counted as skipped)\n"
    "  -m      leave modification times alone (the time of extraction)\n"
    "  --no-same-permissions\n"
    "          leave modes alone (what the umask gives)\n"
    "  -q      no progress or summary on a terminal\n"
    "  -j N    write files on N threads (default: one per CPU)\n"
    "  --exclude PATTERN\n"
    "          leave out the entries whose path, or the name of one of its\n"
    "          levels, matches PATTERN, and everything below a directory it\n"
    "          matches (after PATH selects; may be given again)\n"
    "  --strip-components N\n"
    "          drop the first N levels of every path; an entry with N levels\n"
    "          or fewer is left out\n"
    "  --junk-paths\n"
    "          every file into DIR by its last level, a later one at the same\n"
    "          name winning; no directory is made\n" PAK_STATUS_TEXT;

// The code --no-same-permissions is recorded under.
constexpr char kNoSamePermissions = 1;
const LongOption kLongOptions[] = {{"no-same-permissions", kNoSamePermissions},
                                   {"exclude", kExcludeOption, true},
                                   {"strip-components", kStripOption, true},
                                   {"junk-paths", kJunkOption},
                                   {nullptr, 0}};

// Makes dir and the folders above it that are missing.
int makeFolder(const std::string& dir) {
  if (makeDirAt_pak(PAK_CWD, dir.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -1;
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash == std::string::npos || slash == 0) return -1;
  if (makeFolder(dir.substr(0, slash)) != 0) return -1;
  return makeDirAt_pak(PAK_CWD, dir.c_str(), 0777) == 0 || errno == EEXIST ? 0 : -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The directory that holds a path ("" for the top).
std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// What a failed outcome says: a path that meets a link on disk that is not
// followed (absolute, or leading out of the folder) says so, not what the
// system said of the link; the rest carry the system's reason.
std::string failureText(const pak_outcome& o) {
  if (o.status == PAK_ERR_OUTSIDE) return "a symbolic link on disk, not followed";
  if (o.status == PAK_ERR_NAME) return pak_status_text(o.status);
  std::string text = o.status == PAK_ERR_INPUT_MEMORY || o.status == PAK_ERR_OUTPUT_MEMORY
                         ? pak_status_text(PAK_ERR_MEMORY)
                         : pak_status_text(o.status);
  if (o.sys_errno != 0) text += std::string(": ") + strerror(o.sys_errno);
  return text;
}

// Gathers the failures, to be shown once the progress line is gone, and
// counts what was done.
class Reporter {
 public:
  explicit Reporter(PakProgress* meter) : meter_(meter) {}

  void outcome(const pak_outcome& o) {
    const pak_entry& entry = *o.entry;
    if (o.status != PAK_OK) told_failure = true;
    switch (o.event) {
      case PAK_EVENT_FILE: file(entry, o); break;
      case PAK_EVENT_DIRECTORY:
        if (o.status != PAK_OK) failures.push_back({pathOf(entry), true, failureText(o)});
        break;
      case PAK_EVENT_BLOCKED:
        // The archive itself puts a file above it or a directory at its
        // path, or its directory is not there when it comes.
        failures.push_back(
            {pathOf(entry), false, std::string("cannot create: ") + strerror(o.sys_errno)});
        failed++;
        break;
      case PAK_EVENT_STOPPED: break;  // named from the entries, after the rest
    }
  }
  void progress(uint64_t files_done) { meter_->update(files_done, bytes); }

  // The messages, in the order of the failures: a directory that could not
  // be made is named once, with the count of the entries below it, which
  // fail with it and are not named.
  std::vector<std::string> messages() const {
    std::unordered_map<std::string_view, size_t> below;  // failed directory -> entries
    for (const Failure& f : failures)
      if (f.directory) below.emplace(f.path, 0);
    std::vector<char> named(failures.size(), 1);
    for (size_t i = 0; i < failures.size() && !below.empty(); i++) {
      std::string_view top;
      for (std::string_view up = parentOf(failures[i].path); !up.empty(); up = parentOf(up))
        if (below.count(up) != 0) top = up;
      if (top.empty()) continue;
      below[top]++;
      named[i] = 0;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < failures.size(); i++) {
      if (!named[i]) continue;
      const Failure& f = failures[i];
      out.push_back(shownPath(f.path, f.directory) + ": " + f.text);
      auto n = f.directory ? below.find(f.path) : below.end();
      if (n != below.end() && n->second != 0)
        out.push_back(shownPath(f.path, true) + ": " + counted(n->second, "entry") +
                      " below it not extracted");
    }
    return out;
  }

  // Names each later entry at a path that was passed over as a checksum
  // mismatch where it inflated to other bytes (an archive with checksums);
  // the run tells only how many were passed over. After the run.
  void nameMismatches(pak_archive* archive) {
    for (Failure& f : failures) {
      if (f.passed_over == SIZE_MAX) continue;
      const size_t* entries = nullptr;
      size_t n = 0;
      if (pak_file_entries(archive, f.file, &entries, &n) != PAK_OK) continue;
      // Tried from the last back, as the run tries them.
      if (f.passed_over >= n || entries[n - 1 - f.passed_over] <= f.shown) continue;
      pak_reader* reader = nullptr;
      if (pak_reader_open(archive, entries[n - 1 - f.passed_over], PAK_READ_VERIFY_FIRST,
                          &reader) == PAK_ERR_CHECKSUM)
        f.text = pak_status_text(PAK_ERR_CHECKSUM);
      pak_reader_close(reader);
    }
  }

  struct Failure {
    std::string path;
    bool directory;
    std::string text;
    // A later entry at a file path passed over: the path's number, the entry
    // whose outcome told it, and which of those after it, from the last.
    size_t file = SIZE_MAX, shown = SIZE_MAX, passed_over = SIZE_MAX;
  };
  std::vector<Failure> failures;
  size_t truncated = 0;
  size_t written = 0, kept = 0, failed = 0;
  uint64_t bytes = 0;
  bool told_failure = false;  // some outcome was a failure

 private:
  void file(const pak_entry& entry, const pak_outcome& o) {
    const std::string path = pathOf(entry);
    for (size_t i = 0; i < o.damaged; i++)
      failures.push_back(
          {path, false, "does not inflate within its declared size", entry.file, entry.index, i});
    if (o.status == PAK_OK && !o.kept) {
      written++;
      bytes += entry.record.extracted_size;
      if (entry.missing != 0) {
        failures.push_back({path, false, truncatedText(entry.missing, entry.record.compressed_size)});
        truncated++;
      }
    } else if (o.status == PAK_OK) {
      kept++;
    } else if ((o.status == PAK_ERR_DATA || o.status == PAK_ERR_CHECKSUM) && entry.missing != 0) {
      // Whatever its stream made of the zeros read in place of what is missing.
      failures.push_back({path, false, truncatedText(entry.missing, entry.record.compressed_size)});
      truncated++;
    } else {
      failures.push_back({path, false, failureText(o)});
      failed++;
    }
  }

  PakProgress* meter_;
};

int tellOutcome(void* context, const pak_outcome* outcome) {
  static_cast<Reporter*>(context)->outcome(*outcome);
  return 0;
}

void tellProgress(void* context, uint64_t files_done, uint64_t, uint64_t, uint64_t) {
  static_cast<Reporter*>(context)->progress(files_done);
}

}  // namespace

int runExtract(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "C:kmqj:", kUsage, &parsed, kLongOptions))
    return status;
  if (parsed.help) return printHelp(kUsage);
  std::string dir = ".";
  bool keep = false, quiet = false, modes = true, times = true;
  int threads = defaultThreads_pak();
  Placement placement;
  for (const auto& o : parsed.options) {
    if (int taken = takePlacement(o, "extract", kUsage, &placement)) {
      if (taken != 1) return taken;
      continue;
    }
    switch (o.first) {
      case 'C':
        dir = o.second;
        if (dir.empty()) return usageError("extract: -C takes a folder", kUsage);
        break;
      case 'k':
        keep = true;
        break;
      case 'm':
        times = false;
        break;
      case kNoSamePermissions:
        modes = false;
        break;
      case 'q':
        quiet = true;
        break;
      case 'j':
        if ((threads = int(parseThreads(o.second))) == 0)
          return usageError("extract: -j takes a number of threads from 1 to 256", kUsage);
        break;
    }
  }
  if (parsed.operands.empty()) return usageError("extract: no archive given", kUsage);
  const std::string archive_path = parsed.operands[0];
  const std::vector<std::string> operands(parsed.operands.begin() + 1, parsed.operands.end());
  auto start = std::chrono::steady_clock::now();

  PakProgress meter("", !quiet);
  OpenArchive archive;
  if (int status = openForCli(archive_path, &archive, &meter)) return status;
  pak_archive* a = archive.get();
  size_t count = 0;
  OwnedSelection selection;
  if (int status = placeEntries(archive_path, a, placement)) return status;
  if (int status = countEntries(archive_path, a, &count)) return status;
  if (int status = selectEntries(archive_path, a, operands, placement.excludes, &selection))
    return status;

  // What the run makes or names, and the files and bytes it writes.
  uint64_t total_files = 0, total_bytes = 0;
  bool any = false;
  for (size_t i = 0; i < count; i++) {
    const pak_entry& e = *pak_entry_at(a, i);
    if (!isSelected(selection, i)) continue;
    if (e.verdict == PAK_VERDICT_WRITTEN) {
      total_files++;
      total_bytes += e.record.extracted_size;
    }
    if (e.verdict == PAK_VERDICT_WRITTEN || e.verdict == PAK_VERDICT_BLOCKED ||
        e.verdict == PAK_VERDICT_NAME || e.verdict == PAK_VERDICT_DIRECTORY)
      any = true;
  }

  int status = 0;
  meter.setTotals(total_files, total_bytes);
  Reporter reporter(&meter);
  if (any || selection.get() == nullptr) {
    if (makeFolder(dir) != 0) {
      message(shownFilePath(dir) + ": cannot create: " + strerror(errno));
      return kStatusFailed;
    }
    pak_catch_signals(PakProgress::clearStandardError);
    pak_extract_options options;
    pak_extract_options_init(&options);
    if (keep) options.flags |= PAK_EXTRACT_KEEP_EXISTING;
    if (modes) options.flags |= PAK_EXTRACT_RESTORE_MODES;
    if (times) options.flags |= PAK_EXTRACT_RESTORE_TIMES;
    options.threads = threads;
    options.selection = selection.get();
    options.on_outcome = tellOutcome;
    options.on_progress = tellProgress;
    options.context = &reporter;
    pak_status run = pak_extract(a, dir.c_str(), &options);
    meter.clear();
    if (run == PAK_ERR_FOLDER) {
      message(pak_archive_error(a));
      return kStatusFailed;
    }
    if (run != PAK_OK && !reporter.told_failure) {
      // The run itself failed, before any outcome.
      archiveMessage(archive_path, pak_archive_error(a));
      return kStatusFailed;
    }
  }

  if (!reporter.failures.empty()) status = kStatusFailed;
  if (pak_archive_metadata(a) == PAK_METADATA_PRESENT) reporter.nameMismatches(a);
  for (const std::string& m : reporter.messages()) archiveMessage(archive_path, m);
  // One file is left where the archive holds two: named, as a failure.
  for (const std::string& m : windowsCollisions(a, count, selection)) {
    archiveMessage(archive_path, m);
    status = kStatusFailed;
  }
  if (count > 0 && pak_entry_at(a, count - 1)->stop != PAK_STOP_NONE) {
    archiveMessage(archive_path, stopText(*pak_entry_at(a, count - 1)));
    status = kStatusFailed;
  }
  if (nameUnused(archive_path, selection)) status = kStatusFailed;
  if (!quiet && terminalFd_pak(2)) {
    char text[200];
    snprintf(text, sizeof text, "pak: %zu files, %s in %.2f s", reporter.written,
             humanBytes(reporter.bytes).c_str(), secondsSince(start));
    std::string line = text;
    if (reporter.kept != 0) line += ", " + std::to_string(reporter.kept) + " skipped";
    if (reporter.failed != 0) line += ", " + std::to_string(reporter.failed) + " failed";
    if (reporter.truncated != 0) line += ", " + std::to_string(reporter.truncated) + " truncated";
    line += '\n';
    long long ignored = writeFd_pak(2, line.data(), line.size());
    (void)ignored;
  }
  return status;
}
