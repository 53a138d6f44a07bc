// SPDX-License-Identifier: MIT
// pak list: the placed entries of an archive, one line each, in index order.

#include <cstdio>

#include "cli.h"
#include "platform.h"

namespace {

// Parses the options, opens the archive, places and selects its entries through the shared
// helpers, then walks them once in index order and appends a line for each one listed. Rows gather
// in an Output while messages go out through archiveMessage, so the rows are flushed before a
// message that comes up during the walk. The walk also adds up the totals that -l prints at the
// end. An entry with an unusable name is told and sets the returned status, and the walk goes on;
// a failed parse, open or selection returns at once.
const char kUsage[] =
    "usage: pak list [-l] [-0] [--exclude PATTERN]... [--strip-components N]\n"
    "                [--junk-paths] ARCHIVE [PATH...]\n"
    "List the paths the archive's entries are extracted to, in index order;\n"
    "directories end in \"/\". With PATH (a path or a shell pattern), only the\n"
    "entries at or below what it names.\n"
    "  -l   also the declared size, the stored size and the share of space\n"
    "       saved, a mark on each item the archive cuts short, and totals;\n"
    "       where the archive carries them, each file's CRC-32 and each\n"
    "       entry's mode and modification time (UTC)\n"
    "  -0   only the names on standard output, each ended by a NUL, as raw\n"
    "       bytes; the totals of -l go to standard error\n"
    "  --exclude PATTERN, --strip-components N, --junk-paths\n"
    "       as pak extract takes them: the entries and paths it would write\n" PAK_STATUS_TEXT;

const LongOption kLongOptions[] = {{"exclude", kExcludeOption, true},
                                   {"strip-components", kStripOption, true},
                                   {"junk-paths", kJunkOption},
                                   {nullptr, 0}};

// The share of the declared size that storing saved, as unzip shows it;
// "-" where nothing is declared.
std::string savedText(uint32_t declared, uint32_t stored) {
  // A declared size of 0 would make the division below an infinity or a NaN.
  if (declared == 0) return "-";
  // 200 declared and 50 stored give 75.0%; 300 stored give -50.0%, since storing can also cost
  // space.
  double r = 100.0 * (1.0 - double(stored) / double(declared));
  // Keeps the number within text: 1 declared and 4294967295 stored would come to -429496729400.0%,
  // 16 characters with no room left for the NUL.
  if (r < -999.9) return "<-999%";
  char text[16];
  snprintf(text, sizeof text, "%.1f%%", r);
  return text;
}

// The header and the rows both go through here, which is what lines them up. The widths are
// minimums: a longer value pushes the rest of its line right and is not cut.
void appendColumns(std::string* line, const std::string& size, const std::string& stored,
                   const std::string& ratio) {
  char text[64];
  snprintf(text, sizeof text, "%10s %10s %6s  ", size.c_str(), stored.c_str(), ratio.c_str());
  *line += text;
}

// The columns of the metadata block: CRC-32, mode, modification time.
void appendMetadataColumns(std::string* line, const std::string& crc, const std::string& mode,
                           const std::string& time) {
  char text[96];
  snprintf(text, sizeof text, "%-8s %4s %-19s  ", crc.c_str(), mode.c_str(), time.c_str());
  *line += text;
}

// seconds since 1970-01-01 UTC as "YYYY-MM-DD HH:MM:SS", for any of them.
std::string utcText(int64_t seconds) {
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 that is day
  // 0 and rest -1, which the step below turns into day -1 and 86399, or 23:59:59.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  // The civil date of a day count, in eras of 400 years (146097 days).
  const int64_t z = days + 719468;
  // Day 0 of z is 0000-03-01; years counted from March put the leap day last. Taking off 146096
  // first rounds negative days down, so z = -1 falls in era -1 and doe stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
  // 135080, so yoe is (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Days since 1 March, from 0: 135080 - (134685 + 92 - 3) = 306 in the same example.
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0, by the 153 days that each run of five months from March takes: 1532 /
  // 153 = 10, which is January, and the day comes to 306 - 306 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the 1 added: 369 +
  // 1600 + 1 = 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", (long long)year, int(month),
           int(day), int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
  return text;
}

void appendMetadataOf(std::string* line, const pak_entry& entry) {
  // Dashes fill the columns of an entry without metadata, so that its path still starts under the
  // header's.
  if (!entry.has_metadata) {
    appendMetadataColumns(line, "-", "-", "-");
    return;
  }
  char crc[16], mode[16];
  snprintf(crc, sizeof crc, "%08x", unsigned(entry.crc32));
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100644
  // prints as 0644.
  snprintf(mode, sizeof mode, "%04o", unsigned(entry.mode & 07777));
  appendMetadataColumns(line, entry.kind == PAK_ENTRY_DIRECTORY ? "-" : crc, mode,
                        utcText(entry.mtime_sec));
}

}  // namespace

int runList(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "l0", kUsage, &parsed, kLongOptions)) return status;
  if (parsed.help) return printHelp(kUsage);
  bool long_form = false, nul = false;
  Placement placement;
  for (const auto& o : parsed.options) {
    // 0 means the option is not about placement and is looked at below, 1 that it was taken, and
    // anything else is the status to return.
    if (int taken = takePlacement(o, "list", kUsage, &placement)) {
      if (taken != 1) return taken;
      continue;
    }
    if (o.first == 'l') long_form = true;
    if (o.first == '0') nul = true;
  }
  if (parsed.operands.empty()) return usageError("list: no archive given", kUsage);
  const std::string archive_path = parsed.operands[0];
  const std::vector<std::string> operands(parsed.operands.begin() + 1, parsed.operands.end());

  OpenArchive archive;
  if (int status = openForCli(archive_path, &archive)) return status;
  size_t count = 0;
  OwnedSelection selection;
  if (int status = placeEntries(archive_path, archive.get(), placement)) return status;
  if (int status = countEntries(archive_path, archive.get(), &count)) return status;
  if (int status =
          selectEntries(archive_path, archive.get(), operands, placement.excludes, &selection))
    return status;

  int status = 0;
  Output out;
  // The block's columns, where the archive carries it.
  const bool metadata = pak_archive_metadata(archive.get()) == PAK_METADATA_PRESENT;
  // With -0 standard output carries names alone, so neither the header nor the columns are
  // written.
  if (long_form && !nul) {
    std::string header;
    appendColumns(&header, "Size", "Stored", "Ratio");
    if (metadata) appendMetadataColumns(&header, "CRC-32", "Mode", "Modified");
    header += "Path\n";
    out.append(header);
  }
  uint64_t files = 0, dirs = 0, bytes = 0, stored = 0, truncated = 0;
  std::vector<std::string> notes;  // with -0, the marks of -l
  std::string line;
  const pak_entry* stop_entry = nullptr;
  for (size_t i = 0; i < count; i++) {
    const pak_entry& entry = *pak_entry_at(archive.get(), i);
    // Ends the walk at the entry where the archive stops being readable in order; it is named
    // after the rows before it have gone out.
    if (entry.stop != PAK_STOP_NONE) {
      stop_entry = &entry;
      break;
    }
    // The top: extraction makes nothing for it.
    if (entry.path_len == 0 || !isSelected(selection, i)) continue;
    const bool directory = entry.kind == PAK_ENTRY_DIRECTORY;
    const std::string path = pathOf(entry);
    if (entry.verdict == PAK_VERDICT_NAME) {
      // Extraction makes nothing there: named, not listed.
      out.flush();
      archiveMessage(archive_path,
                     shownPath(path, directory) + ": " + pak_status_text(PAK_ERR_NAME));
      status = kStatusFailed;
      continue;
    }
    line.clear();
    uint64_t missing = 0;
    // Without -l missing stays 0, so no mark is made and nothing is counted as truncated.
    if (long_form && !directory) {
      missing = entry.missing;
      if (missing != 0) truncated++;
    }
    if (long_form && !nul) {
      if (directory) {
        appendColumns(&line, "-", "-", "-");
      } else {
        appendColumns(&line, std::to_string(entry.record.extracted_size),
                      std::to_string(entry.record.compressed_size),
                      savedText(entry.record.extracted_size, entry.record.compressed_size));
      }
      if (metadata) appendMetadataOf(&line, entry);
    }
    line += nul ? path : escaped(path);
    if (directory) line += '/';
    if (missing != 0) {
      std::string mark = truncatedText(missing, entry.record.compressed_size);
      if (nul) {
        // Held back until the names are out, as a mark within the output would be read as part of
        // a name.
        notes.push_back(shownPath(path, false) + ": " + mark);
      } else {
        line += "  (" + mark + ")";
      }
    }
    // The NUL is a character of the string like any other, counted in its length.
    line += nul ? '\0' : '\n';
    out.append(line);
    if (directory) {
      dirs++;
    } else {
      // Only files add to the byte totals; directories are just counted.
      files++;
      bytes += entry.record.extracted_size;
      stored += entry.record.compressed_size;
    }
  }
  if (stop_entry != nullptr) {
    out.flush();
    archiveMessage(archive_path, stopText(*stop_entry));
    status = kStatusFailed;
  }
  if (!out.flush()) status = kStatusFailed;
  for (const std::string& note : notes) archiveMessage(archive_path, note);
  // Both are listed, as the archive holds them; extraction leaves one.
  for (const std::string& m : windowsCollisions(archive.get(), count, selection))
    archiveMessage(archive_path, m);
  if (long_form) {
    std::string totals = counted(files + dirs, "entry") + ": " + counted(files, "file") + ", " +
                         counted(dirs, "directory") + ", " + counted(bytes, "byte") + " (" +
                         std::to_string(stored) + " stored)";
    if (truncated != 0) totals += ", " + std::to_string(truncated) + " truncated";
    totals += '\n';
    if (nul) {
      // Goes straight to standard error, and a failed write there does not change the status.
      long long ignored = writeFd_pak(2, totals.data(), totals.size());
      (void)ignored;
    } else {
      out.append(totals);
      if (!out.flush()) status = kStatusFailed;
    }
  }
  if (nameUnused(archive_path, selection)) status = kStatusFailed;
  return status;
}
