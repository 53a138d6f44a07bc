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
    "usage: pak test [-j N] ARCHIVE\n"
    "Inflate every file item as extraction would, write nothing, and name each\n"
    "item that fails. Status 0 when every item inflates, 1 otherwise, 2 when\n"
    "the archive's header or index is damaged.\n"
    "  -j N   test on N threads (default: one per CPU)\n";

struct TestItem {
  PakItem item{};
  std::string path;
  // Outcome, set by the worker that tests it.
  bool sound = false;
  bool no_memory = false;
  uint64_t produced = 0;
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
  if (parsed.operands.size() != 1)
    return usageError(
        parsed.operands.empty() ? "test: no archive given" : "test: one archive at a time", kUsage);
  const std::string archive_path = parsed.operands[0];

  PakArchive archive;
  PakError error;
  if (openArchive_pak(archive_path.c_str(), &archive, &error) != 0) {
    archiveMessage(archive_path, describeError_pak(error));
    return error.code == PAK_ER_OPEN || error.code == PAK_ER_MEMORY || error.code == PAK_ER_WRITE
               ? kStatusFailed
               : kStatusUsage;
  }

  std::vector<TestItem> items;
  PakEntryWalk walk;
  startEntries_pak(&archive, &walk);
  PakPlacedEntry entry;
  bool stopped = false;
  PakPlacedEntry stop;
  while (nextEntry_pak(&walk, &entry) == 1) {
    if (stopsExtraction_pak(entry)) {
      stopped = true;
      stop = entry;
      break;
    }
    if (entry.directory) continue;
    TestItem t;
    t.item = entry.item;
    t.path = std::move(entry.path);
    items.push_back(std::move(t));
  }

  // The largest items first, so that none is left to finish alone.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return items[a].item.compressed_size > items[b].item.compressed_size;
  });
  // A large item is inflated on every thread in chunks, one after the other.
  size_t large = 0;
  while (threads > 1 && large < order.size() &&
         items[order[large]].item.compressed_size >= PAK_PARALLEL_MIN_STORED) {
    TestItem& t = items[order[large]];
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
      [&](size_t job, uint8_t* buffer) {
        thread_local PakItemReader reader;
        TestItem& t = items[order[large + job]];
        PakDataResult result;
        PakError e;
        if (readItemData_pak(&archive, t.item, buffer, &reader, PakSink(), false, &result, &e) !=
            0) {
          t.no_memory = true;
          return;
        }
        t.sound = result.sound;
        t.produced = result.produced;
      },
      nullptr);

  Output out;
  size_t failed = 0, short_items = 0;
  for (const TestItem& t : items) {
    if (t.no_memory) {
      out.append(shownPath(t.path, false) + ": out of memory\n");
      failed++;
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
  char text[160];
  snprintf(text, sizeof text, "%zu files tested: %zu failed, %zu short\n", items.size(), failed,
           short_items);
  out.append(text);
  bool written = out.flush();
  closeArchive_pak(&archive);
  return failed == 0 && written ? 0 : kStatusFailed;
}
