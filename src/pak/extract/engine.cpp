// SPDX-License-Identifier: MIT
// The engine: files inflated by workers, committed in index order.
//
// One executor does every run: workers produce the files of a list of jobs,
// one committer goes through the run's events in index order, names each
// file and hands each result to the observer, and a policy says how far the
// workers may go ahead of it.
//
// Ahead (a window of entries on N workers). The whole plan is known first
// (placement touches no disk). The committer makes the directories in index
// order, opening the window's gate as it goes; workers take runs of files
// that lie in one directory, a bounded window ahead of the committer, and
// inflate each into an unnamed file. A file whose name nothing holds is
// named at once; one that replaces another waits under a temporary name,
// holding no descriptor, until the committer reaches it. Nothing a later file
// did can be seen to matter before the earlier ones are committed: when the
// observer stops the run at one, the files named ahead of it are unlinked and
// the directories made after it are removed again.
//
// One at a time (a window of one entry, on the committer's own worker). Each
// entry is done when the committer reaches it: a directory is made then, a
// file inflated and named, and nothing is done past the entry the observer
// stops at. A run ahead goes on this way from an outcome that is decided
// again alone. A run that starts this way may take its events from the
// placer as it goes, with no plan, so that an index of any size runs in
// bounded memory.
//
// Deciding (options.decide_only) is a run ahead that names nothing and opens
// nothing: each file's outcome is its inflation's.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "beneath.h"
#include "checksum.h"
#include "inflate_parallel.h"
#include "item_reader.h"
#include "ordered.h"
#include "outcome.h"
#include "output_file.h"
#include "platform.h"
#include "stream.h"
#include "threads.h"

namespace {

constexpr size_t kWorkerStack = size_t(256) << 10;
constexpr size_t kRunFiles = 256;
constexpr uint64_t kRunBytes = uint64_t(8) << 20;
constexpr size_t kDirBatch = 64;

std::atomic<int> last_threads{1};

// What one thread needs to write files: piece buffers, a reader, and the
// directories it has open.
struct Worker {
  std::unique_ptr<uint8_t[]> out;  // one piece of inflated data
  PakItemReader reader;            // holds one piece of stored data
  PakSource source;
  int root_fd = -1;
  bool keep = false;
  PakDirCursor dirs;
  // Set while other threads can lend a hand with one large item.
  PakInflateScheduler* scheduler = nullptr;
  bool decide = false;  // inflates to decide and writes nothing
  const PakEngineOptions* options = nullptr;
  ~Worker() { closeItemReader_pak(&reader); }
};

int startWorker(Worker* w, const PakSource& source, int root_fd, const PakEngineOptions& options) {
  w->source = source;
  w->root_fd = root_fd;
  w->keep = options.keep_existing;
  w->decide = options.decide_only;
  w->options = &options;
  // A large item reaches a worker's reader only on fewer than three threads,
  // or where it does not split: few workers hold the large buffers at once.
  w->reader.roomy = true;
  if (w->dirs.root_fd != root_fd) startCursor_pak(&w->dirs, root_fd);
  w->out.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!w->out) return PAK_FILE_NO_OUTPUT;
  w->reader.in.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
  if (!w->reader.in) {
    w->out.reset();
    return PAK_FILE_NO_INPUT;
  }
  return PAK_FILE_DONE;
}

// Lets a stream drop the item's bytes however producing it ends.
struct StreamItemDone {
  PakStream* stream;
  size_t number;
  ~StreamItemDone() {
    if (stream != nullptr) finishStreamItem_pak(stream, number);
  }
};

constexpr int kAbandoned = -1;

PakFileResult outcome(int code, int sys_errno = 0) {
  PakFileResult r;
  r.outcome = code;
  r.sys_errno = sys_errno;
  return r;
}

PakFileResult made(PakFileResult r, uint64_t produced) {
  r.produced = produced;
  return r;
}

// The metadata block's element for entry, or null where there is none.
const PakMetadataEntry* metadataOf(const PakEngineOptions* options, const PakPlacedEntry& entry) {
  if (options == nullptr || options->metadata == nullptr ||
      entry.number >= options->metadata->size())
    return nullptr;
  return &(*options->metadata)[entry.number];
}

// Gives what was made at fd the mode and time of its metadata, as the
// options ask; what the system refuses is left as made.
void restoreAttributes(const PakEngineOptions& options, const PakMetadataEntry& m, int fd) {
  if (options.restore_modes) setModeFd_pak(fd, m.mode & ~options.umask);  // read as & 0777
  if (options.restore_times) setTimesFd_pak(fd, m.mtime_sec, m.mtime_nsec);
}

// The end of a sound item's production: an entry refused or naming a
// directory has its outcome; a file being written is extended by the zeros
// past a stream that ends short (extending writes none) and given its mode
// and time.
PakFileResult finishOutput(Worker* w, const PakPlacedEntry& entry,
                           const PakMetadataEntry* expected, PakOutputFile* out, bool writing,
                           PakFileResult output, uint64_t produced) {
  if (entry.refused) return made(outcome(PAK_FILE_OUTSIDE), produced);
  if (entry.names_directory) return made(outcome(PAK_FILE_OPEN, EISDIR), produced);
  if (writing && extendOutputFile_pak(out, entry.item().extracted_size) != PAK_OUTPUT_OK) {
    output = outcome(PAK_FILE_WRITE, errno);
    discardOutputFile_pak(out);
    writing = false;
  }
  if (writing && expected != nullptr) restoreAttributes(*w->options, *expected, out->fd);
  return made(output, produced);
}

// Inflates entry's data and, unless the entry is refused or names a
// directory or the worker only decides, writes it into *out, unnamed. The outcome is the one that
// inflating the whole item first gives: a stream that fails is
// PAK_FILE_INFLATE even where the output failed before (the inflation goes
// on without writing, to decide). window, when set, is polled between
// pieces; a run that stops makes the outcome kAbandoned.
PakFileResult produceFile(Worker* w, const PakPlacedEntry& entry, size_t number, PakOutputFile* out,
                          const PakOrderedWindow* window) {
  StreamItemDone done{w->source.stream, number};
  const PakItem item = entry.item();
  bool writing = !w->decide && !entry.refused && !entry.names_directory;
  PakFileResult output = outcome(PAK_FILE_DONE);  // what the output came to, if the stream is sound
  if (writing) {
    std::string parent, last;
    splitPath_pak(std::string(entry.path()), &parent, &last);
    int dir = cursorOpen_pak(&w->dirs, parent);
    if (dir == PAK_OUTSIDE) {
      output = outcome(PAK_FILE_OUTSIDE);
      writing = false;
    } else if (dir < 0) {
      output = outcome(PAK_FILE_OPEN, errno);
      writing = false;
    } else {
      if (w->keep) {
        PakFileInfo st;
        if (statAt_pak(dir, last.c_str(), false, &st) == 0) {
          if (st.kind == PAK_KIND_DIRECTORY) return outcome(PAK_FILE_OPEN, EISDIR);
          return outcome(PAK_FILE_KEPT);
        }
      }
      out->root_fd = w->root_fd;
      out->dir_path = std::move(parent);
      if (openOutputFile_pak(out, dir, last) != PAK_OUTPUT_OK) {
        output = outcome(PAK_FILE_OPEN, errno);
        writing = false;
        discardOutputFile_pak(out);
      }
    }
  }
  // A large item is inflated in chunks by the scheduler, each written at its
  // offset; the decision is the same as in order.
  const PakMetadataEntry* expected = metadataOf(w->options, entry);
  if (w->scheduler != nullptr && w->source.stream == nullptr) {
    std::atomic<int> write_errno{0};
    const bool to_file = writing;
    PakRangeCrc crc;
    PakDataSink sink;  // empty: only the decision is wanted
    if (to_file) sink = [&](uint64_t offset, const uint8_t* data, size_t len) {
      if (expected != nullptr) crc.add(offset, data, len);
      if (write_errno.load(std::memory_order_relaxed) != 0) return 0;
      if (pwriteFully_pak(out->fd, data, len, offset) != len)
        write_errno.store(errno);  // the stream still decides
      return 0;
    };
    else if (expected != nullptr) sink = [&](uint64_t offset, const uint8_t* data, size_t len) {
      crc.add(offset, data, len);
      return 0;
    };
    uint64_t produced = 0;
    int state = inflateItemParallel_pak(w->source.fd, itemOffset_pak(w->source.header, item),
                                        item, w->scheduler, sink, false, &produced);
    if (state != PAK_PARALLEL_UNUSED) {
      if (state != PAK_ITEM_DONE) {
        discardOutputFile_pak(out);
        if (state == PAK_PARALLEL_SINK) return made(outcome(PAK_FILE_MEMORY, ENOMEM), produced);
        return made(outcome(PAK_FILE_INFLATE), produced);
      }
      if (expected != nullptr) {
        bool whole = false;
        if (crc.total(item.extracted_size, &whole) != expected->crc32 || !whole) {
          discardOutputFile_pak(out);
          return made(outcome(PAK_FILE_CHECKSUM), produced);
        }
      }
      // Only a file being written takes a write error, so none is here for
      // an entry refused or naming a directory.
      if (writing && write_errno.load() != 0) {
        output = outcome(PAK_FILE_WRITE, write_errno.load());
        discardOutputFile_pak(out);
        writing = false;
      }
      if (writing) out->size = produced;
      return finishOutput(w, entry, expected, out, writing, output, produced);
    }
  }
  PakItemReader& reader = w->reader;
  if (openItemReader_pak(&reader, w->source.fd, w->source.header, item) != 0) {
    discardOutputFile_pak(out);
    return outcome(PAK_FILE_MEMORY, ENOMEM);
  }
  reader.stream = w->source.stream;
  reader.stream_item = number;
  int state;
  uint32_t crc = 0;
  do {
    if (window != nullptr && window->stopped()) {
      discardOutputFile_pak(out);
      endInflater_pak(&reader.inflater);
      return outcome(kAbandoned);
    }
    size_t n = 0;
    const uint8_t* piece = nullptr;
    state = readItemView_pak(&reader, w->out.get(), PAK_PIECE_SIZE, &piece, &n);
    if (expected != nullptr && n > 0) crc = crc32_pak(crc, piece, n);
    if (writing && n > 0 && writeOutputFile_pak(out, piece, n) != PAK_OUTPUT_OK) {
      output = outcome(PAK_FILE_WRITE, errno);
      writing = false;
      discardOutputFile_pak(out);
    }
  } while (state == PAK_ITEM_MORE);
  const uint64_t produced = reader.inflater.produced;
  endInflater_pak(&reader.inflater);

  if (state != PAK_ITEM_DONE) {
    discardOutputFile_pak(out);
    return made(outcome(PAK_FILE_INFLATE), produced);
  }
  // The zeros past a stream that ends short are part of what is written.
  if (expected != nullptr && (produced > item.extracted_size ||
                              crc32Zeros_pak(crc, item.extracted_size - produced) !=
                                  expected->crc32)) {
    discardOutputFile_pak(out);
    return made(outcome(PAK_FILE_CHECKSUM), produced);
  }
  return finishOutput(w, entry, expected, out, writing, output, produced);
}

// Gives a produced file its name, replacing what stands there (or keeping
// it).
PakFileResult nameFile(PakFileResult produced, PakOutputFile* out, bool keep) {
  if (produced.outcome != PAK_FILE_DONE) return produced;
  int r = commitOutputFile_pak(out, !keep);
  int saved = errno;
  switch (r) {
    case PAK_OUTPUT_OK:
      return outcome(PAK_FILE_DONE);
    case PAK_OUTPUT_KEPT:
      return outcome(PAK_FILE_KEPT);
    case PAK_OUTPUT_OPEN_FAILED:
      return outcome(PAK_FILE_OPEN, saved);
    default:
      return outcome(PAK_FILE_WRITE, saved);
  }
}

// Makes the directory of entry, as mkdir would: only its last level, and
// one that exists already, or cannot be made, is no failure of the run.
// *made says whether this call made it.
PakFileResult makeDirectory(PakDirCursor* dirs, const std::string& path, bool* made) {
  *made = false;
  std::string parent, last;
  splitPath_pak(path, &parent, &last);
  int dir = cursorOpen_pak(dirs, parent);
  if (dir == PAK_OUTSIDE) return outcome(PAK_FILE_OUTSIDE);
  if (dir < 0) return outcome(PAK_FILE_OPEN, errno);
  if (makeDirAt_pak(dir, last.c_str(), 0755) == 0) {
    *made = true;
    return outcome(PAK_FILE_DONE);
  }
  int saved = errno;
  PakFileInfo st;
  if (saved != EEXIST || statAt_pak(dir, last.c_str(), false, &st) != 0)
    return outcome(PAK_FILE_OPEN, saved);
  if (st.kind == PAK_KIND_DIRECTORY) return outcome(PAK_FILE_DONE);
  if (st.kind != PAK_KIND_LINK) return outcome(PAK_FILE_OPEN, ENOTDIR);
  // A link there stands for the directory only while it leads to one
  // beneath the folder; one that leads out makes the entry lie outside.
  int through = openBeneath_pak(dirs->root_fd, path);
  if (through == PAK_OUTSIDE) return outcome(PAK_FILE_OUTSIDE);
  if (through < 0) return outcome(PAK_FILE_OPEN, errno);
  closeFd_pak(through);
  return outcome(PAK_FILE_DONE);
}

// Removes what a run made past the point it stopped at.
void removeMade(PakDirCursor* dirs, const std::string& path, bool directory) {
  std::string parent, last;
  splitPath_pak(path, &parent, &last);
  int dir = cursorOpen_pak(dirs, parent);
  if (dir >= 0) removeAt_pak(dir, last.c_str(), directory);
}

// Gives the directories a run made (entry number and path) their modes and
// times, deepest first, each opened below the folder: a directory's time
// is set once nothing more is written into it.
void restoreDirectories(const PakEngineOptions& options, int root_fd,
                        std::vector<std::pair<size_t, std::string>>* dirs) {
  auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
  std::stable_sort(dirs->begin(), dirs->end(),
                   [&](const std::pair<size_t, std::string>& a,
                       const std::pair<size_t, std::string>& b) {
                     return depth(a.second) > depth(b.second);
                   });
  for (const auto& d : *dirs) {
    if (d.first >= options.metadata->size()) continue;
    int fd = openBeneath_pak(root_fd, d.second);
    if (fd < 0) continue;
    restoreAttributes(options, (*options.metadata)[d.first], fd);
    closeFd_pak(fd);
  }
}

// Whether two of the plan's directories are one on disk, through a link or
// a mount, or could become one. Every directory the run may use and every
// level above it is looked at, parents first; what does not exist yet will
// be made by the run and is new.
bool directoriesAlias(const PakPlan& plan, int root_fd, size_t kept) {
  // Each directory once, after the one that holds it: an entry's levels not
  // listed yet, from the top down. Where a level is listed, so are those
  // above it, so each entry costs its path's length and no more.
  std::unordered_set<std::string_view> listed;
  std::vector<std::string_view> dirs, chain;
  for (const PakPlacedEntry& e : plan.entries) {
    if (e.refused || e.path().empty()) continue;
    std::string_view path(e.path());
    if (!e.directory) path = parentOf_pak(path);
    chain.clear();
    for (; !path.empty() && listed.insert(path).second; path = parentOf_pak(path))
      chain.push_back(path);
    dirs.insert(dirs.end(), chain.rbegin(), chain.rend());
  }
  std::set<std::pair<uint64_t, uint64_t>> seen;
  std::unordered_set<std::string_view> missing;
  PakDirCursor cursor;
  startCursor_pak(&cursor, root_fd);
  setCursorKept_pak(&cursor, kept);
  std::string parent;
  for (std::string_view dir : dirs) {
    std::string_view up = parentOf_pak(dir);
    if (!up.empty() && missing.count(up)) {
      missing.insert(dir);
      continue;
    }
    parent.assign(up);
    int fd = cursorOpen_pak(&cursor, parent);
    if (fd < 0) return true;
    std::string last(dir.substr(up.empty() ? 0 : up.size() + 1));
    PakFileInfo st;
    if (statAt_pak(fd, last.c_str(), false, &st) != 0) {
      if (errno != ENOENT) return true;
      missing.insert(dir);
      continue;
    }
    if (st.kind == PAK_KIND_LINK) return true;
    if (st.kind == PAK_KIND_DIRECTORY && !seen.emplace(st.device, st.node).second) return true;
  }
  return false;
}

// What the committer meets, in index order.
enum EventKind : uint8_t {
  EV_DIR,      // a directory to make
  EV_TOP,      // the folder itself, there already
  EV_FILE,     // a file job
  EV_BLOCKED,  // a file the plan can never write
  EV_STOP,     // the entry extraction stops at
  EV_NAME,     // Windows' rules: an entry Windows cannot hold
};
// Entries, jobs and items are counted in 32 bits: an index holds fewer
// than 2^27 entries.
constexpr uint32_t kNone = UINT32_MAX;
struct Event {
  EventKind kind;
  uint32_t entry;  // its place in index order (into plan.entries, where there is a plan)
  uint32_t ref;    // EV_DIR: into the directories made first (kNone: made when it comes);
                   // EV_FILE: the job; EV_BLOCKED: its error
  uint32_t item = kNone;  // EV_NAME: the stream item the file lets go
};
Event makeEvent(EventKind kind, size_t entry, size_t ref) {
  return Event{kind, uint32_t(entry), ref == SIZE_MAX ? kNone : uint32_t(ref)};
}

// One file job: a path's entries, tried from the last (a run by the plan's
// files: Run::by_file), or one entry.
struct Job {
  uint32_t last = 0;  // the place in index order of the entry tried first
  uint32_t item = 0;  // the item's number in a stream
};
Job makeJob(size_t last, size_t item) { return Job{uint32_t(last), uint32_t(item)}; }

struct Slot {
  PakFileResult result;
  size_t entry = 0;  // the place of the entry written (or tried last)
  const PakPlacedEntry* used = nullptr;
  PakOutputFile out;
  bool named = false;  // named ahead: it took a name nothing held
  bool parked = false;
};

struct Run {
  Run(const PakSource& s, const PakPlan* p, const PakEngineOptions& o)
      : source(&s), plan(p), options(&o) {}
  const PakSource* source;
  const PakPlan* plan;  // null for a run that takes its events from the placer
  const PakPlacedEntry* placed = nullptr;  // that run's entry, placed last
  bool by_file = false;  // each job is the file of plan.files its last entry is in
  const PakEngineOptions* options;
  std::vector<Job> jobs;
  std::vector<size_t> run_starts;
  std::vector<Slot> slots;
  PakOrderedWindow window;
  size_t kept = PakDirCursor::kKept;  // the levels each cursor keeps open
  // Workers that are done taking files help with the large items of those
  // still at work; the last one to finish taking closes the scheduler.
  PakInflateScheduler scheduler;
  std::atomic<size_t> taking{0};
};

const PakPlacedEntry& lastEntry(const Run& run, const Job& job) {
  return run.plan != nullptr ? run.plan->entries[job.last] : *run.placed;
}

struct WorkerThread {
  Run* run = nullptr;
  Worker worker;
};

// The committer's events in index order: a list made from a plan, or, for a
// run one entry at a time, made from the placer as it goes.
class EventSource {
 public:
  EventSource(const Run& run, const std::vector<Event>& list) : run_(&run), list_(&list) {}
  EventSource(Run* run, const uint8_t* index, uint32_t size, bool windows_names)
      : windows_names_(windows_names) {
    startPlacing_pak(&placer_, index, size);
    run->placed = &placed_;
  }
  // decidePlan_pak's events, made as they come from the plan and its jobs:
  // every file entry selected, in index order, then the entry extraction
  // stops at.
  EventSource(const Run& run, const std::vector<char>* selected)
      : run_(&run), deciding_(true), selected_(selected) {}

  // The next event with its entry and, for EV_FILE, its job; false at the
  // end. What it gives stays valid until the next call.
  bool next(Event* ev, const PakPlacedEntry** entry, const Job** job) {
    if (deciding_) return nextDecided(ev, entry, job);
    if (list_ != nullptr) {
      if (at_ == list_->size()) return false;
      *ev = (*list_)[at_++];
      *entry = &run_->plan->entries[ev->entry];
      if (ev->kind == EV_FILE) *job = &run_->jobs[ev->ref];
      return true;
    }
    if (placeNext_pak(&placer_, &placed_) != 1) return false;
    *ev = makeEvent(EV_DIR, placed_count_++, SIZE_MAX);
    *entry = &placed_;
    if (windows_names_ && !placed_.refused && windowsRefusesPath_pak(placed_.path())) {
      ev->kind = EV_NAME;
      if (!placed_.directory) ev->item = items_++;
    } else if (placed_.directory) {
      if (placed_.refused)
        ev->kind = EV_STOP;
      else if (placed_.path().empty())
        ev->kind = EV_TOP;
    } else {
      job_ = makeJob(ev->entry, items_++);
      ev->kind = EV_FILE;
      ev->ref = kNone;
      *job = &job_;
    }
    return true;
  }

 private:
  bool nextDecided(Event* ev, const PakPlacedEntry** entry, const Job** job) {
    const PakPlan& plan = *run_->plan;
    const size_t end = plan.stopped ? plan.entries.size() - 1 : plan.entries.size();
    while (at_ < end) {
      const size_t i = at_++;
      const PakPlacedEntry& e = plan.entries[i];
      while (refused_ < plan.names_refused.size() && plan.names_refused[refused_] < i) refused_++;
      if (e.directory) continue;
      const size_t item = items_++;
      if (selected_ != nullptr && (*selected_)[i] == 0) continue;
      *entry = &e;
      if (refused_ < plan.names_refused.size() && plan.names_refused[refused_] == i) {
        *ev = makeEvent(EV_NAME, i, 0);
        ev->item = uint32_t(item);
        return true;
      }
      *ev = makeEvent(EV_FILE, i, jobs_);
      *job = &run_->jobs[jobs_++];
      return true;
    }
    if (!plan.stopped || at_ > end) return false;
    at_ = end + 1;
    *ev = makeEvent(EV_STOP, end, 0);
    *entry = &plan.entries[end];
    return true;
  }

  const Run* run_ = nullptr;
  const std::vector<Event>* list_ = nullptr;
  bool deciding_ = false;
  const std::vector<char>* selected_ = nullptr;
  size_t refused_ = 0;  // into plan.names_refused
  size_t jobs_ = 0;
  size_t at_ = 0;
  PakPlacer placer_;
  PakPlacedEntry placed_;
  size_t placed_count_ = 0;
  size_t items_ = 0;  // file items placed so far
  bool windows_names_ = false;
  Job job_;
};

// Produces a job: the path's entries from the last until one inflates. A
// name that nothing holds is taken at once when the job is done ahead; the
// commit only undoes it if an earlier file stops the run. A file that
// replaces another waits.
void produceJob(Worker* w, const Run& run, const Job& job, bool ahead, Slot* slot) {
  PakEntrySpan entries;
  if (run.by_file) entries = run.plan->files[run.plan->file_of[job.last]].entries;
  size_t count = run.by_file ? entries.size() : 1;
  slot->named = slot->parked = false;
  slot->result.damaged = 0;
  for (size_t k = count; k-- > 0;) {
    size_t e = run.by_file ? entries[k] : job.last;
    const PakPlacedEntry& entry = run.by_file ? run.plan->entries[e] : lastEntry(run, job);
    slot->entry = e;
    slot->used = &entry;
    size_t damaged = slot->result.damaged;
    try {
      slot->result =
          produceFile(w, entry, job.item, &slot->out, ahead ? &run.window : nullptr);
    } catch (const std::bad_alloc&) {
      discardOutputFile_pak(&slot->out);
      slot->result = outcome(PAK_FILE_MEMORY, ENOMEM);
    }
    slot->result.damaged = damaged;
    if ((slot->result.outcome != PAK_FILE_INFLATE && slot->result.outcome != PAK_FILE_CHECKSUM) ||
        k == 0)
      break;
    slot->result.damaged = damaged + 1;
  }
  if (!ahead || w->decide || slot->result.outcome != PAK_FILE_DONE) return;
  switch (nameNewOutputFile_pak(&slot->out)) {
    case PAK_OUTPUT_OK:
      slot->named = true;
      break;
    case PAK_OUTPUT_TAKEN:
      if (w->keep) {
        discardOutputFile_pak(&slot->out);
        slot->result = made(outcome(PAK_FILE_KEPT), slot->result.produced);
      } else if (parkOutputFile_pak(&slot->out) == PAK_OUTPUT_OK) {
        // Waits for its turn under a temporary name, holding no descriptor.
        slot->parked = true;
        slot->out.dir_fd = -1;
      } else {
        slot->result = made(outcome(PAK_FILE_WRITE, errno), slot->result.produced);
      }
      break;
    case PAK_OUTPUT_OPEN_FAILED:
      slot->result = made(outcome(PAK_FILE_OPEN, errno), slot->result.produced);
      break;
    default:
      slot->result = made(outcome(PAK_FILE_WRITE, errno), slot->result.produced);
  }
}

void workerBody(WorkerThread* t) {
  Run& run = *t->run;
  size_t window = run.slots.size();
  size_t first, end;
  while (run.window.take(&first, &end)) {
    for (size_t j = first; j < end; j++) {
      produceJob(&t->worker, run, run.jobs[j], true, &run.slots[j % window]);
      run.window.finish(j);
    }
  }
  resetCursor_pak(&t->worker.dirs);
  if (t->worker.scheduler != nullptr) {
    if (run.taking.fetch_sub(1) == 1) run.scheduler.close();
    run.scheduler.help();
  }
}

// How many of the jobs are large enough to be inflated in chunks.
size_t largeItems(const Run& run) {
  size_t n = 0;
  for (const Job& job : run.jobs)
    if (lastEntry(run, job).item().compressed_size >= PAK_PARALLEL_MIN_STORED) n++;
  return n;
}

bool dependsOnNeighbours(int code) {
  return code == PAK_FILE_OPEN || code == PAK_FILE_WRITE || code == PAK_FILE_MEMORY;
}

// The executor. With workers (the first of them the committer's own once
// the threads are gone) the run goes ahead: dir_entries are the directories
// made first, in index order. Without, it goes one entry at a time on own,
// whose buffers are had before the first file. Returns 0, -1 when the
// observer stopped the run, or 1 when no thread started, having done
// nothing.
int execute(Run* run, EventSource* events, const std::vector<size_t>& dir_entries, int root_fd,
            std::vector<std::unique_ptr<WorkerThread>>* workers, Worker* own,
            PakEngineObserver* observer) {
  const bool keep = run->options->keep_existing;
  const bool decide = run->options->decide_only;
  const bool first_ahead = !workers->empty();
  PakThreads threads;
  std::vector<char> made_dirs(dir_entries.size(), 0);
  std::vector<PakFileResult> dir_results(dir_entries.size());
  PakDirCursor dirs;  // the committer's
  startCursor_pak(&dirs, root_fd);
  setCursorKept_pak(&dirs, run->kept);

  if (first_ahead) {
    run->window.closeGate();
    run->taking.store(workers->size());
    size_t started = threads.start(workers->size(), kWorkerStack,
                                   [&](size_t i) { workerBody((*workers)[i].get()); });
    if (started == 0) return 1;
    if (started < workers->size()) {
      // Those that did not start take no files.
      if (run->taking.fetch_sub(workers->size() - started) == workers->size() - started)
        run->scheduler.close();
    }
    last_threads.store(int(started));
  } else {
    last_threads.store(1);
  }

  bool threads_running = first_ahead;
  auto stopWorkers = [&](size_t committed) {
    run->window.stop();
    threads.join();
    threads_running = false;
    // Files after the one being committed that were named ahead go again.
    size_t window = run->slots.size();
    for (size_t j = committed; j < run->jobs.size() && j < committed + window; j++) {
      Slot& slot = run->slots[j % window];
      if (slot.named) removeMade(&dirs, std::string(slot.used->path()), false);
      slot.named = slot.parked = false;
      discardOutputFile_pak(&slot.out);
    }
  };

  // The directories made first, in index order; the gate lets workers take
  // the files whose directories stand.
  if (first_ahead) {
    size_t jobs_ready = 0;
    for (size_t d = 0; d < dir_entries.size(); d++) {
      bool m = false;
      dir_results[d] = makeDirectory(&dirs, std::string(run->plan->entries[dir_entries[d]].path()), &m);
      made_dirs[d] = m;
      if (d % kDirBatch == kDirBatch - 1 || d + 1 == dir_entries.size()) {
        size_t next = d + 1 < dir_entries.size() ? dir_entries[d + 1] : run->plan->entries.size();
        while (jobs_ready < run->jobs.size() && run->jobs[jobs_ready].last < next) jobs_ready++;
        run->window.openGate(jobs_ready);
      }
    }
    run->window.openGate(SIZE_MAX);
  }

  bool own_started = first_ahead;
  Slot alone;  // a job done by the committer itself
  // Produces a job on the committer's own worker, with nothing alongside,
  // and names it.
  auto produceAlone = [&](const Job& job) {
    produceJob(own, *run, job, false, &alone);
    PakFileResult r = decide ? alone.result : nameFile(alone.result, &alone.out, keep);
    discardOutputFile_pak(&alone.out);
    r.damaged = alone.result.damaged;
    r.produced = alone.result.produced;
    return r;
  };

  // The directories made when their entries came, for their modes and times.
  const bool restoring = !decide && run->options->metadata != nullptr &&
                         (run->options->restore_modes || run->options->restore_times);
  std::vector<std::pair<size_t, std::string>> made_alone;

  int result = 0;
  size_t stopped_at = SIZE_MAX;
  size_t committed = 0;
  bool ahead = first_ahead;
  size_t window = run->slots.size();
  try {
    Event ev;
    const PakPlacedEntry* e = nullptr;
    const Job* job = nullptr;
    while (events->next(&ev, &e, &job)) {
      int verdict = 0;
      switch (ev.kind) {
        case EV_DIR: {
          if (ev.ref != kNone) {
            verdict = observer->directory(*e, dir_results[ev.ref]);
            break;
          }
          bool m = false;
          verdict = observer->directory(*e, makeDirectory(&dirs, std::string(e->path()), &m));
          if (m && restoring) made_alone.emplace_back(e->number, std::string(e->path()));
          break;
        }
        case EV_TOP:
          verdict = observer->directory(*e, outcome(PAK_FILE_DONE));
          break;
        case EV_BLOCKED:
          observer->blocked(*e, int(ev.ref));
          break;
        case EV_NAME:
          if (ev.item != kNone && run->source->stream != nullptr)
            finishStreamItem_pak(run->source->stream, ev.item);
          verdict = e->directory ? observer->directory(*e, outcome(PAK_FILE_NAME))
                                 : observer->file(*e, outcome(PAK_FILE_NAME));
          break;
        case EV_STOP:
          if (e->directory && !decide)
            verdict = observer->directory(*e, outcome(PAK_FILE_OUTSIDE));
          else
            observer->stopped(*e);
          break;
        case EV_FILE: {
          PakFileResult r;
          const PakPlacedEntry* used = nullptr;
          if (ahead) {
            size_t j = ev.ref;
            Slot& slot = run->slots[j % window];
            run->window.await(j);
            if (slot.named || decide) {
              r = slot.result;
            } else {
              if (slot.parked) slot.out.dir_fd = cursorOpen_pak(&dirs, slot.out.dir_path);
              r = nameFile(slot.result, &slot.out, keep);
            }
            slot.named = slot.parked = false;
            discardOutputFile_pak(&slot.out);
            r.damaged = slot.result.damaged;
            r.produced = slot.result.produced;
            used = slot.used;
            // A stream's bytes are gone once read: there the outcome stands.
            if (dependsOnNeighbours(r.outcome) && run->source->stream == nullptr) {
              // Decided again with nothing running alongside, and from here
              // one entry at a time.
              stopWorkers(j + 1);
              ahead = false;
              own->scheduler = nullptr;
              r = produceAlone(*job);
              used = alone.used;
            } else {
              // The slot is the workers' again from here.
              run->window.release();
            }
            committed = j + 1;
          } else {
            // The piece buffers are had once, before the first file.
            if (!own_started) {
              int got = startWorker(own, *run->source, root_fd, *run->options);
              setCursorKept_pak(&own->dirs, run->kept);
              if (got != PAK_FILE_DONE) {
                observer->file(*e, outcome(got, ENOMEM));
                return -1;
              }
              own_started = true;
            }
            r = produceAlone(*job);
            used = alone.used;
            if (ev.ref != kNone) committed = ev.ref + 1;
          }
          verdict = observer->file(*used, r);
          break;
        }
      }
      if (verdict != 0) {
        result = -1;
        stopped_at = ev.entry;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // The workers must be gone before their state is.
    if (threads_running) stopWorkers(committed);
    throw;
  }
  if (threads_running) stopWorkers(committed);

  // What a run in index order would not have made: directories after the
  // point it stopped at that this run made, deepest first.
  if (result != 0) {
    for (size_t d = dir_entries.size(); d-- > 0;) {
      if (dir_entries[d] <= stopped_at) break;
      if (made_dirs[d]) removeMade(&dirs, std::string(run->plan->entries[dir_entries[d]].path()), true);
    }
  }
  if (restoring) {
    for (size_t d = 0; d < dir_entries.size(); d++) {
      if (!made_dirs[d] || (result != 0 && dir_entries[d] > stopped_at)) continue;
      const PakPlacedEntry& e = run->plan->entries[dir_entries[d]];
      made_alone.emplace_back(e.number, std::string(e.path()));
    }
    restoreDirectories(*run->options, root_fd, &made_alone);
  }
  return result;
}

// Cuts the jobs into runs: files in a row that lie in one directory, so
// that workers mostly name files in different directories, bounded in files
// and bytes. For a stream, by stored bytes, so that the runs in flight fit
// its ring.
void cutRuns(Run* run, int threads) {
  const bool stream = run->source->stream != nullptr;
  const uint64_t limit = stream ? PAK_STREAM_RING / (2 * uint64_t(threads)) : kRunBytes;
  std::string_view last_dir;
  uint64_t bytes = 0;
  for (size_t j = 0; j < run->jobs.size(); j++) {
    const PakPlacedEntry& e = lastEntry(*run, run->jobs[j]);
    std::string_view dir = parentOf_pak(e.path());
    if (j == 0 || dir != last_dir || j - run->run_starts.back() >= kRunFiles || bytes >= limit) {
      run->run_starts.push_back(j);
      bytes = 0;
    }
    last_dir = dir;
    bytes += stream ? e.item().compressed_size : e.item().extracted_size;
  }
  run->run_starts.push_back(run->jobs.size());
}

// Descriptors: besides those open as a run starts, each cursor holds its
// levels and kPakCursorExtra, each worker one output file, and the margin
// is for the rest (a parked file named again, a directory's link checked).
constexpr size_t kDescriptorMargin = 4;

// The levels each of cursors cursors may keep open so that they and outputs
// output files fit in room descriptors; 0 where not one level each fits.
size_t keptLevels(size_t room, size_t cursors, size_t outputs) {
  if (room == SIZE_MAX) return PakDirCursor::kKept;
  if (room < kDescriptorMargin + outputs) return 0;
  size_t each = (room - kDescriptorMargin - outputs) / cursors;
  if (each <= kPakCursorExtra) return 0;
  return std::min(PakDirCursor::kKept, each - kPakCursorExtra);
}

// Runs a plan's events ahead, on its workers. Returns 1 when it cannot start
// (no buffers, no threads), having done nothing.
int runAhead(Run* run, EventSource* events, const std::vector<size_t>& dir_entries,
             int root_fd, int threads, PakEngineObserver* observer) {
  threads = capThreads_pak(threads);
  fewArenas_pak();
  std::vector<std::unique_ptr<WorkerThread>> workers;
  // Large items are split only where threads are left over for them: each
  // item's own worker inflates in order, and one chunk decoder costs more
  // than zlib on its own.
  const size_t large_items = largeItems(*run);
  const bool large =
      large_items > 0 && size_t(threads) >= size_t(PAK_PARALLEL_MIN_THREADS) * large_items;
  size_t wanted = large ? size_t(threads)
                        : std::max<size_t>(1, std::min<size_t>(size_t(threads), run->jobs.size()));
  // The workers and the committer share the descriptors there are: fewer
  // workers where each could not keep two levels open (a step to a sibling
  // then opens one), and at least one level each.
  if (!run->options->decide_only) {
    const size_t room = descriptorRoom_pak();
    while (wanted > 1 && keptLevels(room, wanted + 1, wanted) < 2) wanted--;
    run->kept = std::max<size_t>(1, keptLevels(room, wanted + 1, wanted));
  }
  try {
    cutRuns(run, threads);
    size_t window = std::min<size_t>(size_t(threads) * kRunFiles * 2, 1 << 16);
    run->window.start(run->run_starts, window);
    run->slots.resize(run->window.window());  // item i uses slot i % window()
    workers.reserve(wanted);
    for (size_t i = 0; i < wanted; i++) {
      std::unique_ptr<WorkerThread> w(new (std::nothrow) WorkerThread);
      if (!w || startWorker(&w->worker, *run->source, root_fd, *run->options) != PAK_FILE_DONE)
        break;
      setCursorKept_pak(&w->worker.dirs, run->kept);
      w->run = run;
      if (large) w->worker.scheduler = &run->scheduler;
      workers.push_back(std::move(w));
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (workers.empty()) return 1;
  return execute(run, events, dir_entries, root_fd, &workers, &workers[0]->worker, observer);
}

// A plan's run ahead that could not start: every file fails for want of
// memory.
int noWorkers(const PakPlan& plan, const std::vector<Job>& jobs, PakEngineObserver* observer) {
  for (const Job& job : jobs) observer->file(plan.entries[job.last], outcome(PAK_FILE_MEMORY, ENOMEM));
  return 0;
}

}  // namespace

int extractIndex_pak(const PakSource& source, const uint8_t* index, uint32_t size, int root_fd,
                     const PakEngineOptions& options, PakEngineObserver* observer) {
  PakEngineOptions writing = options;
  writing.decide_only = false;
  if (options.threads > 1) {
    PakPlan plan;
    if (planIndex_pak(index, size, options.plan_budget, &plan, options.windows_names) == 0 &&
        !plan.order_matters && plan.names_refused.empty() &&
        (plan.files.size() >= 2 ||
         (plan.files.size() == 1 &&
          plan.entries[plan.files[0].entries.back()].item().compressed_size >=
              PAK_PARALLEL_MIN_STORED)) &&
        !directoriesAlias(plan, root_fd,
                          std::max<size_t>(1, keptLevels(descriptorRoom_pak(), 1, 0)))) {
      Run run(source, &plan, writing);
      std::vector<Event> events;
      std::vector<size_t> dir_entries;
      int result = 1;
      try {
        // Order does not matter: every path has one entry, in index order.
        events.reserve(plan.entries.size());
        run.jobs.reserve(plan.files.size() + 1);
        for (size_t i = 0; i < plan.entries.size(); i++) {
          const PakPlacedEntry& e = plan.entries[i];
          if (e.directory) {
            if (e.refused) {
              events.push_back(makeEvent(EV_STOP, i, 0));
            } else if (!e.path().empty()) {
              events.push_back(makeEvent(EV_DIR, i, dir_entries.size()));
              dir_entries.push_back(i);
            }
            continue;
          }
          events.push_back(makeEvent(EV_FILE, i, run.jobs.size()));
          run.jobs.push_back(makeJob(i, run.jobs.size()));
        }
        EventSource listed(run, events);
        result = runAhead(&run, &listed, dir_entries, root_fd, options.threads, observer);
      } catch (const std::bad_alloc&) {
        result = 1;  // one entry at a time needs no plan
      }
      if (result != 1) return result;
    }
  }
  // One entry at a time, with its events from the placer: no plan, so an
  // index of any size runs in bounded memory.
  Run run(source, nullptr, writing);
  // The committer's cursor and its own worker's, and one output file.
  run.kept = std::max<size_t>(1, keptLevels(descriptorRoom_pak(), 2, 1));
  EventSource events(&run, index, size, options.windows_names);
  Worker own;
  std::vector<std::unique_ptr<WorkerThread>> none;
  return execute(&run, &events, {}, root_fd, &none, &own, observer);
}

int extractPlan_pak(const PakSource& source, const PakPlan& plan, const std::vector<char>* selected,
                    int root_fd, const PakEngineOptions& options, PakEngineObserver* observer) {
  if (options.decide_only) return decidePlan_pak(source, plan, selected, options, observer);
  auto wanted = [&](size_t i) { return selected == nullptr || (*selected)[i] != 0; };
  Run run(source, &plan, options);
  run.by_file = true;
  std::vector<Event> events;
  std::vector<size_t> dir_entries;
  for (size_t d : plan.directories) {
    if (!wanted(d)) continue;
    events.push_back(makeEvent(EV_DIR, d, dir_entries.size()));
    dir_entries.push_back(d);
  }
  for (size_t f = 0; f < plan.files.size(); f++) {
    const size_t last = plan.files[f].entries.back();
    if (!wanted(last)) continue;
    events.push_back(makeEvent(EV_FILE, last, run.jobs.size()));
    run.jobs.push_back(makeJob(last, run.jobs.size()));
  }
  for (const PakPlanBlocked& b : plan.blocked)
    if (wanted(b.entry)) events.push_back(makeEvent(EV_BLOCKED, b.entry, size_t(b.error)));
  for (size_t r : plan.names_refused)
    if (wanted(r)) events.push_back(makeEvent(EV_NAME, r, 0));
  if (plan.stopped) events.push_back(makeEvent(EV_STOP, plan.entries.size() - 1, 0));
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.entry < b.entry; });
  EventSource listed(run, events);
  int result =
      runAhead(&run, &listed, dir_entries, root_fd, std::max(options.threads, 1), observer);
  return result == 1 ? noWorkers(plan, run.jobs, observer) : result;
}

int decidePlan_pak(const PakSource& source, const PakPlan& plan, const std::vector<char>* selected,
                   const PakEngineOptions& options, PakEngineObserver* observer) {
  PakEngineOptions deciding = options;
  deciding.decide_only = true;
  Run run(source, &plan, deciding);
  // The jobs, one per file entry; the events are made from them as the run
  // comes to them (EventSource), so that the run costs a job per file.
  size_t refused = 0;  // into plan.names_refused, which is in index order
  size_t item = 0;     // the file items before entry i
  const size_t end = plan.stopped ? plan.entries.size() - 1 : plan.entries.size();
  size_t files = 0;
  for (size_t i = 0; i < end; i++) files += !plan.entries[i].directory;
  run.jobs.reserve(files);
  for (size_t i = 0; i < end; i++) {
    const PakPlacedEntry& e = plan.entries[i];
    while (refused < plan.names_refused.size() && plan.names_refused[refused] < i) refused++;
    const bool name = refused < plan.names_refused.size() && plan.names_refused[refused] == i;
    if (e.directory) continue;
    if (selected != nullptr && (*selected)[i] == 0) {
      // Nobody reads this item's bytes from a stream.
      if (source.stream != nullptr) finishStreamItem_pak(source.stream, item);
    } else if (!name) {
      run.jobs.push_back(makeJob(i, item));
    }
    item++;
  }
  EventSource events(run, selected);
  if (options.threads <= 1) {
    // One thread: the caller's own, with no hand-over per item.
    Worker own;
    std::vector<std::unique_ptr<WorkerThread>> none;
    return execute(&run, &events, {}, -1, &none, &own, observer);
  }
  int result = runAhead(&run, &events, {}, -1, options.threads, observer);
  return result == 1 ? noWorkers(plan, run.jobs, observer) : result;
}

int lastEngineThreads_pak() { return last_threads.load(); }

PakError outcomeError_pak(const PakFileResult& result) {
  PakError e;
  switch (result.outcome) {
    case PAK_FILE_INFLATE:
    case PAK_FILE_CHECKSUM:
      e.code = PAK_ER_DATA;
      break;
    case PAK_FILE_OPEN:
      e.code = PAK_ER_CREATE;
      break;
    case PAK_FILE_WRITE:
      e.code = PAK_ER_WRITE;
      break;
    case PAK_FILE_OUTSIDE:
      e.code = PAK_ER_OUTSIDE;
      break;
    case PAK_FILE_NAME:
      e.code = PAK_ER_NAME;
      break;
    default:
      e.code = PAK_ER_MEMORY;
      break;
  }
  // Lying outside is the whole reason; the rest carry the system's.
  e.sys_errno =
      result.outcome == PAK_FILE_OUTSIDE || result.outcome == PAK_FILE_NAME ? 0 : result.sys_errno;
  return e;
}
