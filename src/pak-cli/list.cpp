// pak list: the placed entries of an archive, one line each, in index order.

#include <cstdio>

#include "cli.h"
#include "platform.h"

namespace {

const char kUsage[] =
    "usage: pak list [-l] [-0] ARCHIVE [PATH...]\n"
    "List the paths the archive's entries are extracted to, in index order;\n"
    "directories end in \"/\". With PATH (a path or a shell pattern), only the\n"
    "entries at or below what it names.\n"
    "  -l   also the declared size, the stored size and the share of space\n"
    "       saved, a mark on each item the archive cuts short, and totals\n"
    "  -0   only the names on standard output, each ended by a NUL, as raw\n"
    "       bytes; the totals of -l go to standard error\n" PAK_STATUS_TEXT;

// The share of the declared size that storing saved, as unzip shows it;
// "-" where nothing is declared.
std::string savedText(uint32_t declared, uint32_t stored) {
  if (declared == 0) return "-";
  double r = 100.0 * (1.0 - double(stored) / double(declared));
  if (r < -999.9) return "<-999%";
  char text[16];
  snprintf(text, sizeof text, "%.1f%%", r);
  return text;
}

void appendColumns(std::string* line, const std::string& size, const std::string& stored,
                   const std::string& ratio) {
  char text[64];
  snprintf(text, sizeof text, "%10s %10s %6s  ", size.c_str(), stored.c_str(), ratio.c_str());
  *line += text;
}

}  // namespace

int runList(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "l0", kUsage, &parsed)) return status;
  if (parsed.help) return printHelp(kUsage);
  bool long_form = false, nul = false;
  for (const auto& o : parsed.options) {
    if (o.first == 'l') long_form = true;
    if (o.first == '0') nul = true;
  }
  if (parsed.operands.empty()) return usageError("list: no archive given", kUsage);
  const std::string archive_path = parsed.operands[0];
  Selection selection(std::vector<std::string>(parsed.operands.begin() + 1, parsed.operands.end()));

  PakArchive archive;
  uint64_t archive_size = 0;
  if (int status = openForCli(archive_path, &archive, &archive_size)) return status;

  int status = 0;
  Output out;
  if (long_form && !nul) {
    std::string header;
    appendColumns(&header, "Size", "Stored", "Ratio");
    header += "Path\n";
    out.append(header);
  }
  uint64_t files = 0, dirs = 0, bytes = 0, stored = 0, truncated = 0;
  std::vector<std::string> notes;  // with -0, the marks of -l
  // The line of a selected entry, appended to *to; counts it.
  auto show = [&](const PakPlacedEntry& entry, std::string* to) {
    if (kPakWindowsNames && windowsRefusesPath_pak(entry.path)) {
      // Extraction makes nothing there: named, not listed.
      out.flush();
      archiveMessage(archive_path, shownPath(entry.path, entry.directory) + ": " +
                                       describeError_pak(PakError{PAK_ER_NAME, 0}));
      status = kStatusFailed;
      return;
    }
    uint64_t missing = 0;
    if (long_form && !entry.directory) {
      missing = missingBytes(archive, archive_size, entry.item);
      if (missing != 0) truncated++;
    }
    if (long_form && !nul) {
      if (entry.directory) {
        appendColumns(to, "-", "-", "-");
      } else {
        appendColumns(to, std::to_string(entry.item.extracted_size),
                      std::to_string(entry.item.compressed_size),
                      savedText(entry.item.extracted_size, entry.item.compressed_size));
      }
    }
    if (nul) {
      *to += entry.path;
    } else {
      appendEscaped_pak(to, entry.path);
    }
    if (entry.directory) *to += '/';
    if (missing != 0) {
      std::string mark = truncatedText(missing, entry.item.compressed_size);
      if (nul) {
        notes.push_back(shownPath(entry.path, false) + ": " + mark);
      } else {
        *to += "  (" + mark + ")";
      }
    }
    *to += nul ? '\0' : '\n';
    if (entry.directory) {
      dirs++;
    } else {
      files++;
      bytes += entry.item.extracted_size;
      stored += entry.item.compressed_size;
    }
  };
  PakPlacedEntry stop_entry;
  bool stopped = false;

  // Lists one entry when it is selected; false at the entry extraction
  // stops at.
  std::string line;
  auto listEntry = [&](const PakPlacedEntry& e) {
    if (stopsExtraction_pak(e)) {
      stopped = true;
      stop_entry = e;
      return false;
    }
    // The top: extraction makes nothing for it.
    if (e.path.empty() || !selection.matches(e.path)) return true;
    line.clear();
    show(e, &line);
    out.append(line);
    return true;
  };

  PakEntryWalk walk;
  startEntries_pak(&archive, &walk);
  PakPlacedEntry entry;
  selection.ruleOutLiterals(archive.index, archive.index_size);
  if (!selection.hasPatterns()) {
    while (nextEntry_pak(&walk, &entry) == 1 && listEntry(entry)) {
    }
  } else if (selection.size() <= Selection::kOnePassOperands) {
    // Which operands are paths of the archive is known once every path has
    // been seen: the lines of the entries that match an operand either way
    // are held, and those selected written at the end.
    struct Held {
      size_t end;
      uint64_t literal, pattern;
      uint64_t files, dirs, bytes, stored, truncated;  // the counts after it
      size_t notes;
    };
    std::string text;
    std::vector<Held> held;
    uint64_t literal_seen = 0;
    while (nextEntry_pak(&walk, &entry) == 1) {
      if (stopsExtraction_pak(entry)) {
        stopped = true;
        stop_entry = entry;
        break;
      }
      if (entry.path.empty()) continue;
      uint64_t literal, pattern;
      selection.classify(entry.path, &literal, &pattern);
      if ((literal | pattern) == 0) continue;
      literal_seen |= literal;
      show(entry, &text);
      held.push_back(
          {text.size(), literal, pattern, files, dirs, bytes, stored, truncated, notes.size()});
    }
    selection.settle(literal_seen);
    // The counts and notes again, of the lines taken alone.
    std::vector<std::string> all_notes;
    all_notes.swap(notes);
    files = dirs = bytes = stored = truncated = 0;
    size_t begin = 0, run = 0;  // the selected lines from run to begin are not written yet
    auto writeRun = [&] {
      if (begin > run) out.write(reinterpret_cast<const uint8_t*>(text.data()) + run, begin - run);
    };
    Held before{0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Held& h : held) {
      if (!selection.take(h.literal, h.pattern)) {
        writeRun();
        run = h.end;
      } else {
        files += h.files - before.files;
        dirs += h.dirs - before.dirs;
        bytes += h.bytes - before.bytes;
        stored += h.stored - before.stored;
        truncated += h.truncated - before.truncated;
        for (size_t n = before.notes; n < h.notes; n++) notes.push_back(all_notes[n]);
      }
      begin = h.end;
      before = h;
    }
    writeRun();
  } else {
    std::vector<PakPlacedEntry> entries;
    while (nextEntry_pak(&walk, &entry) == 1) {
      selection.noteLiteral(entry.path);
      entries.push_back(std::move(entry));
      if (stopsExtraction_pak(entries.back())) break;
    }
    for (const PakPlacedEntry& e : entries)
      if (!listEntry(e)) break;
  }
  if (stopped) {
    out.flush();
    archiveMessage(archive_path, stopText(stop_entry));
    status = kStatusFailed;
  }
  if (!out.flush()) status = kStatusFailed;
  for (const std::string& note : notes) archiveMessage(archive_path, note);
  if (long_form) {
    std::string totals = counted(files + dirs, "entry") + ": " + counted(files, "file") + ", " +
                         counted(dirs, "directory") + ", " + counted(bytes, "byte") + " (" +
                         std::to_string(stored) + " stored)";
    if (truncated != 0) totals += ", " + std::to_string(truncated) + " truncated";
    totals += '\n';
    if (nul) {
      long long ignored = writeFd_pak(2, totals.data(), totals.size());
      (void)ignored;
    } else {
      out.append(totals);
      if (!out.flush()) status = kStatusFailed;
    }
  }
  for (const std::string& missing : selection.unused()) {
    archiveMessage(archive_path, escaped(missing) + ": not in the archive");
    status = kStatusFailed;
  }
  closeArchive_pak(&archive);
  return status;
}
