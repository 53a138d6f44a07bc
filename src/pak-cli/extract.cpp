// pak extract: the tree extraction leaves, below a folder of the user's,
// made on several threads.
//
// The plan (cli.h) says what extraction leaves on the entries alone: which
// directories are made and, for each file path, its entries, the last of
// which wins. Workers take the directories first, in index order, each once
// the directory holding it is made, then the files in runs of one
// directory, each path once, with no order among them. A path whose last entry does not inflate
// gets the entry before it, as a run that goes on past the failure would leave it. Every file and
// directory is made relative to the one descriptor of the folder, and no
// level of a path is looked up through a symbolic link (archive.h).

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "cli.h"
#include "engine.h"
#include "interrupt.h"
#include "plan.h"
#include "platform.h"
#include "threads.h"

namespace {

const char kUsage[] =
    "usage: pak extract [-C DIR] [-k] [-q] [-j N] ARCHIVE [PATH...]\n"
    "Extract the archive, or only the entries at or below each PATH (a path or\n"
    "a shell pattern) with the directories that hold them, into DIR (default:\n"
    "the current folder). A file the end of the archive cuts short is written\n"
    "as pakextract writes it and named as truncated.\n"
    "  -C DIR  extract into DIR, which is made if it does not exist\n"
    "  -k      keep files that exist already (counted as skipped)\n"
    "  -q      no progress or summary on a terminal\n"
    "  -j N    write files on N threads (default: one per CPU)\n" PAK_STATUS_TEXT;

// Set while a progress line stands; read by the signal thread too.
std::atomic<int> progress_shown{0};

// The progress line goes with the run: an interrupted run leaves none.
void clearProgress() {
  if (progress_shown) {
    static const char kClear[] = "\r\033[K";
    long long ignored = writeFd_pak(2, kClear, sizeof kClear - 1);
    (void)ignored;
    progress_shown = 0;
  }
}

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

std::string outcomeText(const PakFileResult& r) { return describeError_pak(outcomeError_pak(r)); }

// Gathers the failures, to be shown once the progress line is gone, and
// counts what was done.
class Reporter : public PakEngineObserver {
 public:
  Reporter(uint64_t total_files, uint64_t total_bytes, bool progress)
      : total_files_(total_files), total_bytes_(total_bytes), progress_(progress) {}

  int file(const PakPlacedEntry& entry, const PakFileResult& r) override {
    for (size_t i = 0; i < r.damaged; i++)
      failures.push_back({entry.path, false, "does not inflate within its declared size"});
    if (r.outcome == PAK_FILE_DONE) {
      written++;
      bytes += entry.item.extracted_size;
      uint64_t missing = missingBytes(*archive, archive_size, entry.item);
      if (missing != 0) {
        failures.push_back({entry.path, false, truncatedText(missing, entry.item.compressed_size)});
        truncated++;
      }
    } else if (r.outcome == PAK_FILE_KEPT) {
      kept++;
    } else if (uint64_t missing = r.outcome == PAK_FILE_INFLATE
                                      ? missingBytes(*archive, archive_size, entry.item)
                                      : 0) {
      // Whatever its stream made of the zeros read in place of what is missing.
      failures.push_back({entry.path, false, truncatedText(missing, entry.item.compressed_size)});
      truncated++;
    } else {
      failures.push_back({entry.path, false, failureText(r)});
      failed++;
    }
    done_files_++;
    tick();
    return 0;
  }
  int directory(const PakPlacedEntry& entry, const PakFileResult& r) override {
    if (r.outcome != PAK_FILE_DONE) failures.push_back({entry.path, true, failureText(r)});
    return 0;
  }
  void blocked(const PakPlacedEntry& entry, int error) override {
    // The archive itself puts a file above it or a directory at its path,
    // or its directory is not there when it comes.
    failures.push_back({entry.path, false, std::string("cannot create: ") + strerror(error)});
    failed++;
  }
  void stopped(const PakPlacedEntry& entry) override { stop_text = stopText(entry); }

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
      for (std::string_view up = parentOf_pak(failures[i].path); !up.empty(); up = parentOf_pak(up))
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

  struct Failure {
    std::string path;
    bool directory;
    std::string text;
  };
  std::vector<Failure> failures;
  const PakArchive* archive = nullptr;
  uint64_t archive_size = 0;
  size_t truncated = 0;
  std::string stop_text;
  size_t written = 0, kept = 0, failed = 0;
  uint64_t bytes = 0;

 private:
  // A line a few times a second, none for a run that ends sooner.
  void tick() {
    if (!progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now < next_tick_) return;
    if (next_tick_ == std::chrono::steady_clock::time_point()) {
      next_tick_ = now + std::chrono::milliseconds(200);
      start_ = now;
      return;
    }
    next_tick_ = now + std::chrono::milliseconds(200);
    double s = std::chrono::duration<double>(now - start_).count();
    char text[200];
    snprintf(text, sizeof text, "\r\033[K%zu/%llu files, %s of %s, %s/s", done_files_,
             (unsigned long long)total_files_, humanBytes(bytes).c_str(),
             humanBytes(total_bytes_).c_str(),
             humanBytes(uint64_t(s > 0 ? double(bytes) / s : 0)).c_str());
    progress_shown = 1;
    long long ignored = writeFd_pak(2, text, strlen(text));
    (void)ignored;
  }

  // What a failure says: a path that meets a link on disk that is not
  // followed (absolute, or leading out of the folder) says so, not what the
  // system said of the link.
  static std::string failureText(const PakFileResult& r) {
    if (r.outcome == PAK_FILE_OUTSIDE) return "a symbolic link on disk, not followed";
    return outcomeText(r);
  }

  uint64_t total_files_, total_bytes_;
  bool progress_;
  size_t done_files_ = 0;
  std::chrono::steady_clock::time_point next_tick_{}, start_{};
};

}  // namespace

int runExtract(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "C:kqj:", kUsage, &parsed)) return status;
  if (parsed.help) return printHelp(kUsage);
  std::string dir = ".";
  bool keep = false, quiet = false;
  int threads = defaultThreads_pak();
  for (const auto& o : parsed.options) {
    switch (o.first) {
      case 'C':
        dir = o.second;
        if (dir.empty()) return usageError("extract: -C takes a folder", kUsage);
        break;
      case 'k':
        keep = true;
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
  Selection selection(std::vector<std::string>(parsed.operands.begin() + 1, parsed.operands.end()));
  auto start = std::chrono::steady_clock::now();

  PakArchive archive;
  uint64_t archive_size = 0;
  if (int status = openForCli(archive_path, &archive, &archive_size)) return status;
  PakPlan plan;
  if (planIndex_pak(archive.index, archive.index_size, 0, &plan) != 0) {
    archiveMessage(archive_path, "out of memory");
    closeArchive_pak(&archive);
    return kStatusFailed;
  }

  // What is selected: entries at or below what an operand names, and the
  // directories that hold them.
  if (selection.hasPatterns())
    for (const PakPlacedEntry& e : plan.entries) selection.noteLiteral(e.path);
  std::vector<char> selected(plan.entries.size(), 0);
  uint64_t total_files = 0, total_bytes = 0;
  bool any = false;
  std::vector<std::string_view> chosen;  // paths selected, for the directories above them
  for (const PakPlanFile& f : plan.files) {
    const PakPlacedEntry& e = plan.entries[f.entries.back()];
    if (!selection.matches(e.path)) continue;
    selected[f.entries.back()] = 1;
    total_files++;
    total_bytes += e.item.extracted_size;
    any = true;
    if (!selection.all()) chosen.push_back(e.path);
  }
  for (const PakPlanBlocked& b : plan.blocked) {
    if (!selection.matches(plan.entries[b.entry].path)) continue;
    selected[b.entry] = any = true;
    if (!selection.all()) chosen.push_back(plan.entries[b.entry].path);
  }
  for (size_t r : plan.names_refused) {
    if (!selection.matches(plan.entries[r].path)) continue;
    selected[r] = any = true;
    if (!selection.all()) chosen.push_back(plan.entries[r].path);
  }
  for (size_t d = 0; d < plan.directories.size(); d++) {
    const std::string& path = plan.entries[plan.directories[d]].path;
    if (!selection.matches(path)) continue;
    selected[plan.directories[d]] = any = true;
    if (!selection.all()) chosen.push_back(path);
  }
  for (std::string_view path : chosen) {
    for (std::string_view up = parentOf_pak(path); !up.empty(); up = parentOf_pak(up)) {
      auto d = plan.dir_at.find(up);
      if (d == plan.dir_at.end() || selected[plan.directories[d->second]]) break;
      selected[plan.directories[d->second]] = 1;
    }
  }

  int status = 0;
  Reporter reporter(total_files, total_bytes, !quiet && terminalFd_pak(2));
  reporter.archive = &archive;
  reporter.archive_size = archive_size;
  if (any || selection.all()) {
    if (makeFolder(dir) != 0) {
      message(escaped(dir) + ": cannot create: " + strerror(errno));
      closeArchive_pak(&archive);
      return kStatusFailed;
    }
    int dir_fd = openDirPath_pak(dir.c_str());
    if (dir_fd < 0) {
      message(escaped(dir) + ": cannot open: " + strerror(errno));
      closeArchive_pak(&archive);
      return kStatusFailed;
    }
    catchInterrupts_pak(clearProgress);
    PakSource source;
    source.fd = archive.fd;
    source.header = archive.header;
    PakEngineOptions options;
    options.threads = threads;
    options.keep_existing = keep;
    extractPlan_pak(source, plan, selection.all() ? nullptr : &selected, dir_fd, options,
                    &reporter);
    clearProgress();
    closeFd_pak(dir_fd);
  }

  if (!reporter.failures.empty()) status = kStatusFailed;
  for (const std::string& m : reporter.messages()) archiveMessage(archive_path, m);
  if (plan.stopped) {
    archiveMessage(archive_path, stopText(plan.entries.back()));
    status = kStatusFailed;
  }
  for (const std::string& missing : selection.unused()) {
    archiveMessage(archive_path, escaped(missing) + ": not in the archive");
    status = kStatusFailed;
  }
  if (!quiet && terminalFd_pak(2)) {
    char text[200];
    snprintf(text, sizeof text, "%zu files, %s in %.2f s", reporter.written,
             humanBytes(reporter.bytes).c_str(), secondsSince(start));
    std::string line = text;
    if (reporter.kept != 0) line += ", " + std::to_string(reporter.kept) + " skipped";
    if (reporter.failed != 0) line += ", " + std::to_string(reporter.failed) + " failed";
    if (reporter.truncated != 0) line += ", " + std::to_string(reporter.truncated) + " truncated";
    line += '\n';
    long long ignored = writeFd_pak(2, line.data(), line.size());
    (void)ignored;
  }
  closeArchive_pak(&archive);
  return status;
}
