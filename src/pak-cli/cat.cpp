// SPDX-License-Identifier: MIT
// pak cat: the bytes extraction writes for each named file, on standard
// output.
//
// A small item is decided before a byte of it is written: read through the
// library's reader with PAK_READ_VERIFY_FIRST, which holds it whole, a
// damaged item writes nothing, nor does one whose bytes do not match the
// CRC-32 of an archive that carries checksums, and the entry before it at
// its path is tried. A large item is written in one pass, as the reader
// hands out its bytes, each piece the one zlib would make: where it proves
// damaged, what came before is written and the run stops there, naming how
// far it got. --verify-first decides every item first, large ones on every
// thread, at the cost of inflating them twice.
//
// To a terminal, a file that holds bytes no text holds is refused unless
// -f, as it would act on the terminal; it is read once to tell.
#include <memory>
#include <new>
#include <unordered_map>

#include "cli.h"
#include "platform.h"

namespace {

const char kUsage[] =
    "usage: pak cat [-f] [--verify-first] [--exclude PATTERN]... ARCHIVE PATH...\n"
    "Write the bytes extraction writes for each file PATH to standard output,\n"
    "declared zeros included; a shell pattern writes every file it matches, in\n"
    "index order. Where a path occurs more than once, the entry extraction\n"
    "leaves there: the last one that inflates. A file the end of the archive\n"
    "cuts short is written as extraction writes it and named as truncated.\n"
    "Where the archive carries checksums, a file whose bytes do not match its\n"
    "CRC-32 is named as a checksum mismatch and not written.\n"
    "A file larger than 8 MiB is written as it inflates: where it proves\n"
    "damaged, the bytes before the damage have been written, it is named as\n"
    "damaged after that many bytes, and nothing more is written.\n"
    "  -f     write to a terminal a file that holds a NUL or a control byte\n"
    "         other than tab, newline and carriage return (refused otherwise)\n"
    "  --verify-first\n"
    "         decide every file before writing a byte of it, the large ones\n"
    "         too (they are inflated twice): a damaged file writes nothing\n"
    "  --exclude PATTERN\n"
    "         write nothing of the files pak extract --exclude leaves out\n" PAK_STATUS_TEXT;

constexpr char kVerifyFirstOption = 5;
const LongOption kLongOptions[] = {{"exclude", kExcludeOption, true},
                                   {"verify-first", kVerifyFirstOption},
                                   {nullptr, 0}};

constexpr size_t kPiece = size_t(1) << 20;
// The largest item that is decided before it is written, unless told: the
// reader holds one this small whole while it decides, so that deciding
// costs no second inflation.
constexpr uint64_t kDecidedAtMost = uint64_t(8) << 20;

// What catItem did with an item.
enum CatResult {
  CAT_FAILED = -1,      // a failure that has been reported
  CAT_NOT_INFLATED = 0, // the item does not inflate: nothing written
  CAT_WRITTEN = 1,
  CAT_MISMATCH = 2,     // its bytes do not match its checksum: nothing written
  CAT_DAMAGED = 3,      // written in one pass up to its damage, which was named
  CAT_REFUSED = 4,      // not text, and standard output is a terminal: named
};

// Whether a byte is one a terminal shows as text: everything but NUL, DEL
// and the other controls, save tab, newline and carriage return.
bool textByte(uint8_t c) {
  return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r';
}

using OwnedReader = std::unique_ptr<pak_reader, void (*)(pak_reader*)>;

// Opens a reader on entry i with flags; where it cannot, false with what
// catItem returns for the item in *result (named where the cause is not the
// item's own).
bool openItem(pak_archive* archive, const std::string& archive_path, size_t i,
              const std::string& shown, unsigned flags, OwnedReader* owned, int* result) {
  pak_reader* reader = nullptr;
  pak_status opened = pak_reader_open(archive, i, flags, &reader);
  if (opened == PAK_OK) {
    owned->reset(reader);
    return true;
  }
  if (opened == PAK_ERR_DATA) {
    *result = CAT_NOT_INFLATED;
  } else if (opened == PAK_ERR_CHECKSUM) {
    *result = CAT_MISMATCH;
  } else {
    archiveMessage(archive_path, shown + ": " + pak_status_text(opened));
    *result = CAT_FAILED;
  }
  return false;
}

// Reads entry i through once, deciding it, and tells whether all its bytes
// are text; CAT_WRITTEN when they are, else what catItem returns.
int scanForText(pak_archive* archive, const std::string& archive_path, size_t i,
                const std::string& shown, uint8_t* buffer) {
  OwnedReader owned(nullptr, pak_reader_close);
  int unread = CAT_FAILED;
  if (!openItem(archive, archive_path, i, shown, PAK_READ_VERIFY_FIRST, &owned, &unread))
    return unread;
  pak_reader* reader = owned.get();
  for (;;) {
    int64_t n = pak_read(reader, buffer, kPiece);
    if (n == 0) return CAT_WRITTEN;
    if (n < 0) {
      archiveMessage(archive_path, shown + ": " + pak_status_text(pak_reader_status(reader)));
      return CAT_FAILED;
    }
    unsigned char other = 0;
    for (int64_t k = 0; k < n; k++) other |= !textByte(buffer[k]);
    if (other) {
      archiveMessage(archive_path,
                     shown + ": not text; not written to a terminal (pak cat -f writes it)");
      return CAT_REFUSED;
    }
  }
}

// Writes the bytes of entry i to out: decided first (verify), when its item
// inflates to the bytes its checksum names; else in one pass.
int catItem(pak_archive* archive, const std::string& archive_path, size_t i,
            const std::string& shown, bool verify, uint8_t* buffer, Output* out) {
  OwnedReader owned(nullptr, pak_reader_close);
  int unread = CAT_FAILED;
  if (!openItem(archive, archive_path, i, shown, verify ? PAK_READ_VERIFY_FIRST : 0, &owned, &unread))
    return unread;
  pak_reader* reader = owned.get();
  uint64_t written = 0;
  for (;;) {
    int64_t n = pak_read(reader, buffer, kPiece);
    if (n == 0) return CAT_WRITTEN;
    if (n < 0) {
      const pak_status failed = pak_reader_status(reader);
      if (!verify && (failed == PAK_ERR_DATA || failed == PAK_ERR_CHECKSUM)) {
        // What was written is the item's, as far as it goes.
        out->flush();
        archiveMessage(archive_path,
                       shown + ": " +
                           (failed == PAK_ERR_DATA ? std::string("damaged")
                                                   : std::string(pak_status_text(failed))) +
                           " after " + counted(written, "byte"));
        return CAT_DAMAGED;
      }
      // Decided first, the same bytes decide alike; what is left is
      // memory's failure.
      archiveMessage(archive_path, shown + ": " + pak_status_text(failed));
      return CAT_FAILED;
    }
    if (!out->write(buffer, size_t(n))) return CAT_FAILED;
    written += uint64_t(n);
  }
}

}  // namespace

int runCat(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "f", kUsage, &parsed, kLongOptions)) return status;
  if (parsed.help) return printHelp(kUsage);
  Placement placement;
  bool force = false, verify_first = false;
  for (const auto& o : parsed.options) {
    if (o.first == 'f') {
      force = true;
    } else if (o.first == kVerifyFirstOption) {
      verify_first = true;
    } else if (takePlacement(o, "cat", kUsage, &placement) != 1) {
      return kStatusUsage;
    }
  }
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
  // Whether text names a directory extraction makes, as pak shows it or as
  // it stands (with Windows' rules, in any case).
  auto isDirectory = [&](const std::string& text) {
    for (size_t i = 0; i < count; i++) {
      const pak_entry& e = *pak_entry_at(a, i);
      if (e.verdict == PAK_VERDICT_DIRECTORY && escaped(pathOf(e)) == text) return true;
    }
    size_t found;
    return pak_find(a, text.data(), text.size(), &found) == PAK_OK &&
           pak_entry_at(a, found)->verdict == PAK_VERDICT_DIRECTORY;
  };
  const bool to_terminal = terminalFd_pak(1) && !force;
  bool stopped = false;  // an item written in one pass proved damaged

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
      const bool verify = verify_first || e.record.extracted_size <= kDecidedAtMost;
      done = to_terminal ? scanForText(a, archive_path, entries[k], shown, buffer.get())
                         : CAT_WRITTEN;
      if (done == CAT_WRITTEN)
        done = catItem(a, archive_path, entries[k], shown, verify || to_terminal, buffer.get(),
                       &out);
      if (done == CAT_REFUSED || done == CAT_DAMAGED) {
        status = kStatusFailed;
        stopped = done == CAT_DAMAGED;
        return;
      }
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
  for (size_t o = 1; o < parsed.operands.size() && !out.failed() && !stopped; o++) {
    const std::string& arg = parsed.operands[o];
    std::string bare = arg;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    // A file path as pak shows it, or as it stands (no "/" after it; with
    // Windows' rules, in any case, as extraction folds it).
    size_t found = SIZE_MAX;
    auto shown = shown_file.find(arg);
    if (shown != shown_file.end()) {
      found = shown->second;
    } else if (bare.size() == arg.size() && !arg.empty() &&
               pak_find(a, arg.data(), arg.size(), &found) == PAK_OK) {
      const pak_entry& e = *pak_entry_at(a, found);
      if (e.kind != PAK_ENTRY_FILE || e.verdict != PAK_VERDICT_WRITTEN) found = SIZE_MAX;
    } else {
      found = SIZE_MAX;
    }
    if (found != SIZE_MAX) {
      catFile(found);
      continue;
    }
    if (bare.empty() || isDirectory(bare)) {
      archiveMessage(archive_path, echoed(arg) + ": is a directory, not a file");
      status = kStatusFailed;
      continue;
    }
    // A pattern: every file it matches, or that lies below a directory it
    // matches, in index order.
    bool any = false;
    if (pak_is_pattern(bare.c_str())) {
      OwnedSelection selection;
      if (int failed = selectEntries(archive_path, a, {arg}, &selection)) return failed;
      for (size_t k = 0; k < written.size() && !out.failed() && !stopped; k++) {
        if (!pak_selected(selection.get(), written[k])) continue;
        any = true;
        catFile(written[k]);
      }
    }
    if (!any) {
      archiveMessage(archive_path, echoed(arg) + ": not in the archive");
      status = kStatusFailed;
    }
  }
  if (!out.flush()) status = kStatusFailed;
  return status;
}
