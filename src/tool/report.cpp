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

}  // namespace

// The four named fields come first, then V0 to V8; labels are padded to 21
// characters.
void reportItem(const PakItem& item, const DirPath& dir_path,
                const std::string& item_name, uint32_t plen) {
  std::string& out = messageBuffer();
  out += '\n';
  appendField(out, "ITEM POSITION        : ", item.position);
  appendField(out, "ITEM EXTRACTED SIZE  : ", item.extracted_size);
  appendField(out, "ITEM COMPRESSED SIZE : ", item.compressed_size);
  appendField(out, "ITEM TYPE            : ", item.type);
  appendField(out, "ITEM V0              : ", item.V0);
  appendField(out, "ITEM V1              : ", item.V1);
  appendField(out, "ITEM V2              : ", item.V2);
  appendField(out, "ITEM V3              : ", item.V3);
  appendField(out, "ITEM V4              : ", item.V4);
  appendField(out, "ITEM V5              : ", item.V5);
  appendField(out, "ITEM V6              : ", item.V6);
  appendField(out, "ITEM V7              : ", item.V7);
  appendField(out, "ITEM V8              : ", item.V8);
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
