// The index walk: rebuilds the directory tree from the order of the entries.
//
// The index has no parent links. A directory item nests inside the directory
// item before it; a directory item that follows a file item first climbs
// dir_depth - 1 levels, back to the top directory the prefix began with. The
// walk keeps the prefix as text, exactly as it grows ("data/maps/../sound/"),
// and beside it the resolved levels ("data/sound"), which are what mkdir and
// the output files see. The text decides containment: a path that begins with
// "/" or whose ".." finds no level to remove lies outside the working
// directory and is refused.
#include <sys/stat.h>

#include <cstring>

#include "extract.h"
#include "messages.h"

namespace {

void pushLevel(PathLevels* levels, const char* level, size_t len) {
  levels->level_starts.push_back(levels->resolved.size());
  if (!levels->resolved.empty()) levels->resolved += '/';
  levels->resolved.append(level, len);
}

int popLevel(PathLevels* levels) {
  if (levels->level_starts.empty()) return -1;
  levels->resolved.resize(levels->level_starts.back());
  levels->level_starts.pop_back();
  return 0;
}

}  // namespace

int resolvePath(PathLevels* levels, const char* text, size_t len) {
  const char* end = text + len;
  const char* p = text;
  while (p < end) {
    const char* slash = static_cast<const char*>(memchr(p, '/', end - p));
    const char* stop = slash != nullptr ? slash : end;
    size_t n = stop - p;
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (popLevel(levels) != 0) return -1;
    } else if (n != 0 && !(n == 1 && p[0] == '.')) {
      pushLevel(levels, p, n);
    }
    p = stop + 1;
  }
  return 0;
}

int refusePath(const std::string& text) {
  std::string& out = messageBuffer();
  out += "Refused to write outside the working directory: ";
  appendEscaped(out, text);
  out += "\n";
  return -1;
}

int walkIndex(const uint8_t* index, uint32_t plen, FILE* archive, const PakHeader& header) {
  DirPath dir_path;
  int dir_depth = 0;
  ItemKind last_kind = KIND_NONE;
  std::string item_name;
  const uint8_t* cursor = index;

  if (plen <= PAK_ITEM_SIZE) return 0;
  for (;;) {
    PakItem item;
    // An entry that cannot be taken ends the index quietly.
    if (readItem_pak(&cursor, &plen, &item, &item_name) != 0) return 0;

    if (item.type == ITEM_TYPE_DIRECTORY) {
      bool outside = false;
      if (last_kind == KIND_FILE && dir_depth > 1) {
        for (int i = 0; i < dir_depth - 1; i++) {
          dir_path.text += "../";
          if (popLevel(&dir_path.levels) != 0) outside = true;
        }
        dir_depth = 1;
      }
      dir_path.text += item_name;
      dir_path.text += '/';
      dir_depth++;
      // Once outside, the rest of the text no longer matters: the path is
      // refused whatever follows.
      if (!outside && resolvePath(&dir_path.levels, item_name.data(), item_name.size()) != 0)
        outside = true;
      if (outside || dir_path.text[0] == '/') return refusePath(dir_path.text);
      // A directory that exists already, or cannot be made, is passed over;
      // a file inside it then fails to open.
      if (!dir_path.levels.resolved.empty()) (void)mkdir(dir_path.levels.resolved.c_str(), 0755);
      last_kind = KIND_DIRECTORY;
    } else {
      if (extractItem(item, item_name, dir_path, plen, archive, header) != 0) return -1;
      last_kind = KIND_FILE;
    }

    if (plen <= PAK_ITEM_SIZE) return 0;
  }
}
