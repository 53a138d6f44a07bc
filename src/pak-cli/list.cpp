// pak list: the placed entries of an archive, one line each, in index order.
#include <cinttypes>
#include <cstdio>

#include "cli.h"

namespace {

const char kUsage[] =
    "usage: pak list [-l] [-0] ARCHIVE [PATH...]\n"
    "List the paths the archive's entries are extracted to, in index order;\n"
    "directories end in \"/\". With PATH, only the entries at or below it.\n"
    "  -l   also the declared size, the stored size and their ratio, and totals\n"
    "  -0   end each path with a NUL in place of a newline; names as raw bytes\n";

// Stored as a share of declared, "-" where nothing is declared.
std::string ratioText(uint32_t declared, uint32_t stored) {
  if (declared == 0) return "-";
  double r = 100.0 * double(stored) / double(declared);
  if (r > 999.9) return ">999%";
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
  PakError error;
  if (openArchive_pak(archive_path.c_str(), &archive, &error) != 0) {
    archiveMessage(archive_path, describeError_pak(error));
    return kStatusFailed;
  }

  int status = 0;
  Output out;
  if (long_form && !nul) {
    std::string header;
    appendColumns(&header, "Size", "Stored", "Ratio");
    header += "Path\n";
    out.append(header);
  }
  uint64_t files = 0, dirs = 0, bytes = 0, stored = 0;
  PakEntryWalk walk;
  startEntries_pak(&archive, &walk);
  PakPlacedEntry entry;
  std::string line;
  while (nextEntry_pak(&walk, &entry) == 1) {
    if (stopsExtraction_pak(entry)) {
      out.flush();
      archiveMessage(archive_path, stopText(entry));
      status = kStatusFailed;
      break;
    }
    if (entry.path.empty()) continue;  // the top: extraction makes nothing for it
    if (!selection.matches(entry.path)) continue;
    if (kPakWindowsNames && windowsRefusesPath_pak(entry.path)) {
      // Extraction makes nothing there: named, not listed.
      out.flush();
      archiveMessage(archive_path, shownPath(entry.path, entry.directory) + ": " +
                                       describeError_pak(PakError{PAK_ER_NAME, 0}));
      status = kStatusFailed;
      continue;
    }
    line.clear();
    if (long_form) {
      if (entry.directory) {
        appendColumns(&line, "-", "-", "-");
      } else {
        appendColumns(&line, std::to_string(entry.item.extracted_size),
                      std::to_string(entry.item.compressed_size),
                      ratioText(entry.item.extracted_size, entry.item.compressed_size));
      }
    }
    if (nul) {
      line += entry.path;
    } else {
      appendEscaped_pak(&line, entry.path);
    }
    if (entry.directory) line += '/';
    line += nul ? '\0' : '\n';
    out.append(line);
    if (entry.directory) {
      dirs++;
    } else {
      files++;
      bytes += entry.item.extracted_size;
      stored += entry.item.compressed_size;
    }
  }
  if (long_form) {
    char text[160];
    snprintf(text, sizeof text,
             "%" PRIu64 " entries: %" PRIu64 " files, %" PRIu64 " directories, %" PRIu64
             " bytes (%" PRIu64 " stored)",
             files + dirs, files, dirs, bytes, stored);
    out.append(text);
    out.append(nul ? '\0' : '\n');
  }
  if (!out.flush()) status = kStatusFailed;
  for (const std::string& missing : selection.unused()) {
    archiveMessage(archive_path, escaped(missing) + ": not in the archive");
    status = kStatusFailed;
  }
  closeArchive_pak(&archive);
  return status;
}
