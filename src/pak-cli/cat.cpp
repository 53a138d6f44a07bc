// pak cat: the bytes extraction writes for each named file, on standard
// output.
//
// An item's bytes are written only once it is known to inflate: a small
// item is held in memory while it is decided, a large one is decided first
// and then inflated again onto the output, so a damaged item writes nothing.
#include <cstring>

#include "cli.h"
#include "inflate_parallel.h"
#include "item_reader.h"
#include "pattern.h"
#include "threads.h"

namespace {

const char kUsage[] =
    "usage: pak cat ARCHIVE PATH...\n"
    "Write the bytes extraction writes for each file PATH to standard output,\n"
    "declared zeros included; a shell pattern writes every file it matches, in\n"
    "index order. Where a path occurs more than once, the entry extraction\n"
    "leaves there: the last one that inflates. A file the end of the archive\n"
    "cuts short is written as extraction writes it and named as truncated.\n" PAK_STATUS_TEXT;

// Items up to this size are decided in memory and written in one go.
constexpr size_t kHeld = size_t(8) << 20;

// Writes the bytes of item to out when it inflates. Returns 1 when written,
// 0 when the item does not inflate (nothing written), -1 on a failure that
// has been reported.
int catItem(const PakArchive* archive, const std::string& archive_path, const PakItem& item,
            const std::string& shown, uint8_t* buffer, Output* out) {
  // A large item is decided on every thread in chunks, then written so.
  const int threads = defaultThreads_pak();
  const uint64_t offset = itemOffset_pak(archive->header, item);
  uint64_t produced = 0;
  // The decision finds where the chunks begin and the window before each;
  // the writing then decodes them from there.
  PakChunkMap map;
  int decided = inflateItemOnThreads_pak(archive->fd, offset, item, threads, PakPlacedSink(), true,
                                         &produced, &map);
  if (decided == PAK_ITEM_FAILED) return 0;
  if (decided == PAK_ITEM_DONE) {
    PakPlacedSink write = [&](uint64_t, const uint8_t* data, size_t len) {
      return out->write(data, len) ? 0 : -1;
    };
    int r = inflateItemOnThreads_pak(archive->fd, offset, item, threads, write, true, &produced,
                                     nullptr, &map);
    if (r == PAK_ITEM_DONE) {
      memset(buffer, 0, PAK_PIECE_SIZE);
      for (uint64_t left = item.extracted_size - produced; left > 0;) {
        size_t n = left < PAK_PIECE_SIZE ? size_t(left) : PAK_PIECE_SIZE;
        if (!out->write(buffer, n)) return -1;
        left -= n;
      }
      return 1;
    }
    // The same bytes decide alike; what is left is the output's failure or
    // memory's.
    if (r != PAK_PARALLEL_SINK) {
      PakError error;
      error.code = PAK_ER_MEMORY;
      archiveMessage(archive_path, shown + ": " + describeError_pak(error));
    }
    return -1;
  }
  std::string held;
  bool holding = true;
  PakSink hold = [&](const uint8_t* data, size_t len) {
    if (holding) {
      if (held.size() + len <= kHeld) {
        held.append(reinterpret_cast<const char*>(data), len);
      } else {
        holding = false;
        std::string().swap(held);
      }
    }
    return 0;
  };
  PakDataResult result;
  PakError error;
  if (readItemData_pak(archive, item, buffer, nullptr, hold, true, &result, &error) != 0) {
    archiveMessage(archive_path, shown + ": " + describeError_pak(error));
    return -1;
  }
  if (!result.sound) return 0;
  if (holding)
    return out->write(reinterpret_cast<const uint8_t*>(held.data()), held.size()) ? 1 : -1;
  PakSink write = [&](const uint8_t* data, size_t len) { return out->write(data, len) ? 0 : -1; };
  if (readItemData_pak(archive, item, buffer, nullptr, write, true, &result, &error) != 0) {
    if (error.code != PAK_ER_SINK)
      archiveMessage(archive_path, shown + ": " + describeError_pak(error));
    return -1;
  }
  return 1;
}

}  // namespace

int runCat(int argc, char** argv) {
  ParsedOptions parsed;
  if (int status = parseOptions(argc, argv, "", kUsage, &parsed)) return status;
  if (parsed.help) return printHelp(kUsage);
  if (parsed.operands.empty()) return usageError("cat: no archive given", kUsage);
  if (parsed.operands.size() < 2) return usageError("cat: no path given", kUsage);
  const std::string archive_path = parsed.operands[0];

  PakArchive archive;
  uint64_t archive_size = 0;
  if (int status = openForCli(archive_path, &archive, &archive_size)) return status;
  PakPlan plan;
  if (planIndex_pak(archive.index, archive.index_size, 0, &plan) != 0) {
    archiveMessage(archive_path, "out of memory");
    closeArchive_pak(&archive);
    return kStatusFailed;
  }
  auto pathOf = [&](size_t file) -> const std::string& {
    return plan.entries[plan.files[file].entries.back()].path;
  };
  // Paths as pak shows them, for arguments given that way.
  std::unordered_map<std::string, size_t> shown_file;
  for (size_t i = 0; i < plan.files.size(); i++) {
    std::string s = escaped(pathOf(i));
    if (s != pathOf(i)) shown_file.emplace(std::move(s), i);
  }

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[PAK_PIECE_SIZE]);
  Output out;
  int status = 0;
  // Writes the file of plan.files[found]: its last entry that inflates.
  auto catFile = [&](size_t found) {
    const PakPlanFile& file = plan.files[found];
    std::string shown = shownPath(pathOf(found), false);
    int done = 0;
    for (size_t k = file.entries.size(); k-- > 0 && done == 0;) {
      const PakItem& item = plan.entries[file.entries[k]].item;
      done = catItem(&archive, archive_path, item, shown, buffer.get(), &out);
      uint64_t missing = missingBytes(archive, archive_size, item);
      if (done >= 0 && missing != 0) {
        archiveMessage(archive_path, shown + ": " + truncatedText(missing, item.compressed_size));
        status = kStatusFailed;
      } else if (done == 0) {
        archiveMessage(archive_path, shown + ": does not inflate within its declared size");
        status = kStatusFailed;
      }
    }
    if (done < 0) status = kStatusFailed;
  };
  for (size_t a = 1; a < parsed.operands.size() && !out.failed(); a++) {
    const std::string& arg = parsed.operands[a];
    size_t found = plan.files.size();
    auto raw = plan.file_at.find(arg);
    if (raw != plan.file_at.end()) {
      found = raw->second;
    } else {
      auto shown = shown_file.find(arg);
      if (shown != shown_file.end()) found = shown->second;
    }
    if (found != plan.files.size()) {
      catFile(found);
      continue;
    }
    std::string bare = arg;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    bool dir = bare.empty() || plan.dir_at.count(bare) != 0;
    for (size_t d = 0; !dir && d < plan.directories.size(); d++)
      dir = escaped(plan.entries[plan.directories[d]].path) == bare;
    if (dir) {
      archiveMessage(archive_path, escaped(arg) + ": is a directory, not a file");
      status = kStatusFailed;
      continue;
    }
    // A pattern: every file it matches, or that lies below a directory it
    // matches, in index order.
    bool any = false;
    if (isPattern_pak(bare)) {
      Selection selection({arg});
      for (size_t f = 0; f < plan.files.size() && !out.failed(); f++) {
        if (!selection.matches(pathOf(f))) continue;
        any = true;
        catFile(f);
      }
    }
    if (!any) {
      archiveMessage(archive_path, escaped(arg) + ": not in the archive");
      status = kStatusFailed;
    }
  }
  if (!out.flush()) status = kStatusFailed;
  closeArchive_pak(&archive);
  return status;
}
