// SPDX-License-Identifier: MIT
// pak test: decides every selected file item as extraction would, through
// the library's extraction in its decide-only mode, and writes nothing. The
// outcomes come in index order and are reported so.
//
// An archive that carries the metadata block has every file's bytes checked
// against its CRC-32, which catches a stream that inflates, within its
// declared size, to other bytes. Without the block only the streams are
// checked: a stream that breaks is caught, one that still inflates is not.
#include <cinttypes>
#include <cstdio>

#include "cli.h"

namespace {

const char kUsage[] =
    "usage: pak test [-j N] [--exclude PATTERN]... ARCHIVE [PATH...]\n"
    "Inflate every file item as extraction would, or those at or below each\n"
    "PATH (a path or a shell pattern), write nothing, and name each item that\n"
    "fails, ends short of its declared size, or is cut short by the end of\n"
    "the archive (truncated). Where the archive carries checksums, each file's\n"
    "bytes are checked against its CRC-32 too, and a file whose bytes differ is\n"
    "named as a checksum mismatch; without them, a stream that still inflates\n"
    "to other bytes cannot be caught.\n"
    "  -j N   test on N threads (default: one per CPU)\n"
    "  --exclude PATTERN\n"
    "         leave out what pak extract --exclude leaves out\n" PAK_STATUS_TEXT;

const LongOption kLongOptions[] = {{"exclude", kExcludeOption, true}, {nullptr, 0}};

bool noMemory(pak_status status) {
  return status == PAK_ERR_MEMORY || status == PAK_ERR_INPUT_MEMORY ||
         status == PAK_ERR_OUTPUT_MEMORY;
}

// The report of the outcomes, as they come.
struct Tally {
  Output out;
  size_t tested = 0, failed = 0, short_items = 0, truncated = 0;
  bool told_failure = false;  // some outcome was a failure

  void file(const pak_outcome& o) {
    const pak_entry& e = *o.entry;
    const std::string shown = shownPath(pathOf(e), false);
    tested++;
    if (o.status != PAK_OK) told_failure = true;
    if (o.status == PAK_ERR_NAME) {
      out.append(shown + ": " + pak_status_text(PAK_ERR_NAME) + "\n");
      failed++;
    } else if (noMemory(o.status)) {
      out.append(shown + ": out of memory\n");
      failed++;
    } else if (e.missing != 0) {
      // Whatever the stream made of the zeros read in place of the missing bytes.
      out.append(shown + ": " + truncatedText(e.missing, e.record.compressed_size) + "\n");
      truncated++;
    } else if (o.status == PAK_ERR_CHECKSUM) {
      out.append(shown + ": " + pak_status_text(PAK_ERR_CHECKSUM) + "\n");
      failed++;
    } else if (o.status != PAK_OK) {
      out.append(shown + ": does not inflate within its declared size\n");
      failed++;
    } else if (o.produced < e.record.extracted_size) {
      char text[128];
      snprintf(text, sizeof text,
               ": its data ends %" PRIu64 " bytes short of its declared %" PRIu32
               "; extraction adds zeros\n",
               uint64_t(e.record.extracted_size) - o.produced, e.record.extracted_size);
      out.append(shown + text);
      short_items++;
    }
  }
  void stopped(const pak_outcome& o) {
    told_failure = true;
    out.append(stopText(*o.entry) + "\n");
    failed++;
  }
};

int tell(void* context, const pak_outcome* outcome) {
  Tally* tally = static_cast<Tally*>(context);
  if (outcome->event == PAK_EVENT_FILE) tally->file(*outcome);
  if (outcome->event == PAK_EVENT_STOPPED) tally->stopped(*outcome);
  return 0;
}

}  // namespace

int runTest(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "j:", kUsage, &parsed, kLongOptions)) return status;
  if (parsed.help) return printHelp(kUsage);
  unsigned threads = 0;  // the archive's: one per CPU
  Placement placement;
  for (const auto& o : parsed.options) {
    if (int taken = takePlacement(o, "test", kUsage, &placement)) {
      if (taken != 1) return taken;
      continue;
    }
    if (o.first == 'j' && (threads = parseThreads(o.second)) == 0)
      return usageError("test: -j takes a number of threads from 1 to 256", kUsage);
  }
  if (parsed.operands.empty()) return usageError("test: no archive given", kUsage);
  const std::string archive_path = parsed.operands[0];
  const std::vector<std::string> operands(parsed.operands.begin() + 1, parsed.operands.end());

  OpenArchive archive;
  if (int status = openForCli(archive_path, &archive)) return status;
  OwnedSelection selection;
  if (int status =
          selectEntries(archive_path, archive.get(), operands, placement.excludes, &selection))
    return status;

  Tally tally;
  // A damaged block is taken for none: the items are checked without it.
  const pak_metadata_state metadata = pak_archive_metadata(archive.get());
  if (metadata == PAK_METADATA_DAMAGED) tally.out.append("the metadata block: damaged\n");
  pak_extract_options options;
  pak_extract_options_init(&options);
  options.flags = PAK_EXTRACT_DECIDE_ONLY;
  options.threads = int(threads);
  options.selection = selection.get();
  options.on_outcome = tell;
  options.context = &tally;
  pak_status run = pak_extract(archive.get(), ".", &options);
  if (run != PAK_OK && !tally.told_failure) {
    // The run itself failed (memory for the plan), before any outcome.
    tally.out.flush();
    archiveMessage(archive_path, pak_archive_error(archive.get()));
    return kStatusFailed;
  }

  const bool checksums = metadata == PAK_METADATA_PRESENT;
  std::string summary = counted(tally.tested, "file") +
                        (checksums ? " tested, checksums verified: " : " tested: ") +
                        std::to_string(tally.failed) + " failed, " +
                        std::to_string(tally.short_items) + " short, " +
                        std::to_string(tally.truncated) + " truncated";
  if (!checksums)
    summary += " (the archive carries no checksums: only the streams were checked)";
  tally.out.append(summary + "\n");
  bool written = tally.out.flush();
  bool missing = nameUnused(archive_path, selection);
  return tally.failed == 0 && tally.truncated == 0 && metadata != PAK_METADATA_DAMAGED &&
                 written && !missing
             ? 0
             : kStatusFailed;
}
