// SPDX-License-Identifier: MIT
// The report printed for every file item: its whole index record, where it is
// written and how much of the index is left.
#include "extract.h"
#include "messages.h"

namespace {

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

// The file-name line shows the path as the walk built it, or, past 258
// bytes, resolved (the library decides which), escaped as pak_escape shows
// names.
void reportItem(const pak_entry& entry) {
  std::string& out = messageBuffer();
  out += '\n';
  for (const auto& f : kReportFields) appendField(out, f.label, entry.record.*f.field);
  out += "ITEM FILENAME        : ";
  appendEscaped(out, entry.report_path, entry.report_path_len);
  out += '\n';
  appendField(out, "PLEN                 : ", entry.index_left);
  flushMessagesIfFull();
}
