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
bool namesDirectory(std::string_view name, const std::string& resolved) {
  if (name.empty() || name.back() == '/') return true;
  size_t slash = name.rfind('/');
  size_t last = slash == std::string_view::npos ? 0 : slash + 1;
  size_t n = name.size() - last;
  if ((n == 1 || n == 2) && name.compare(last, n, std::string_view("..", n)) == 0) return true;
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

PakItem PakPlacedEntry::item() const {
  PakItem item;
  uint32_t* fields = &item.position;
  static_assert(sizeof(PakItem) == PAK_ITEM_SIZE, "PakItem is 13 u32 values");
  for (size_t i = 0; i < PAK_ITEM_SIZE / 4; i++) fields[i] = getU32_pak(record + 4 * i);
  return item;
}

const char* PakPlacedEntry::reportText() const {
  if (report == PAK_REPORT_PATH) return text;
  if (report == PAK_REPORT_AFTER) return text + path_len + 1;
  return "";
}

const char* PakPlacedEntry::refusedText() const {
  if (!refused) return "";
  const char* after = text + path_len + 1;
  return report == PAK_REPORT_AFTER ? after + strlen(after) + 1 : after;
}

size_t PakPlacedEntry::textSize() const {
  size_t n = size_t(path_len) + 1;
  if (report == PAK_REPORT_AFTER) n += strlen(text + n) + 1;
  if (refused) n += strlen(text + n) + 1;
  return n;
}

int placeNext_pak(PakPlacer* placer, PakPlacedEntry* entry) {
  if (placer->done || placer->plen <= PAK_ITEM_SIZE) return 0;
  // Format notes: the name's NUL must lie inside the index.
  const uint8_t* record = placer->cursor;
  const uint8_t* start = record + PAK_ITEM_SIZE;
  const void* nul = memchr(start, 0, placer->plen - PAK_ITEM_SIZE);
  if (nul == nullptr) {
    placer->done = true;
    return 0;
  }
  const size_t name_len = size_t(static_cast<const uint8_t*>(nul) - start);
  placer->cursor = start + name_len + 1;
  placer->plen -= uint32_t(PAK_ITEM_SIZE + name_len + 1);
  const std::string_view name(reinterpret_cast<const char*>(start), name_len);
  const bool is_directory = getU32_pak(record + 24) == ITEM_TYPE_DIRECTORY;

  *entry = PakPlacedEntry();
  entry->record = record;
  entry->number = uint32_t(placer->placed++);
  std::string& text = placer->entry_text;
  text.clear();
  auto finish = [&](size_t path_len) {
    entry->text = text.c_str();
    entry->path_len = uint32_t(path_len);
  };

  if (is_directory) {
    entry->directory = 1;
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
      entry->refused = 1;
      text += '\0';
      text += placer->dir_text;
      finish(0);
      placer->done = true;
      return 1;
    }
    text = placer->dir_levels.resolved;
    finish(text.size());
    return 1;
  }

  placer->last_kind = 2;
  // The prefix text never begins with "/" (that is refused above), so only a
  // name at the top can.
  const std::string_view head = placer->dir_text.empty() ? name : std::string_view(placer->dir_text);
  bool one_level = !name.empty() && name.find('/') == std::string_view::npos && name != "." &&
                   name != "..";
  bool refused = false;
  if (one_level) {
    // The common case, a plain name under the prefix: one more level.
    text = placer->dir_levels.resolved;
    if (!text.empty()) text += '/';
    text += name;
  } else {
    PakPathLevels& out = placer->scratch;
    out.resolved = placer->dir_levels.resolved;
    out.level_starts = placer->dir_levels.level_starts;
    if ((!head.empty() && head[0] == '/') || resolvePath_pak(&out, name.data(), name.size()) != 0) {
      refused = true;
      entry->refused = 1;
      placer->done = true;
    } else {
      text = out.resolved;
      entry->names_directory = namesDirectory(name, text);
    }
  }
  const size_t path_len = text.size();
  text += '\0';
  // The report's text, kept apart only where it is not the path.
  if (placer->dir_text.size() + name.size() <= kShortPath) {
    text += placer->dir_text;
  } else if (!placer->dir_levels.resolved.empty()) {
    text += placer->dir_levels.resolved;
    text += '/';
  }
  text += name;
  if (text.size() - path_len - 1 == path_len &&
      text.compare(path_len + 1, path_len, text, 0, path_len) == 0) {
    text.resize(path_len + 1);
    entry->report = PAK_REPORT_PATH;
  } else {
    text += '\0';
    entry->report = PAK_REPORT_AFTER;
  }
  if (refused) {
    text += placer->dir_text;
    text += name;
  }
  finish(path_len);
  return 1;
}
