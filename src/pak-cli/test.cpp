// pak test: inflates every file item with the extractor's decision and
// writes nothing. Items are tested on several threads and reported in index
// order.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "inflate_parallel.h"
#include "item_reader.h"
#include "threads.h"

namespace {

const char kUsage[] =
    "usage: pak test [-j N] ARCHIVE [PATH...]\n"
    "Inflate every file item as extraction would, or those at or below each\n"
    "PATH (a path or a shell pattern), write nothing, and name each item that\n"
    "fails, ends short of its declared size, or is cut short by the end of\n"
    "the archive (truncated).\n"
    "  -j N   test on N threads (default: one per CPU)\n" PAK_STATUS_TEXT;

struct TestItem {
  PakItem item{};
  std::string path;
  // Outcome, set by the worker that tests it.
  bool sound = false;
  bool no_memory = false;
  bool refused_name = false;  // Windows' rules: extraction makes nothing for it
  uint64_t produced = 0;
  uint64_t missing = 0;  // stored bytes past the end of the archive
};

}  // namespace

int runTest(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "j:", kUsage, &parsed)) return status;
  if (parsed.help) return printHelp(kUsage);
  unsigned threads = unsigned(defaultThreads_pak());
  for (const auto& o : parsed.options) {
    if (o.first == 'j' && (threads = parseThreads(o.second)) == 0)
      return usageError("test: -j takes a number of threads from 1 to 256", kUsage);
  }
  if (parsed.operands.empty()) return usageError("test: no archive given", kUsage);
  const std::string archive_path = parsed.operands[0];
  Selection selection(std::vector<std::string>(parsed.operands.begin() + 1, parsed.operands.end()));

  PakArchive archive;
  uint64_t archive_size = 0;
  if (int status = openForCli(archive_path, &archive, &archive_size)) return status;

  std::vector<PakPlacedEntry> entries;
  PakEntryWalk walk;
  startEntries_pak(&archive, &walk);
  PakPlacedEntry entry;
  while (nextEntry_pak(&walk, &entry) == 1) {
    selection.noteLiteral(entry.path);
    entries.push_back(std::move(entry));
  }
  std::vector<TestItem> items;
  bool stopped = false;
  PakPlacedEntry stop;
  for (PakPlacedEntry& e : entries) {
    if (stopsExtraction_pak(e)) {
      stopped = true;
      stop = e;
      break;
    }
    if (!selection.matches(e.path) || e.directory) continue;
    TestItem t;
    t.item = e.item;
    t.refused_name = kPakWindowsNames && windowsRefusesPath_pak(e.path);
    t.path = std::move(e.path);
    t.missing = missingBytes(archive, archive_size, t.item);
    items.push_back(std::move(t));
  }
  std::vector<PakPlacedEntry>().swap(entries);

  // The largest items first, so that none is left to finish alone.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return items[a].item.compressed_size > items[b].item.compressed_size;
  });
  // A large item is inflated on every thread in chunks, one after the other.
  size_t large = 0;
  while (threads >= PAK_PARALLEL_MIN_THREADS && large < order.size() &&
         items[order[large]].item.compressed_size >= PAK_PARALLEL_MIN_STORED) {
    TestItem& t = items[order[large]];
    if (t.refused_name) {
      large++;
      continue;
    }
    uint64_t produced = 0;
    int r = inflateItemOnThreads_pak(archive.fd, itemOffset_pak(archive.header, t.item), t.item,
                                     int(threads), PakPlacedSink(), false, &produced);
    if (r == PAK_PARALLEL_UNUSED) break;
    t.no_memory = r == PAK_PARALLEL_SINK;
    t.sound = r == PAK_ITEM_DONE;
    t.produced = produced;
    large++;
  }
  runParallel(
      items.size() - large, threads,
      [&](size_t job, uint8_t* buffer, PakItemReader* reader) {
        TestItem& t = items[order[large + job]];
        if (t.refused_name) return;
        PakDataResult result;
        PakError e;
        if (readItemData_pak(&archive, t.item, buffer, reader, PakSink(), false, &result, &e) !=
            0) {
          t.no_memory = true;
          return;
        }
        t.sound = result.sound;
        t.produced = result.produced;
      },
      nullptr);

  Output out;
  size_t failed = 0, short_items = 0, truncated = 0;
  for (const TestItem& t : items) {
    if (t.refused_name) {
      out.append(shownPath(t.path, false) + ": " + describeError_pak(PakError{PAK_ER_NAME, 0}) +
                 "\n");
      failed++;
    } else if (t.no_memory) {
      out.append(shownPath(t.path, false) + ": out of memory\n");
      failed++;
    } else if (t.missing != 0) {
      // Whatever the stream made of the zeros read in place of the missing bytes.
      out.append(shownPath(t.path, false) + ": " +
                 truncatedText(t.missing, t.item.compressed_size) + "\n");
      truncated++;
    } else if (!t.sound) {
      out.append(shownPath(t.path, false) + ": does not inflate within its declared size\n");
      failed++;
    } else if (t.produced < t.item.extracted_size) {
      char text[128];
      snprintf(text, sizeof text,
               ": its data ends %" PRIu64 " bytes short of its declared %" PRIu32
               "; extraction adds zeros\n",
               uint64_t(t.item.extracted_size) - t.produced, t.item.extracted_size);
      out.append(shownPath(t.path, false) + text);
      short_items++;
    }
  }
  if (stopped) {
    out.append(stopText(stop) + "\n");
    failed++;
  }
  std::string summary = counted(items.size(), "file") + " tested: " + std::to_string(failed) +
                        " failed, " + std::to_string(short_items) + " short, " +
                        std::to_string(truncated) + " truncated\n";
  out.append(summary);
  bool written = out.flush();
  bool missing = false;
  for (const std::string& m : selection.unused()) {
    archiveMessage(archive_path, escaped(m) + ": not in the archive");
    missing = true;
  }
  closeArchive_pak(&archive);
  return failed == 0 && truncated == 0 && written && !missing ? 0 : kStatusFailed;
}
