// SPDX-License-Identifier: MIT
// The plan: what extraction leaves, from the placed entries.
//
// Memory. The plan holds no copy of what the index holds: an entry is its
// record's place in the index, its texts (kept once, in an arena) and its
// flags, 24 bytes and its path's bytes. The paths are looked up through open
// addressing over entry numbers (4 bytes a slot, at most half full), and the
// files are one array of entry numbers with where each file begins, so a
// file with one entry costs 16 bytes and a table slot or two while the plan
// is worked out.
#include "plan.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

// The hash of a path, built byte by byte, so that every level of a path is
// hashed in one pass over it.
constexpr uint64_t kHashStart = 14695981039346656037ull;
inline uint64_t hashStep(uint64_t h, char c) { return (h ^ uint8_t(c)) * 1099511628211ull; }
uint64_t pathHash(std::string_view path) {
  uint64_t h = kHashStart;
  for (char c : path) h = hashStep(h, c);
  return h;
}
inline size_t slotOf(uint64_t h, size_t mask) {
  return size_t((h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

// A slot holds an entry number (below 2^27: an index holds fewer entries)
// and, in the 5 bits above it, 5 bits of its key's hash, so that most slots
// of other keys are passed over without looking at their paths.
constexpr uint32_t kEntryBits = 27;
constexpr uint32_t kEntryMask = (uint32_t(1) << kEntryBits) - 1;
inline uint32_t tagOf(uint64_t h) { return uint32_t(h >> 59) << kEntryBits; }
inline uint32_t entryIn(uint32_t slot) { return slot == kPakNoEntry ? kPakNoEntry : slot & kEntryMask; }

// A table of entry numbers keyed by keyOf(entry), sized once for count keys.
void sizeTable(PakPathTable* table, size_t count) {
  size_t slots = 16;
  while (slots < count * 2) slots <<= 1;
  table->slots.assign(slots, kPakNoEntry);
}

// The slot holding key, or the empty one where it would go.
template <class KeyOf>
uint32_t* slotFor(PakPathTable* table, std::string_view key, uint64_t hash, const KeyOf& keyOf) {
  const size_t mask = table->slots.size() - 1;
  const uint32_t tag = tagOf(hash);
  for (size_t s = slotOf(hash, mask);; s = (s + 1) & mask) {
    uint32_t& v = table->slots[s];
    if (v == kPakNoEntry || ((v & ~kEntryMask) == tag && keyOf(v & kEntryMask) == key)) return &v;
  }
}

// Puts entry in the slot slotFor gave for its key.
inline void put(uint32_t* slot, size_t entry, uint64_t hash) { *slot = uint32_t(entry) | tagOf(hash); }

// The entry at key, or kPakNoEntry.
template <class KeyOf>
uint32_t lookup(const PakPathTable& table, std::string_view key, uint64_t hash,
                const KeyOf& keyOf) {
  return entryIn(*slotFor(const_cast<PakPathTable*>(&table), key, hash, keyOf));
}

// Copies entry's texts into the plan's arena and points it there.
void keepTexts(PakPlan* plan, PakPlacedEntry* entry) {
  const size_t n = entry->textSize();
  char* at = plan->texts.take(n);
  memcpy(at, entry->text, n);
  entry->text = at;
}

// Places every entry; the texts stay where they are put from here on, so the
// tables below may look at them. The walk is made twice, first to count the
// entries and their texts' bytes, so that each is had once at its size.
int placeAll(const uint8_t* index, uint32_t size, size_t budget, bool windows_names,
             PakPlan* plan) {
  PakPlacer placer;
  PakPlacedEntry entry;
  size_t count = 0, text = 0, folded = 0;
  startPlacing_pak(&placer, index, size);
  while (placeNext_pak(&placer, &entry) == 1) {
    count++;
    text += entry.textSize();
    if (windows_names) folded += sizeof(std::string) + entry.path_len;  // its folded copy
    // The entries, their texts, and the tables and lists built from them.
    if (budget != 0 && text + folded + count * (sizeof entry + 32) > budget) return -1;
    if (stopsExtraction_pak(entry)) break;
  }
  plan->entries.reserve(count);
  plan->texts.reserve(text);
  startPlacing_pak(&placer, index, size);
  while (plan->entries.size() < count && placeNext_pak(&placer, &entry) == 1) {
    keepTexts(plan, &entry);
    plan->entries.push_back(entry);
  }
  plan->stopped = count != 0 && stopsExtraction_pak(plan->entries.back());
  return 0;
}

void classify(PakPlan* plan, bool windows_names) {
  const std::vector<PakPlacedEntry>& entries = plan->entries;
  const size_t end = entries.size() - (plan->stopped ? 1 : 0);
  // Windows' rules: the paths as Windows compares them, and which it refuses.
  std::vector<std::string> folded;
  std::vector<char> refused;
  if (windows_names) {
    folded.resize(end);
    refused.resize(end);
    for (size_t i = 0; i < end; i++) {
      foldWindowsCase_pak(entries[i].path(), &folded[i]);
      refused[i] = windowsRefusesPath_pak(entries[i].path());
    }
  }
  auto key = [&](size_t i) {
    return windows_names ? std::string_view(folded[i]) : entries[i].path();
  };

  // The last directory entry of each path, and what stands at each path:
  // the first directory made there or the first file entry.
  PakPathTable last_dir, kinds;
  size_t dir_count = 0;
  for (size_t i = 0; i < end; i++) dir_count += entries[i].directory;
  sizeTable(&last_dir, dir_count);
  for (size_t i = 0; i < end; i++) {
    const PakPlacedEntry& e = entries[i];
    if (e.directory && !e.path().empty() && !(windows_names && refused[i])) {
      std::string_view k = key(i);
      const uint64_t h = pathHash(k);
      put(slotFor(&last_dir, k, h, key), i, h);
    }
  }
  sizeTable(&kinds, end);
  bool any_file = false;
  // Whether a level above path is a file of the archive.
  auto belowFile = [&](std::string_view path) {
    if (!any_file) return false;
    uint64_t h = kHashStart;
    for (size_t k = 0; k < path.size(); k++) {
      if (path[k] == '/') {
        uint32_t at = lookup(kinds, path.substr(0, k), h, key);
        if (at != kPakNoEntry && !entries[at].directory) return true;
      }
      h = hashStep(h, path[k]);
    }
    return false;
  };
  // Whether the directory holding path, the entry at i, is not there yet
  // and is made only by a later entry.
  auto parentMadeLater = [&](std::string_view path, size_t i) {
    std::string_view parent = parentOf_pak(path);
    if (parent.empty()) return false;
    uint64_t h = pathHash(parent);
    if (lookup(kinds, parent, h, key) != kPakNoEntry) return false;
    uint32_t later = lookup(last_dir, parent, h, key);
    return later != kPakNoEntry && later > i;
  };

  // Each file path is numbered as first met; its last entry, and, once a
  // path has had two entries, each path's count.
  plan->file_of.assign(entries.size(), kPakNoEntry);
  std::vector<uint32_t> last, count;
  last.reserve(end - dir_count);
  for (size_t i = 0; i < end; i++) {
    const PakPlacedEntry& e = entries[i];
    std::string_view path = key(i);
    if (path.empty()) continue;  // the top: nothing to make
    if (windows_names && refused[i]) {
      plan->names_refused.push_back(i);
      continue;
    }
    const uint64_t h = pathHash(path);
    uint32_t* slot = slotFor(&kinds, path, h, key);
    const uint32_t there = entryIn(*slot);
    if (e.directory) {
      if (there != kPakNoEntry) {
        if (!entries[there].directory) plan->order_matters = true;
        continue;
      }
      if (belowFile(path) || parentMadeLater(path, i)) {  // mkdir fails here
        plan->order_matters = true;
        continue;
      }
      put(slot, i, h);
      plan->directories.push_back(i);
      continue;
    }
    if (there != kPakNoEntry && entries[there].directory) {
      plan->blocked.push_back(PakPlanBlocked{i, EISDIR});
      plan->order_matters = true;
      continue;
    }
    if (belowFile(path)) {
      plan->blocked.push_back(PakPlanBlocked{i, ENOTDIR});
      plan->order_matters = true;
      continue;
    }
    if (parentMadeLater(path, i)) {
      plan->blocked.push_back(PakPlanBlocked{i, ENOENT});
      plan->order_matters = true;
      continue;
    }
    if (lookup(last_dir, path, h, key) != kPakNoEntry)
      plan->order_matters = true;  // a directory comes there later
    uint32_t id;
    if (there == kPakNoEntry) {
      put(slot, i, h);
      any_file = true;
      id = uint32_t(last.size());
      last.push_back(0);
      if (!count.empty()) count.push_back(0);
    } else {
      plan->order_matters = true;  // two entries at one path
      id = plan->file_of[there];
      if (count.empty()) count.assign(last.size(), 1);
    }
    plan->file_of[i] = id;
    last[id] = uint32_t(i);
    if (!count.empty()) count[id]++;
  }
  PakPathTable().slots.swap(kinds.slots);
  PakPathTable().slots.swap(last_dir.slots);
  std::vector<std::string>().swap(folded);

  // Every path with one entry: the files are those entries, numbered in
  // index order as met.
  const size_t files = last.size();
  if (count.empty()) {
    plan->files.entries_.assign(last.begin(), last.end());
    return;
  }
  // Files in the index order of the entry that wins: a file's number is
  // given at its last entry, in place of that entry in last.
  uint32_t next = 0;
  for (size_t i = 0; i < end; i++) {
    uint32_t id = plan->file_of[i];
    if (id != kPakNoEntry && last[id] == i) last[id] = next++;
  }
  std::vector<uint32_t>& starts = plan->files.starts_;
  starts.assign(files + 1, 0);
  for (size_t id = 0; id < files; id++) starts[last[id] + 1] = count[id];
  for (size_t f = 0; f < files; f++) starts[f + 1] += starts[f];
  std::vector<size_t>& flat = plan->files.entries_;
  flat.resize(starts[files]);
  for (size_t i = end; i-- > 0;) {
    uint32_t id = plan->file_of[i];
    if (id == kPakNoEntry) continue;
    flat[starts[last[id]] + --count[id]] = i;
    plan->file_of[i] = last[id];
  }
}

// The lookup of the files' and directories' paths.
void indexPaths(PakPlan* plan) {
  if (!plan->paths.slots.empty()) return;
  const std::vector<PakPlacedEntry>& entries = plan->entries;
  auto key = [&](size_t i) { return entries[i].path(); };
  sizeTable(&plan->paths, plan->files.size() + plan->directories.size());
  auto add = [&](size_t e) {
    std::string_view k = key(e);
    uint64_t h = pathHash(k);
    const size_t mask = plan->paths.slots.size() - 1;
    size_t s = slotOf(h, mask);
    while (plan->paths.slots[s] != kPakNoEntry) s = (s + 1) & mask;
    put(&plan->paths.slots[s], e, h);
  };
  for (size_t f = 0; f < plan->files.size(); f++) add(plan->files[f].entries.back());
  for (size_t d : plan->directories) add(d);
}

// Calls found(e) for every entry of the lookup at path until it returns true.
template <class Found>
void eachAt(PakPlan* plan, std::string_view path, const Found& found) {
  indexPaths(plan);
  const size_t mask = plan->paths.slots.size() - 1;
  const uint64_t h = pathHash(path);
  for (size_t s = slotOf(h, mask);; s = (s + 1) & mask) {
    const uint32_t v = plan->paths.slots[s];
    if (v == kPakNoEntry) return;
    const uint32_t e = v & kEntryMask;
    if ((v & ~kEntryMask) == tagOf(h) && plan->entries[e].path() == path && found(e)) return;
  }
}

}  // namespace

void PakTextArena::reserve(size_t n) {
  if (n <= left_) return;
  blocks_.emplace_back(new char[n]);
  next_ = blocks_.back().get();
  left_ = n;
  bytes_ += n;
}

char* PakTextArena::take(size_t n) {
  constexpr size_t kBlock = size_t(1) << 16;
  if (n > left_) {
    size_t size = std::max(n, kBlock);
    blocks_.emplace_back(new char[size]);
    next_ = blocks_.back().get();
    left_ = size;
    bytes_ += size;
  }
  char* at = next_;
  next_ += n;
  left_ -= n;
  return at;
}

size_t findFile_pak(PakPlan* plan, std::string_view path) {
  size_t file = SIZE_MAX;
  eachAt(plan, path, [&](uint32_t e) {
    if (plan->entries[e].directory) return false;
    file = plan->file_of[e];
    return true;
  });
  return file;
}

size_t findDirectory_pak(PakPlan* plan, std::string_view path) {
  size_t dir = SIZE_MAX;
  eachAt(plan, path, [&](uint32_t e) {
    if (!plan->entries[e].directory) return false;
    auto it = std::lower_bound(plan->directories.begin(), plan->directories.end(), size_t(e));
    dir = size_t(it - plan->directories.begin());
    return true;
  });
  return dir;
}

void setEntryPath_pak(PakPlan* plan, size_t i, std::string_view path) {
  PakPlacedEntry& e = plan->entries[i];
  std::string_view report = e.reportPath();
  std::string_view refused = e.refusedPath();
  const bool own_report = e.report != PAK_REPORT_NONE && report != path;
  size_t n = path.size() + 1 + (own_report ? report.size() + 1 : 0) +
             (e.refused ? refused.size() + 1 : 0);
  char* at = plan->texts.take(n);
  char* p = at;
  auto put = [&p](std::string_view s) {
    if (!s.empty()) memcpy(p, s.data(), s.size());  // an empty view may hold no pointer
    p += s.size();
    *p++ = '\0';
  };
  put(path);
  if (own_report) put(report);
  if (e.refused) put(refused);
  if (e.report != PAK_REPORT_NONE) e.report = own_report ? PAK_REPORT_AFTER : PAK_REPORT_PATH;
  e.text = at;
  e.path_len = uint32_t(path.size());
}

bool stopsExtraction_pak(const PakPlacedEntry& entry) {
  return entry.refused || (!entry.directory && entry.names_directory);
}

std::string_view parentOf_pak(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

int planIndex_pak(const uint8_t* index, uint32_t size, size_t budget, PakPlan* plan,
                  bool windows_names) {
  *plan = PakPlan{};
  plan->index = index;
  plan->index_size = size;
  try {
    if (placeAll(index, size, budget, windows_names, plan) != 0) {
      *plan = PakPlan{};
      return -1;
    }
    if (!plan->entries.empty()) classify(plan, windows_names);
  } catch (const std::bad_alloc&) {
    *plan = PakPlan{};
    return -1;
  }
  return 0;
}

int replanEntries_pak(PakPlan* plan, bool windows_names) {
  PakPlan kept;
  kept.index = plan->index;
  kept.index_size = plan->index_size;
  kept.entries = std::move(plan->entries);
  kept.texts = std::move(plan->texts);
  kept.stopped = plan->stopped;
  *plan = std::move(kept);
  try {
    if (!plan->entries.empty()) classify(plan, windows_names);
  } catch (const std::bad_alloc&) {
    *plan = PakPlan{};
    return -1;
  }
  return 0;
}
