// SPDX-License-Identifier: MIT
// The plan: what extraction leaves, from the placed entries.
#include "plan.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_set>

namespace {

enum Kind : char { KIND_DIR = 1, KIND_FILE = 2 };

// The hash of a path, built byte by byte, so that every level of a path is
// hashed in one pass over it.
constexpr uint64_t kHashStart = 14695981039346656037ull;
inline uint64_t hashStep(uint64_t h, char c) { return (h ^ uint8_t(c)) * 1099511628211ull; }
uint64_t pathHash(std::string_view path) {
  uint64_t h = kHashStart;
  for (char c : path) h = hashStep(h, c);
  return h;
}

// Whether a level above path is a file of the archive; file_hashes holds
// pathHash of every file path in kinds.
bool belowFile(const std::unordered_map<std::string_view, char>& kinds,
               const std::unordered_set<uint64_t>& file_hashes, std::string_view path) {
  if (file_hashes.empty()) return false;
  uint64_t h = kHashStart;
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '/' && file_hashes.count(h) != 0) {
      auto it = kinds.find(path.substr(0, i));
      if (it != kinds.end() && it->second == KIND_FILE) return true;
    }
    h = hashStep(h, path[i]);
  }
  return false;
}

// Places every entry; the paths' bytes stay where they are from here on, so
// the maps below may keep views of them.
int placeAll(const uint8_t* index, uint32_t size, size_t budget, bool windows_names,
             PakPlan* plan) {
  PakPlacer placer;
  startPlacing_pak(&placer, index, size);
  PakPlacedEntry entry;
  size_t strings = 0;
  while (placeNext_pak(&placer, &entry) == 1) {
    strings += entry.name.capacity() + entry.path.capacity() + entry.report_path.capacity() +
               entry.refused_text.capacity();
    if (windows_names) strings += entry.path.size();  // its folded copy
    size_t room = plan->entries.size() < plan->entries.capacity()
                      ? plan->entries.capacity()
                      : std::max<size_t>(16, plan->entries.capacity() * 2);
    // The entries, their strings, and the records and maps built from them.
    if (budget != 0 && strings + room * (sizeof entry + 8 * sizeof(size_t)) > budget) return -1;
    plan->entries.reserve(room);
    bool stops = stopsExtraction_pak(entry);
    plan->entries.push_back(std::move(entry));
    entry = PakPlacedEntry{};
    if (stops) {
      plan->stopped = true;
      break;
    }
  }
  return 0;
}

// Whether the directory holding path, the entry at index i, is not there yet
// and is made only by a later entry.
bool parentMadeLater(const std::unordered_map<std::string_view, char>& kinds,
                     const std::unordered_map<std::string_view, size_t>& last_dir,
                     std::string_view path, size_t i) {
  std::string_view parent = parentOf_pak(path);
  if (parent.empty() || kinds.count(parent) != 0) return false;
  auto later = last_dir.find(parent);
  return later != last_dir.end() && later->second > i;
}

void classify(PakPlan* plan, bool windows_names) {
  std::unordered_map<std::string_view, char> kinds;
  std::unordered_map<std::string_view, size_t> last_dir;  // path -> its last directory entry
  std::unordered_set<uint64_t> file_hashes;               // pathHash of the files in kinds
  kinds.reserve(plan->entries.size());
  size_t end = plan->entries.size() - (plan->stopped ? 1 : 0);
  // Windows' rules: the paths as Windows compares them, and which it refuses.
  std::vector<std::string> folded;
  std::vector<char> refused;
  if (windows_names) {
    folded.resize(end);
    refused.resize(end);
    for (size_t i = 0; i < end; i++) {
      foldWindowsCase_pak(plan->entries[i].path, &folded[i]);
      refused[i] = windowsRefusesPath_pak(plan->entries[i].path);
    }
  }
  auto key = [&](size_t i) {
    return windows_names ? std::string_view(folded[i]) : std::string_view(plan->entries[i].path);
  };
  for (size_t i = 0; i < end; i++) {
    const PakPlacedEntry& e = plan->entries[i];
    if (e.directory && !e.path.empty() && !(windows_names && refused[i])) last_dir[key(i)] = i;
  }
  for (size_t i = 0; i < end; i++) {
    const PakPlacedEntry& e = plan->entries[i];
    std::string_view path = key(i);
    if (path.empty()) continue;  // the top: nothing to make
    if (windows_names && refused[i]) {
      plan->names_refused.push_back(i);
      continue;
    }
    auto it = kinds.find(path);
    if (e.directory) {
      if (it != kinds.end()) {
        if (it->second == KIND_FILE) plan->order_matters = true;
        continue;
      }
      if (belowFile(kinds, file_hashes, path)) {
        plan->order_matters = true;
        continue;
      }
      if (parentMadeLater(kinds, last_dir, path, i)) {  // mkdir fails here
        plan->order_matters = true;
        continue;
      }
      kinds.emplace(path, KIND_DIR);
      plan->dir_at.emplace(e.path, plan->directories.size());
      plan->directories.push_back(i);
      continue;
    }
    if (it != kinds.end() && it->second == KIND_DIR) {
      plan->blocked.push_back(PakPlanBlocked{i, EISDIR});
      plan->order_matters = true;
      continue;
    }
    if (belowFile(kinds, file_hashes, path)) {
      plan->blocked.push_back(PakPlanBlocked{i, ENOTDIR});
      plan->order_matters = true;
      continue;
    }
    if (parentMadeLater(kinds, last_dir, path, i)) {
      plan->blocked.push_back(PakPlanBlocked{i, ENOENT});
      plan->order_matters = true;
      continue;
    }
    if (last_dir.count(path) != 0) plan->order_matters = true;  // a directory comes there later
    if (it == kinds.end()) {
      kinds.emplace(path, KIND_FILE);
      file_hashes.insert(pathHash(path));
      plan->file_at.emplace(path, plan->files.size());
      plan->files.emplace_back();
    } else {
      plan->order_matters = true;  // two entries at one path
    }
    plan->files[plan->file_at[path]].entries.push_back(i);
  }
  // Files in the index order of the entry that wins.
  std::vector<size_t> order(plan->files.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return plan->files[a].entries.back() < plan->files[b].entries.back();
  });
  std::vector<PakPlanFile> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move(plan->files[i]));
  plan->files = std::move(sorted);
  if (windows_names) plan->file_at.clear();  // keyed by the folded paths so far
  for (size_t i = 0; i < plan->files.size(); i++)
    plan->file_at[plan->entries[plan->files[i].entries.back()].path] = i;
}

}  // namespace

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
  std::vector<PakPlacedEntry> entries = std::move(plan->entries);
  const bool stopped = plan->stopped;
  *plan = PakPlan{};
  plan->entries = std::move(entries);
  plan->stopped = stopped;
  try {
    if (!plan->entries.empty()) classify(plan, windows_names);
  } catch (const std::bad_alloc&) {
    *plan = PakPlan{};
    return -1;
  }
  return 0;
}
