// The walk on several threads, with the results of one.
//
// The whole index is placed first (placement touches no disk). Workers then
// take the file items in index order, a bounded window ahead of the
// committer, and inflate each into an unnamed file; the main thread makes
// the directories in index order and then commits: for each entry in order it
// prints the report, gives the file its name or prints the item's message.
// Nothing a later item did is visible until every earlier item is named.
//
// When item k fails, the run stops there: files produced ahead are dropped
// (they never had a name) and directories made ahead of k are removed if
// this run made them, so the tree is the one-thread tree. A failure that can
// depend on what ran alongside (a full disk, no descriptors, no memory) is
// decided again on one thread, with everything ahead dropped first; from
// there the run goes on one item at a time.
//
// Some archives give results that depend on the order of their items: two
// items at one path, a file at a directory's path or below another file, a
// file inside a directory that only a later entry makes, or one directory
// reached by two paths through a link on disk. Those are declined and run on
// one thread, and so is an index too large to plan in bounded memory.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "extract.h"
#include "messages.h"

namespace {

// The bytes of paths and names a plan may hold before the run declines.
constexpr size_t kPlanBudget = size_t(32) << 20;
constexpr size_t kWorkerStack = size_t(256) << 10;
constexpr size_t kRunFiles = 256;
constexpr size_t kRunBytes = size_t(8) << 20;
constexpr uint64_t kStreamRing = PAK_STREAM_RING;

struct Plan {
  std::vector<PakPlacedEntry> entries;  // up to and including the one that stops the walk
  std::vector<size_t> files;            // the file entries among them, in order
  // Where each run of files begins (indices into files, then files.size()).
  // A run is a worker's share: files in a row that lie in one directory, up
  // to kRunFiles of them, so that workers mostly name files in different
  // directories; naming in one directory is serialised by its lock.
  std::vector<size_t> runs;
};

size_t parentEnd(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash;
}

// Whether the order of the items can change what the run leaves.
bool orderMatters(const Plan& plan) {
  std::unordered_map<std::string_view, size_t> file_at;
  std::unordered_map<std::string_view, size_t> first_dir;
  for (size_t i = 0; i < plan.entries.size(); i++) {
    const PakPlacedEntry& e = plan.entries[i];
    if (e.refused || e.path.empty()) continue;
    if (e.directory) {
      first_dir.emplace(e.path, i);
    } else if (!e.names_directory) {
      if (!file_at.emplace(e.path, i).second) return true;  // two items, one path
    }
  }
  for (size_t i = 0; i < plan.entries.size(); i++) {
    const PakPlacedEntry& e = plan.entries[i];
    if (e.refused || e.path.empty()) continue;
    std::string_view path(e.path);
    if (!e.directory && !e.names_directory) {
      if (first_dir.count(path)) return true;  // a file where a directory is
      size_t end = parentEnd(path);
      if (end > 0) {
        auto dir = first_dir.find(path.substr(0, end));
        if (dir != first_dir.end() && dir->second > i) return true;  // made only later
      }
    }
    // Below a file: every level above the path.
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
      if (file_at.count(path.substr(0, slash))) return true;
  }
  return false;
}

// Whether two of the plan's directories are one on disk, through a link or
// a mount, or could become one. Every directory the run may use and every
// level above it is looked at with lstat, parents first; what does not exist
// yet will be made by the run and is new.
bool directoriesAlias(const Plan& plan) {
  std::set<std::string_view> dirs;
  for (const PakPlacedEntry& e : plan.entries) {
    if (e.refused || e.path.empty()) continue;
    std::string_view path(e.path);
    if (!e.directory) path = path.substr(0, parentEnd(path));
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
      dirs.insert(path.substr(0, slash));
    if (!path.empty()) dirs.insert(path);
  }
  std::set<std::pair<dev_t, ino_t>> seen;
  std::unordered_set<std::string_view> missing;
  std::string text;
  for (std::string_view dir : dirs) {  // a parent sorts before its children
    size_t end = parentEnd(dir);
    if (end > 0 && missing.count(dir.substr(0, end))) {
      missing.insert(dir);
      continue;
    }
    text.assign(dir);
    struct stat st;
    if (lstat(text.c_str(), &st) != 0) {
      if (errno != ENOENT) return true;
      missing.insert(dir);
      continue;
    }
    if (S_ISLNK(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode) && !seen.emplace(st.st_dev, st.st_ino).second) return true;
  }
  return false;
}

// Places the whole index, up to the entry the walk ends at. Returns 0 with
// the plan, or 1 to decline. The plan's memory, its vectors' room included,
// stays within kPlanBudget whatever the index declares. For a stream, runs
// are cut by stored bytes, so that the runs in flight fit in its ring.
int makePlan(const uint8_t* index, uint32_t plen, bool stream, int threads, Plan* plan) {
  PakPlacer placer;
  startPlacing_pak(&placer, index, plen);
  PakPlacedEntry entry;
  size_t strings = 0;
  while (placeNext_pak(&placer, &entry) == 1) {
    strings += entry.name.capacity() + entry.path.capacity() + entry.report_path.capacity() +
               entry.refused_text.capacity();
    size_t room = plan->entries.size() < plan->entries.capacity()
                      ? plan->entries.capacity()
                      : std::max<size_t>(16, plan->entries.capacity() * 2);
    if (strings + room * (sizeof entry + 2 * sizeof(size_t)) > kPlanBudget) return 1;
    plan->entries.reserve(room);
    plan->files.reserve(room);
    bool ends = !entry.directory && entry.names_directory;  // the walk fails there
    if (!entry.directory) plan->files.push_back(plan->entries.size());
    plan->entries.push_back(std::move(entry));
    entry = PakPlacedEntry{};
    if (ends) break;
  }
  if (plan->files.size() < 2) return 1;
  const uint64_t run_limit = stream ? kStreamRing / (2 * uint64_t(threads)) : kRunBytes;
  std::string_view last_dir;
  uint64_t run_bytes = 0;
  for (size_t f = 0; f < plan->files.size(); f++) {
    const PakPlacedEntry& e = plan->entries[plan->files[f]];
    std::string_view dir = std::string_view(e.path).substr(0, parentEnd(e.path));
    if (f == 0 || dir != last_dir || f - plan->runs.back() >= kRunFiles || run_bytes >= run_limit) {
      plan->runs.push_back(f);
      run_bytes = 0;
    }
    last_dir = dir;
    run_bytes += stream ? e.item.compressed_size : e.item.extracted_size;
  }
  plan->runs.push_back(plan->files.size());
  if (orderMatters(*plan) || directoriesAlias(*plan)) return 1;
  return 0;
}

struct Slot {
  bool done = false;
  FileOutcome outcome = FILE_ABANDONED;
  PakOutputFile out;
  bool named = false;  // named ahead: it took a name nothing held
};

struct Shared {
  const Plan* plan = nullptr;
  std::mutex lock;
  // Each waits only where it must, and is woken only when that changes:
  // thousands of small files make every needless wake-up count.
  std::condition_variable room;  // a worker waits for the window to move
  std::condition_variable dirs;  // a worker waits for its file's directories
  std::condition_variable done;  // the committer waits for its slot
  size_t next_run = 0;           // the next run of files to take, an index into plan->runs
  size_t committed = 0;          // files committed
  size_t dirs_made = 0;          // entries before this one have their directories
  int room_waiters = 0;
  int dirs_waiters = 0;
  size_t awaited = SIZE_MAX;  // the file the committer waits for
  std::vector<Slot> slots;    // a ring of window slots
  std::atomic<bool> stop{false};
};

struct Worker {
  Shared* shared = nullptr;
  FileWorker file;
  pthread_t thread{};
};

// Produces file number i ahead of the committer. A name that nothing holds
// is taken at once; the commit would only undo it if an earlier item failed.
// A file that replaces another waits for its turn.
FileOutcome produceAhead(Worker* w, const PakPlacedEntry& entry, size_t i, PakOutputFile* out,
                         bool* named) {
  try {
    FileOutcome outcome = produceFile(&w->file, entry, i, out, &w->shared->stop);
    if (outcome != FILE_READY) return outcome;
    switch (nameNewOutputFile_pak(out)) {
      case PAK_OUTPUT_OK:
        *named = true;
        return FILE_READY;
      case PAK_OUTPUT_TAKEN:
        // Waits for its turn under a temporary name, holding no descriptor.
        return parkOutputFile_pak(out) == PAK_OUTPUT_OK ? FILE_READY : FILE_WRITE;
      case PAK_OUTPUT_OPEN_FAILED:
        return FILE_OPEN;
      default:
        return FILE_WRITE;
    }
  } catch (const std::bad_alloc&) {
    // Decided again on one thread, where the memory may be there.
    discardOutputFile_pak(out);
    *named = false;
    return FILE_NO_MEMORY;
  }
}

void* runWorker(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  Shared& s = *w->shared;
  const Plan& plan = *s.plan;
  size_t window = s.slots.size();
  for (;;) {
    size_t first, end;
    {
      std::unique_lock<std::mutex> guard(s.lock);
      for (;;) {
        if (s.stop.load() || s.next_run + 1 >= plan.runs.size()) return nullptr;
        size_t last = plan.runs[s.next_run + 1] - 1;
        if (last >= s.committed + window) {
          s.room_waiters++;
          s.room.wait(guard);
          s.room_waiters--;
        } else if (s.dirs_made <= plan.files[last]) {
          s.dirs_waiters++;
          s.dirs.wait(guard);
          s.dirs_waiters--;
        } else {
          break;
        }
      }
      first = plan.runs[s.next_run];
      end = plan.runs[s.next_run + 1];
      s.next_run++;
    }
    for (size_t i = first; i < end; i++) {
      Slot& slot = s.slots[i % window];
      bool named = false;
      FileOutcome outcome = produceAhead(w, plan.entries[plan.files[i]], i, &slot.out, &named);
      bool wake;
      {
        std::lock_guard<std::mutex> guard(s.lock);
        slot.outcome = outcome;
        slot.named = named;
        slot.done = true;
        wake = s.awaited == i;
      }
      if (wake) s.done.notify_one();
    }
  }
}

// How many files may be ahead of the committer: enough to keep every worker
// busy with runs of its own. Files ahead hold no descriptor once written.
size_t windowFor(int threads) { return std::min<size_t>(size_t(threads) * kRunFiles * 2, 1 << 16); }

bool dependsOnNeighbours(FileOutcome outcome) {
  return outcome == FILE_OPEN || outcome == FILE_WRITE || outcome == FILE_NO_MEMORY;
}

}  // namespace

int walkIndexParallel(const uint8_t* index, uint32_t plen, int archive_fd, PakStream* stream,
                      const PakHeader& header, int threads) {
  Plan plan;
  try {
    if (makePlan(index, plen, stream != nullptr, threads, &plan) != 0) return 1;
  } catch (const std::bad_alloc&) {
    return 1;  // one thread needs no plan
  }

  // Under an address-space limit, a thread for every 8 MiB of it at most:
  // each takes a stack, piece buffers and zlib's state.
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    size_t fit = size_t(as.rlim_cur / (size_t(8) << 20));
    if (fit < size_t(threads)) threads = int(fit);
    if (threads < 2) return 1;
  }
  // Threads allocate little; without this each would reserve an arena of
  // 64 MiB of address space of its own.
  mallopt(M_ARENA_MAX, 2);

  // Workers get their buffers here; under a tight memory limit fewer start,
  // and with none the run goes on one thread.
  Shared shared;
  shared.plan = &plan;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<char> made;  // the directories this run made
  try {
    shared.slots.resize(windowFor(threads));
    made.resize(plan.entries.size(), 0);
    size_t wanted = std::min<size_t>(size_t(threads), plan.files.size());
    workers.reserve(wanted);
    for (size_t i = 0; i < wanted; i++) {
      std::unique_ptr<Worker> w(new (std::nothrow) Worker);
      if (!w || startFileWorker(&w->file, archive_fd, stream, header, false) != 0) break;
      w->shared = &shared;
      workers.push_back(std::move(w));
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (workers.empty()) return 1;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  size_t running = 0;
  for (; running < workers.size(); running++)
    if (pthread_create(&workers[running]->thread, &attr, runWorker, workers[running].get()) != 0)
      break;
  pthread_attr_destroy(&attr);
  if (running == 0) return 1;

  auto stopWorkers = [&] {
    {
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.stop.store(true);
    }
    shared.room.notify_all();
    shared.dirs.notify_all();
    for (size_t i = 0; i < running; i++) pthread_join(workers[i]->thread, nullptr);
    running = 0;
    // Files after the one being committed that were named ahead go again.
    for (Slot& slot : shared.slots) {
      if (slot.done && slot.named) (void)unlink(slot.out.path.c_str());
      slot.named = false;
      slot.done = false;
      discardOutputFile_pak(&slot.out);
    }
  };

  // The directories, in index order, up to the entry that stops the walk.
  const size_t kDirBatch = 64;
  for (size_t i = 0; i < plan.entries.size(); i++) {
    const PakPlacedEntry& e = plan.entries[i];
    if (e.refused) break;
    if (e.directory && !e.path.empty()) made[i] = mkdir(e.path.c_str(), 0755) == 0;
    if (i % kDirBatch == kDirBatch - 1 || i + 1 == plan.entries.size()) {
      bool wake;
      {
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.dirs_made = i + 1;
        wake = shared.dirs_waiters > 0;
      }
      if (wake) shared.dirs.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.dirs_made = plan.entries.size();
  }
  shared.dirs.notify_all();

  // The commit, in index order.
  int result = 0;
  size_t failed_at = plan.entries.size();
  size_t file = 0;
  bool parallel = true;
  FileWorker* own = &workers[0]->file;  // the committer's, once the workers are gone
  try {
    for (size_t i = 0; i < plan.entries.size(); i++) {
      const PakPlacedEntry& e = plan.entries[i];
      if (e.directory) {
        if (e.refused) {
          result = refusePath(e.refused_text);
          failed_at = i;
          break;
        }
        continue;
      }
      FileOutcome outcome;
      PakOutputFile single;
      PakOutputFile* out = &single;
      if (parallel) {
        Slot& slot = shared.slots[file % shared.slots.size()];
        {
          std::unique_lock<std::mutex> guard(shared.lock);
          shared.awaited = file;
          shared.done.wait(guard, [&] { return slot.done; });
          shared.awaited = SIZE_MAX;
        }
        outcome = slot.named ? FILE_READY : nameFile(slot.outcome, &slot.out);
        slot.named = false;
        slot.done = false;
        discardOutputFile_pak(&slot.out);
        // A stream's bytes are gone once read: there the outcome stands.
        if (dependsOnNeighbours(outcome) && stream == nullptr) {
          // Decided again with nothing running alongside.
          stopWorkers();
          parallel = false;
          outcome = nameFile(produceFile(own, e, file, out, nullptr), out);
        } else {
          bool wake;
          {
            std::lock_guard<std::mutex> guard(shared.lock);
            shared.committed++;
            wake = shared.room_waiters > 0;
          }
          if (wake) shared.room.notify_one();
        }
      } else {
        outcome = nameFile(produceFile(own, e, file, out, nullptr), out);
      }
      discardOutputFile_pak(out);
      file++;
      if (reportFile(e, outcome) != 0) {
        result = -1;
        failed_at = i;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // The workers must be gone before their state is; then the run ends
    // with the message it would end with on one thread.
    if (running > 0) stopWorkers();
    throw;
  }
  if (running > 0) stopWorkers();
  for (auto& w : workers) closeItemReader_pak(&w->file.reader);

  // What the one-thread run would not have made: directories after the
  // failing entry that this run made, deepest first.
  if (result != 0) {
    for (size_t i = plan.entries.size(); i-- > failed_at + 1;)
      if (made[i]) (void)rmdir(plan.entries[i].path.c_str());
  }
  return result;
}
