// The report printed for every file item: its whole index record, where it is
// written and how much of the index is left.
#include "extract.h"
#include "messages.h"

namespace {

// The longest path text shown as it stands (the length of a classic 259-byte
// path buffer); a longer one is shown resolved, so that it names the file.
constexpr size_t kShortPath = 258;

void appendField(std::string& out, const char* label, uint32_t value) {
  out += label;
  appendHex32(out, value);
  out += '\n';
}

// The four named fields come first, then V0 to V8; labels are padded to 21
// characters.
const struct {
  const char* label;
  uint32_t PakItem::*field;
} kReportFields[] = {
    {"ITEM POSITION        : ", &PakItem::position},
    {"ITEM EXTRACTED SIZE  : ", &PakItem::extracted_size},
    {"ITEM COMPRESSED SIZE : ", &PakItem::compressed_size},
    {"ITEM TYPE            : ", &PakItem::type},
    {"ITEM V0              : ", &PakItem::V0},
    {"ITEM V1              : ", &PakItem::V1},
    {"ITEM V2              : ", &PakItem::V2},
    {"ITEM V3              : ", &PakItem::V3},
    {"ITEM V4              : ", &PakItem::V4},
    {"ITEM V5              : ", &PakItem::V5},
    {"ITEM V6              : ", &PakItem::V6},
    {"ITEM V7              : ", &PakItem::V7},
    {"ITEM V8              : ", &PakItem::V8},
};

}  // namespace

void reportItem(const PakItem& item, const DirPath& dir_path, const std::string& item_name,
                uint32_t plen) {
  std::string& out = messageBuffer();
  out += '\n';
  for (const auto& f : kReportFields) appendField(out, f.label, item.*f.field);
  out += "ITEM FILENAME        : ";
  if (dir_path.text.size() + item_name.size() <= kShortPath) {
    appendEscaped(out, dir_path.text);
  } else if (!dir_path.levels.resolved.empty()) {
    appendEscaped(out, dir_path.levels.resolved);
    out += '/';
  }
  appendEscaped(out, item_name);
  out += '\n';
  appendField(out, "PLEN                 : ", plen);
  flushMessagesIfFull();
}
