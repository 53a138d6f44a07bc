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
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "cli.h"
#include "output_file.h"

namespace {

const char kUsage[] =
    "usage: pak extract [-C DIR] [-k] [-q] [-j N] ARCHIVE [PATH...]\n"
    "Extract the archive, or only the entries at or below each PATH with the\n"
    "directories that hold them, into DIR (default: the current folder).\n"
    "  -C DIR  extract into DIR, which is made if it does not exist\n"
    "  -k      keep files that exist already (counted as skipped)\n"
    "  -q      no progress or summary on a terminal\n"
    "  -j N    write files on N threads (default: one per CPU)\n";

volatile sig_atomic_t progress_shown = 0;

void onSignal(int sig) {
  removeTempFiles_pak();
  if (progress_shown) {
    static const char kClear[] = "\r\033[K";
    ssize_t ignored = write(2, kClear, sizeof kClear - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSignalHandlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Makes dir and the folders above it that are missing.
int makeFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -1;
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash == std::string::npos || slash == 0) return -1;
  if (makeFolder(dir.substr(0, slash)) != 0) return -1;
  return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST ? 0 : -1;
}

struct FileOutcome {
  int result = PAK_EXTRACT_DONE;
  std::vector<PakError> failures;  // one per entry that failed, last first
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int runExtract(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "C:kqj:", kUsage, &parsed)) return status;
  if (parsed.help) return printHelp(kUsage);
  std::string dir = ".";
  bool keep = false, quiet = false;
  unsigned threads = defaultThreads();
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
        if ((threads = parseThreads(o.second)) == 0)
          return usageError("extract: -j takes a number of threads from 1 to 256", kUsage);
        break;
    }
  }
  if (parsed.operands.empty()) return usageError("extract: no archive given", kUsage);
  const std::string archive_path = parsed.operands[0];
  Selection selection(std::vector<std::string>(parsed.operands.begin() + 1, parsed.operands.end()));
  auto start = std::chrono::steady_clock::now();

  PakArchive archive;
  PakError error;
  if (openArchive_pak(archive_path.c_str(), &archive, &error) != 0) {
    archiveMessage(archive_path, describeError_pak(error));
    return kStatusFailed;
  }
  if (makeFolder(dir) != 0) {
    message(escaped(dir) + ": cannot create: " + strerror(errno));
    closeArchive_pak(&archive);
    return kStatusFailed;
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    message(escaped(dir) + ": cannot open: " + strerror(errno));
    closeArchive_pak(&archive);
    return kStatusFailed;
  }
  installSignalHandlers();

  // Asked before anything is made.
  auto folderHasDir = [&](const std::string& path) {
    struct stat st;
    return fstatat(dir_fd, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  };
  Plan plan;
  buildPlan(&archive, &plan, folderHasDir);

  // What is selected: entries at or below an argument, and the directories
  // that hold them.
  std::vector<size_t> files;
  uint64_t total_bytes = 0;
  for (size_t i = 0; i < plan.files.size(); i++) {
    if (!selection.matches(plan.files[i].path)) continue;
    files.push_back(i);
    total_bytes += plan.files[i].occurrences.back().item.extracted_size;
  }
  std::vector<const PlanBlocked*> blocked;
  for (const PlanBlocked& b : plan.blocked)
    if (selection.matches(b.item.path)) blocked.push_back(&b);

  int status = 0;
  std::vector<std::string> messages;  // shown once the progress line is gone
  PakExtractOptions options;
  options.keep_existing = keep;
  // Which arguments name something is known once every entry has been
  // matched; only those bring the directories above them.
  std::vector<bool> dir_selected(plan.directories.size());
  for (size_t i = 0; i < plan.directories.size(); i++)
    dir_selected[i] = selection.matches(plan.directories[i].path);
  // The directories are made by the workers too, ahead of the files, each
  // once the directory that holds it is there. A job waits only for
  // directories before it in the queue, so the waits always end.
  const size_t dir_count = plan.directories.size();
  std::vector<size_t> dir_jobs;  // positions in plan.directories, in index order
  std::vector<long> dir_parent(dir_count, -1);
  std::unique_ptr<std::atomic<bool>[]> dir_ready(new std::atomic<bool>[dir_count]);
  std::vector<std::string> dir_failures(dir_count);
  auto parentOf = [](const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  };
  for (size_t i = 0; i < dir_count; i++) {
    const PlanItem& d = plan.directories[i];
    bool wanted = dir_selected[i] || selection.holdsSelected(d.path);
    dir_ready[i].store(!wanted, std::memory_order_relaxed);
    if (!wanted) continue;
    auto parent = plan.dir_at.find(parentOf(d.path));
    if (parent != plan.dir_at.end()) {
      if (parent->second < i) {
        dir_parent[i] = long(parent->second);
      } else if (!folderHasDir(parent->first)) {
        // Its directory comes later: when this one's turn comes, it is not
        // there yet.
        dir_failures[i] = shownPath(d.path, true) + ": cannot create: " + strerror(ENOENT);
        dir_ready[i].store(true, std::memory_order_relaxed);
        continue;
      }
    }
    dir_jobs.push_back(i);
  }
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  std::atomic<int> waiting{0};  // workers in waitFor; only they need a wake-up
  auto waitFor = [&](long pos) {
    if (pos < 0 || dir_ready[pos].load()) return;
    waiting++;
    {
      std::unique_lock<std::mutex> lock(ready_mutex);
      ready_cv.wait(lock, [&] { return dir_ready[pos].load(); });
    }
    waiting--;
  };
  auto makeDirectory = [&](size_t i) {
    const PlanItem& d = plan.directories[i];
    waitFor(dir_parent[i]);
    PakError e;
    if (extractItem_pak(&archive, d.item, true, d.path, dir_fd, options, &e) == PAK_EXTRACT_FAILED)
      dir_failures[i] = shownPath(d.path, true) + ": " + describeError_pak(e);
    dir_ready[i].store(true);
    // A waiter counts itself before it looks, and looks under the lock, so
    // it either sees the directory ready or is woken here.
    if (waiting.load() > 0) {
      std::lock_guard<std::mutex> lock(ready_mutex);
      ready_cv.notify_all();
    }
  };

  std::vector<FileOutcome> outcomes(files.size());
  std::atomic<size_t> files_done{0};
  std::atomic<uint64_t> bytes_done{0};
  bool progress = !quiet && isatty(2);
  auto tick = [&] {
    double s = secondsSince(start);
    char text[200];
    snprintf(text, sizeof text, "\r\033[K%zu/%zu files, %s of %s, %s/s", files_done.load(),
             files.size(), humanBytes(bytes_done.load()).c_str(), humanBytes(total_bytes).c_str(),
             humanBytes(uint64_t(s > 0 ? double(bytes_done.load()) / s : 0)).c_str());
    progress_shown = 1;
    ssize_t ignored = write(2, text, strlen(text));
    (void)ignored;
  };
  // Work goes out in runs of files of one directory, the largest runs first:
  // writers that share a directory wait on each other's names, and a large
  // file taken last would finish alone.
  std::vector<std::vector<size_t>> runs;
  {
    std::unordered_map<std::string, std::vector<size_t>> by_dir;
    for (size_t j = 0; j < files.size(); j++) {
      const std::string& path = plan.files[files[j]].path;
      size_t slash = path.rfind('/');
      by_dir[slash == std::string::npos ? std::string() : path.substr(0, slash)].push_back(j);
    }
    constexpr size_t kRunFiles = 256;
    for (auto& entry : by_dir) {
      std::vector<size_t>& group = entry.second;
      for (size_t at = 0; at < group.size(); at += kRunFiles)
        runs.emplace_back(group.begin() + at,
                          group.begin() + std::min(group.size(), at + kRunFiles));
    }
    std::vector<uint64_t> run_bytes(runs.size());
    for (size_t r = 0; r < runs.size(); r++)
      for (size_t j : runs[r])
        run_bytes[r] += plan.files[files[j]].occurrences.back().item.extracted_size;
    std::vector<size_t> order(runs.size());
    for (size_t r = 0; r < order.size(); r++) order[r] = r;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return run_bytes[a] != run_bytes[b] ? run_bytes[a] > run_bytes[b] : a < b;
    });
    std::vector<std::vector<size_t>> sorted;
    for (size_t r : order) sorted.push_back(std::move(runs[r]));
    runs = std::move(sorted);
  }
  // parent_fd is the file's directory, opened once for its run.
  auto extractFile = [&](size_t job, uint8_t* buffer, PakItemReader* reader, int parent_fd,
                         const PakError& parent_error) {
    const PlanFile& file = plan.files[files[job]];
    FileOutcome& outcome = outcomes[job];
    PakExtractOptions o;
    o.keep_existing = keep;
    o.buffer = buffer;
    o.reader = reader;
    size_t slash = file.path.rfind('/');
    std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    if (parent_fd < 0) {
      outcome.result = PAK_EXTRACT_FAILED;
      outcome.failures.push_back(parent_error);
    }
    // The last entry of the path that inflates is the one left there.
    for (size_t k = file.occurrences.size(); parent_fd >= 0 && k-- > 0;) {
      PakError e;
      outcome.result =
          extractItem_pak(&archive, file.occurrences[k].item, false, name, parent_fd, o, &e);
      if (outcome.result != PAK_EXTRACT_FAILED) break;
      outcome.failures.push_back(e);
      if (e.code != PAK_ER_DATA) break;
    }
    bytes_done += file.occurrences.back().item.extracted_size;
    files_done++;
  };
  runParallel(
      dir_jobs.size() + runs.size(), threads,
      [&](size_t job, uint8_t* buffer) {
        if (job < dir_jobs.size()) {
          makeDirectory(dir_jobs[job]);
          return;
        }
        size_t run = job - dir_jobs.size();
        thread_local PakItemReader reader;
        const std::string& path = plan.files[files[runs[run][0]]].path;
        size_t slash = path.rfind('/');
        int parent_fd = dir_fd;
        PakError parent_error;
        if (slash != std::string::npos) {
          auto dir = plan.dir_at.find(path.substr(0, slash));
          if (dir != plan.dir_at.end()) waitFor(long(dir->second));
          parent_fd = openDirectory_pak(dir_fd, path.substr(0, slash), &parent_error);
        }
        for (size_t job : runs[run]) extractFile(job, buffer, &reader, parent_fd, parent_error);
        if (parent_fd >= 0 && parent_fd != dir_fd) close(parent_fd);
      },
      progress ? std::function<void()>(tick) : nullptr);
  if (progress_shown) {
    const char clear[] = "\r\033[K";
    ssize_t ignored = write(2, clear, sizeof clear - 1);
    (void)ignored;
    progress_shown = 0;
  }

  for (const std::string& f : dir_failures) {
    if (f.empty()) continue;
    messages.push_back(f);
    status = kStatusFailed;
  }
  size_t written = 0, kept = 0, failed = 0;
  uint64_t bytes = 0;
  for (size_t j = 0; j < files.size(); j++) {
    const FileOutcome& outcome = outcomes[j];
    const PlanFile& file = plan.files[files[j]];
    for (const PakError& e : outcome.failures)
      messages.push_back(shownPath(file.path, false) + ": " + describeError_pak(e));
    if (!outcome.failures.empty()) status = kStatusFailed;
    if (outcome.result == PAK_EXTRACT_DONE) {
      written++;
      // The entry that was written: the last one that did not fail.
      bytes += file.occurrences[file.occurrences.size() - 1 - outcome.failures.size()]
                   .item.extracted_size;
    } else if (outcome.result == PAK_EXTRACT_KEPT) {
      kept++;
    } else {
      failed++;
    }
  }
  for (const PlanBlocked* b : blocked) {
    // The archive itself puts a file above it or a directory at its path,
    // or its directory is not there when it comes.
    messages.push_back(shownPath(b->item.path, false) + ": cannot create: " + strerror(b->error));
    failed++;
    status = kStatusFailed;
  }
  for (const std::string& m : messages) archiveMessage(archive_path, m);
  if (plan.stopped) {
    archiveMessage(archive_path, stopText(plan.stop));
    status = kStatusFailed;
  }
  for (const std::string& missing : selection.unused()) {
    archiveMessage(archive_path, escaped(missing) + ": not in the archive");
    status = kStatusFailed;
  }
  if (!quiet && isatty(2)) {
    char text[200];
    snprintf(text, sizeof text, "%zu files, %s in %.2f s", written, humanBytes(bytes).c_str(),
             secondsSince(start));
    std::string line = text;
    if (kept != 0) line += ", " + std::to_string(kept) + " skipped";
    if (failed != 0) line += ", " + std::to_string(failed) + " failed";
    line += '\n';
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
  }
  close(dir_fd);
  closeArchive_pak(&archive);
  return status;
}
