// The run sequence of pakcreate: check the arguments' paths, scan, order,
// pack, and write the archive.
#include "create.h"

#include <cerrno>

#include "platform.h"

int fail(Failure* failure, const std::string& path, const std::string& what, int error) {
  failure->path = path;
  failure->what = what;
  failure->error = error;
  return -1;
}

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int buildIndex(const std::vector<PackEntry>& entries, const std::vector<PakItem>& items,
               const CreateOptions& options, const std::string& shown, std::string* stored,
               uint32_t* extracted_size, Failure* failure) {
  std::string index;
  for (size_t i = 0; i < entries.size(); i++)
    if (writeItem_pak(&index, items[i], entries[i].name) != 0)
      return fail(failure, entries[i].path, "name holds a NUL byte");
  uint64_t limit = options.pack.field_limit;
  if (index.size() > limit)
    return fail(failure, shown,
                "index of " + std::to_string(index.size()) +
                    " bytes is too large for the archive (at most " + std::to_string(limit) + ")");
  if (deflateWhole(options.pack.level, reinterpret_cast<const uint8_t*>(index.data()), index.size(),
                   stored) != 0)
    return fail(failure, shown, "cannot compress the index", ENOMEM);
  if (stored->size() > limit)
    return fail(failure, shown,
                "index compresses to " + std::to_string(stored->size()) +
                    " bytes, more than the archive can hold (at most " + std::to_string(limit) +
                    ")");
  *extracted_size = uint32_t(index.size());
  return 0;
}

// The scan runs before this run names any file of its own: the data area has
// no name (or loses it at once), and the temporary archive is made after the
// scan. So the archive's own name, or the file it is written straight to, is
// all there is to leave out.
int run(const CreateOptions& options, const Destination& to, int data_fd, CreateReport* report,
        Failure* failure) {
  ScanLimits limits;
  limits.file_size = options.pack.field_limit;
  limits.follow_links = options.pack.follow_links;
  if (to.straight) {
    limits.output_known = to.identity_known;
    limits.output_dev = to.dev;
    limits.output_ino = to.ino;
  } else {
    PakFileInfo folder;
    if (statAt_pak(PAK_CWD, folderOf(to.path).c_str(), true, &folder) != 0)
      return fail(failure, to.shown, "cannot create", errno);
    limits.archive_dev = folder.device;
    limits.archive_ino = folder.node;
    limits.archive_name = to.path.substr(to.path.rfind('/') + 1);
  }
  TreeDir top;
  if (scanTree(options.directory, limits, &top, &report->skipped, &report->refused, failure) != 0)
    return -1;

  std::vector<PackEntry> entries;
  if (orderEntries(top, options.directory, &entries) != 0)
    return fail(failure, options.directory, "cannot order the entries of this tree");
  for (const PackEntry& e : entries) {
    if (e.directory) continue;
    report->files++;
    report->bytes += e.size;
  }
  if (options.scanned) options.scanned(report->files, report->bytes);
  std::vector<PakItem> items;
  uint64_t data_size = 0;
  if (packData(entries, options.pack, data_fd, to.data_shown, &items, &data_size, failure) != 0)
    return -1;

  std::string index;
  uint32_t index_size = 0;
  if (buildIndex(entries, items, options, to.shown, &index, &index_size, failure) != 0) return -1;
  uint8_t header[PAK_HEADER_SIZE];
  writeHeader_pak(header, index_size, uint32_t(index.size()));
  return writeArchive(to, header, index, data_fd, data_size, &report->archive_bytes, failure);
}

}  // namespace

int createArchive(const CreateOptions& options, Failure* failure, CreateReport* report) {
  CreateReport ignored;
  if (report == nullptr) report = &ignored;
  *report = CreateReport();
  // The directory is checked first: a missing one is the likeliest mistake.
  PakFileInfo st;
  if (statAt_pak(PAK_CWD, options.directory.c_str(), true, &st) != 0)
    return fail(failure, options.directory, "cannot open", errno);
  if (st.kind != PAK_KIND_DIRECTORY) return fail(failure, options.directory, "not a directory");

  Destination to;
  if (openDestination(options.archive, &to, failure) != 0) return -1;
  int data_fd;
  if (openDataFile(to, &data_fd, failure) != 0) return -1;
  int result = run(options, to, data_fd, report, failure);
  closeFd_pak(data_fd);
  return result;
}
