// SPDX-License-Identifier: MIT
// Placement of the index entries: the walk's nesting and climb rule, the
// resolution of its paths and the containment rule, on text alone.
//
// The prefix is kept twice: as the text the walk builds, which grows with
// every climb and is kept only to name a refusal and for the report, and as
// resolved levels, which change by one level per step. So the work per entry
// grows with the name and the depth, not with the length of the text.
#include "place.h"

#include <cstring>

namespace {

// The longest report path shown as the walk built it; a longer one is shown
// resolved, so that the line still names the file.
constexpr size_t kShortPath = 258;

void pushLevel(PakPathLevels* levels, const char* level, size_t len) {
  levels->level_starts.push_back(levels->resolved.size());
  if (!levels->resolved.empty()) levels->resolved += '/';
  levels->resolved.append(level, len);
}

int popLevel(PakPathLevels* levels) {
  if (levels->level_starts.empty()) return -1;
  levels->resolved.resize(levels->level_starts.back());
  levels->level_starts.pop_back();
  return 0;
}

// A name that leaves the text ending in "/", "." or "..", or a path that
// resolves to the top, names a directory and cannot be opened as a file.
bool namesDirectory(const std::string& name, const std::string& resolved) {
  if (name.empty() || name.back() == '/') return true;
  size_t slash = name.rfind('/');
  size_t last = slash == std::string::npos ? 0 : slash + 1;
  size_t n = name.size() - last;
  if ((n == 1 || n == 2) && name.compare(last, n, "..", n) == 0) return true;
  return resolved.empty();
}

}  // namespace

int resolvePath_pak(PakPathLevels* levels, const char* text, size_t len) {
  const char* end = text + len;
  const char* p = text;
  while (p < end) {
    const char* slash = static_cast<const char*>(memchr(p, '/', size_t(end - p)));
    const char* stop = slash != nullptr ? slash : end;
    size_t n = size_t(stop - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (popLevel(levels) != 0) return -1;
    } else if (n != 0 && !(n == 1 && p[0] == '.')) {
      pushLevel(levels, p, n);
    }
    p = stop + 1;
  }
  return 0;
}

void startPlacing_pak(PakPlacer* placer, const uint8_t* index, uint32_t size) {
  *placer = PakPlacer{};
  placer->cursor = index;
  placer->plen = size;
}

int placeNext_pak(PakPlacer* placer, PakPlacedEntry* entry) {
  if (placer->done || placer->plen <= PAK_ITEM_SIZE) return 0;
  PakItem item;
  if (readItem_pak(&placer->cursor, &placer->plen, &item, &entry->name) != 0) {
    placer->done = true;
    return 0;
  }
  entry->item = item;
  entry->plen = placer->plen;
  entry->number = placer->placed++;
  entry->refused = false;
  entry->refused_text.clear();
  entry->names_directory = false;
  entry->report_path.clear();
  const std::string& name = entry->name;

  if (item.type == ITEM_TYPE_DIRECTORY) {
    entry->directory = true;
    if (placer->last_kind == 2 && placer->dir_depth > 1) {
      for (int i = 0; i < placer->dir_depth - 1; i++) {
        placer->dir_text += "../";
        if (!placer->dir_outside && popLevel(&placer->dir_levels) != 0) placer->dir_outside = true;
      }
      placer->dir_depth = 1;
    }
    placer->dir_text += name;
    placer->dir_text += '/';
    placer->dir_depth++;
    placer->last_kind = 1;
    // Once outside, whatever follows is refused: the text no longer matters.
    if (!placer->dir_outside && resolvePath_pak(&placer->dir_levels, name.data(), name.size()) != 0)
      placer->dir_outside = true;
    if (placer->dir_outside || placer->dir_text[0] == '/') {
      entry->refused = true;
      entry->refused_text = placer->dir_text;
      entry->path.clear();
      placer->done = true;
      return 1;
    }
    entry->path = placer->dir_levels.resolved;
    return 1;
  }

  entry->directory = false;
  placer->last_kind = 2;
  // The prefix text never begins with "/" (that is refused above), so only a
  // name at the top can.
  const std::string& head = placer->dir_text.empty() ? name : placer->dir_text;
  bool one_level =
      !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
  if (one_level) {
    // The common case, a plain name under the prefix: one more level.
    entry->path = placer->dir_levels.resolved;
    if (!entry->path.empty()) entry->path += '/';
    entry->path += name;
  } else {
    PakPathLevels& out = placer->scratch;
    out.resolved = placer->dir_levels.resolved;
    out.level_starts = placer->dir_levels.level_starts;
    if ((!head.empty() && head[0] == '/') || resolvePath_pak(&out, name.data(), name.size()) != 0) {
      entry->refused = true;
      entry->refused_text = placer->dir_text + name;
      entry->path.clear();
      placer->done = true;
    } else {
      entry->path = out.resolved;
      entry->names_directory = namesDirectory(name, entry->path);
    }
  }
  if (placer->dir_text.size() + name.size() <= kShortPath) {
    entry->report_path = placer->dir_text;
  } else if (!placer->dir_levels.resolved.empty()) {
    entry->report_path = placer->dir_levels.resolved;
    entry->report_path += '/';
  }
  entry->report_path += name;
  return 1;
}
