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

// The archive's own name must name a file: not "", not a folder.
bool namesFile(const std::string& archive) {
  size_t slash = archive.rfind('/');
  std::string last = slash == std::string::npos ? archive : archive.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int buildIndex(const std::vector<PackEntry>& entries, const std::vector<PakItem>& items,
               const CreateOptions& options, std::string* stored, uint32_t* extracted_size,
               Failure* failure) {
  std::string index;
  for (size_t i = 0; i < entries.size(); i++)
    if (writeItem_pak(&index, items[i], entries[i].name) != 0)
      return fail(failure, entries[i].path, "name holds a NUL byte");
  uint64_t limit = options.pack.field_limit;
  if (index.size() > limit)
    return fail(failure, options.archive,
                "index of " + std::to_string(index.size()) +
                    " bytes is too large for the archive (at most " + std::to_string(limit) + ")");
  if (deflateWhole(options.pack.level, reinterpret_cast<const uint8_t*>(index.data()), index.size(),
                   stored) != 0)
    return fail(failure, options.archive, "cannot compress the index", ENOMEM);
  if (stored->size() > limit)
    return fail(failure, options.archive,
                "index compresses to " + std::to_string(stored->size()) +
                    " bytes, more than the archive can hold (at most " + std::to_string(limit) +
                    ")");
  *extracted_size = uint32_t(index.size());
  return 0;
}

// The scan runs before this run names any file of its own: the data area has
// no name (or loses it at once), and the temporary archive is made after the
// scan. So the archive's own name is all there is to leave out.
int run(const CreateOptions& options, int data_fd, std::vector<std::string>* skipped,
        Failure* failure) {
  PakFileInfo folder;
  if (statAt_pak(PAK_CWD, folderOf(options.archive).c_str(), true, &folder) != 0)
    return fail(failure, options.archive, "cannot create", errno);
  ScanLimits limits;
  limits.file_size = options.pack.field_limit;
  limits.follow_links = options.pack.follow_links;
  limits.archive_dev = folder.device;
  limits.archive_ino = folder.node;
  limits.archive_name = options.archive.substr(options.archive.rfind('/') + 1);
  TreeDir top;
  if (scanTree(options.directory, limits, &top, skipped, failure) != 0) return -1;

  std::vector<PackEntry> entries;
  if (orderEntries(top, options.directory, &entries) != 0)
    return fail(failure, options.directory, "cannot order the entries of this tree");
  std::vector<PakItem> items;
  uint64_t data_size = 0;
  if (packData(entries, options.pack, data_fd, options.archive, &items, &data_size, failure) != 0)
    return -1;

  std::string index;
  uint32_t index_size = 0;
  if (buildIndex(entries, items, options, &index, &index_size, failure) != 0) return -1;
  uint8_t header[PAK_HEADER_SIZE];
  writeHeader_pak(header, index_size, uint32_t(index.size()));
  return writeArchive(options.archive, header, index, data_fd, data_size, failure);
}

}  // namespace

int createArchive(const CreateOptions& options, Failure* failure,
                  std::vector<std::string>* skipped) {
  std::vector<std::string> ignored;
  if (skipped == nullptr) skipped = &ignored;
  skipped->clear();
  // The directory is checked first: a missing one is the likeliest mistake.
  PakFileInfo st;
  if (statAt_pak(PAK_CWD, options.directory.c_str(), true, &st) != 0)
    return fail(failure, options.directory, "cannot open", errno);
  if (st.kind != PAK_KIND_DIRECTORY) return fail(failure, options.directory, "not a directory");
  if (!namesFile(options.archive)) return fail(failure, options.archive, "not a file name");
  if (statAt_pak(PAK_CWD, options.archive.c_str(), true, &st) == 0 && st.kind == PAK_KIND_DIRECTORY)
    return fail(failure, options.archive, "is a directory");

  int data_fd;
  if (openDataFile(options.archive, &data_fd, failure) != 0) return -1;
  int result = run(options, data_fd, skipped, failure);
  closeFd_pak(data_fd);
  return result;
}
