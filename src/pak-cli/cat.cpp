// SPDX-License-Identifier: MIT
// pak cat: the bytes extraction writes for each named file, on standard
// output.
//
// An item's bytes are written only once it is known to inflate: each is
// read through the library's reader with PAK_READ_VERIFY_FIRST, so a
// damaged item writes nothing, nor does one whose bytes do not match the
// CRC-32 of an archive that carries checksums.
#include <memory>
#include <new>
#include <unordered_map>

#include "cli.h"

namespace {

const char kUsage[] =
    "usage: pak cat [--exclude PATTERN]... ARCHIVE PATH...\n"
    "Write the bytes extraction writes for each file PATH to standard output,\n"
    "declared zeros included; a shell pattern writes every file it matches, in\n"
    "index order. Where a path occurs more than once, the entry extraction\n"
    "leaves there: the last one that inflates. A file the end of the archive\n"
    "cuts short is written as extraction writes it and named as truncated.\n"
    "Where the archive carries checksums, a file whose bytes do not match its\n"
    "CRC-32 is named as a checksum mismatch and not written.\n"
    "  --exclude PATTERN\n"
    "         write nothing of the files pak extract --exclude leaves out\n" PAK_STATUS_TEXT;

const LongOption kLongOptions[] = {{"exclude", kExcludeOption, true}, {nullptr, 0}};

constexpr size_t kPiece = size_t(1) << 20;

// What catItem did with an item.
enum CatResult {
  CAT_FAILED = -1,      // a failure that has been reported
  CAT_NOT_INFLATED = 0, // the item does not inflate: nothing written
  CAT_WRITTEN = 1,
  CAT_MISMATCH = 2,     // its bytes do not match its checksum: nothing written
};

// Writes the bytes of entry i to out when its item inflates to the bytes
// its checksum names.
int catItem(pak_archive* archive, const std::string& archive_path, size_t i,
            const std::string& shown, uint8_t* buffer, Output* out) {
  pak_reader* reader = nullptr;
  pak_status opened = pak_reader_open(archive, i, PAK_READ_VERIFY_FIRST, &reader);
  if (opened == PAK_ERR_DATA) return CAT_NOT_INFLATED;
  if (opened == PAK_ERR_CHECKSUM) return CAT_MISMATCH;
  if (opened != PAK_OK) {
    archiveMessage(archive_path, shown + ": " + pak_status_text(opened));
    return CAT_FAILED;
  }
  std::unique_ptr<pak_reader, void (*)(pak_reader*)> owned(reader, pak_reader_close);
  for (;;) {
    int64_t n = pak_read(reader, buffer, kPiece);
    if (n == 0) return CAT_WRITTEN;
    if (n < 0) {
      // The same bytes decide alike; what is left is memory's failure.
      archiveMessage(archive_path, shown + ": " + pak_status_text(pak_reader_status(reader)));
      return CAT_FAILED;
    }
    if (!out->write(buffer, size_t(n))) return CAT_FAILED;
  }
}

}  // namespace

int runCat(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "", kUsage, &parsed, kLongOptions)) return status;
  if (parsed.help) return printHelp(kUsage);
  Placement placement;
  for (const auto& o : parsed.options)
    if (takePlacement(o, "cat", kUsage, &placement) != 1) return kStatusUsage;
  if (parsed.operands.empty()) return usageError("cat: no archive given", kUsage);
  if (parsed.operands.size() < 2) return usageError("cat: no path given", kUsage);
  const std::string archive_path = parsed.operands[0];

  OpenArchive archive;
  if (int status = openForCli(archive_path, &archive)) return status;
  pak_archive* a = archive.get();
  size_t count = 0;
  if (int status = countEntries(archive_path, a, &count)) return status;
  // What --exclude leaves out, by entry.
  OwnedSelection kept;
  if (int status = selectEntries(archive_path, a, {}, placement.excludes, &kept)) return status;
  // The entry written at each file path, in index order, and those paths as
  // pak shows them, for arguments given that way.
  std::vector<size_t> written;
  std::unordered_map<std::string, size_t> shown_file;  // shown path -> entry
  for (size_t i = 0; i < count; i++) {
    const pak_entry& e = *pak_entry_at(a, i);
    if (e.kind != PAK_ENTRY_FILE || e.verdict != PAK_VERDICT_WRITTEN) continue;
    written.push_back(i);
    std::string s = escaped(pathOf(e));
    if (s != pathOf(e)) shown_file.emplace(std::move(s), i);
  }
  // Whether text names a directory extraction makes, as it stands or as pak
  // shows it.
  auto isDirectory = [&](const std::string& text) {
    size_t found;
    if (pak_find(a, text.data(), text.size(), &found) == PAK_OK) {
      const pak_entry& e = *pak_entry_at(a, found);
      if (e.verdict == PAK_VERDICT_DIRECTORY && pathOf(e) == text) return true;
    }
    for (size_t i = 0; i < count; i++) {
      const pak_entry& e = *pak_entry_at(a, i);
      if (e.verdict == PAK_VERDICT_DIRECTORY && escaped(pathOf(e)) == text) return true;
    }
    return false;
  };

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
  Output out;
  int status = 0;
  // Writes the file whose last entry is entry `last`: its last entry that
  // inflates.
  auto catFile = [&](size_t last) {
    if (!isSelected(kept, last)) return;
    const pak_entry& file = *pak_entry_at(a, last);
    std::string shown = shownPath(pathOf(file), false);
    const size_t* entries = nullptr;
    size_t n = 0;
    if (pak_file_entries(a, file.file, &entries, &n) != PAK_OK) {
      archiveMessage(archive_path, pak_archive_error(a));
      status = kStatusFailed;
      return;
    }
    // Entries that give no bytes are named and the one before tried.
    int done = CAT_NOT_INFLATED;
    for (size_t k = n; k-- > 0 && (done == CAT_NOT_INFLATED || done == CAT_MISMATCH);) {
      const pak_entry& e = *pak_entry_at(a, entries[k]);
      done = catItem(a, archive_path, entries[k], shown, buffer.get(), &out);
      if (done >= 0 && e.missing != 0) {
        archiveMessage(archive_path,
                       shown + ": " + truncatedText(e.missing, e.record.compressed_size));
        status = kStatusFailed;
      } else if (done == CAT_NOT_INFLATED) {
        archiveMessage(archive_path, shown + ": does not inflate within its declared size");
        status = kStatusFailed;
      } else if (done == CAT_MISMATCH) {
        archiveMessage(archive_path, shown + ": " + pak_status_text(PAK_ERR_CHECKSUM));
        status = kStatusFailed;
      }
    }
    if (done == CAT_FAILED) status = kStatusFailed;
  };
  for (size_t o = 1; o < parsed.operands.size() && !out.failed(); o++) {
    const std::string& arg = parsed.operands[o];
    std::string bare = arg;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    // A file path as it stands (no "/" after it), or as pak shows it.
    size_t found = SIZE_MAX;
    if (bare.size() == arg.size() && !arg.empty() &&
        pak_find(a, arg.data(), arg.size(), &found) == PAK_OK) {
      const pak_entry& e = *pak_entry_at(a, found);
      if (e.kind != PAK_ENTRY_FILE || e.verdict != PAK_VERDICT_WRITTEN || pathOf(e) != arg)
        found = SIZE_MAX;
    } else {
      found = SIZE_MAX;
    }
    if (found == SIZE_MAX) {
      auto shown = shown_file.find(arg);
      if (shown != shown_file.end()) found = shown->second;
    }
    if (found != SIZE_MAX) {
      catFile(found);
      continue;
    }
    if (bare.empty() || isDirectory(bare)) {
      archiveMessage(archive_path, escaped(arg) + ": is a directory, not a file");
      status = kStatusFailed;
      continue;
    }
    // A pattern: every file it matches, or that lies below a directory it
    // matches, in index order.
    bool any = false;
    if (pak_is_pattern(bare.c_str())) {
      OwnedSelection selection;
      if (int failed = selectEntries(archive_path, a, {arg}, &selection)) return failed;
      for (size_t k = 0; k < written.size() && !out.failed(); k++) {
        if (!pak_selected(selection.get(), written[k])) continue;
        any = true;
        catFile(written[k]);
      }
    }
    if (!any) {
      archiveMessage(archive_path, escaped(arg) + ": not in the archive");
      status = kStatusFailed;
    }
  }
  if (!out.flush()) status = kStatusFailed;
  return status;
}
