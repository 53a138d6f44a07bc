// A program built against the installed library alone: it opens an archive,
// lists its entries, reads one file's bytes and extracts the whole tree.
#include <archive.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Goes through the library's calls in order: open, walk the entries, read one item through a sink,
// extract into a folder, close. A check that does not hold makes main return through fail, which
// prints one line to stderr and gives exit status 1. The names and contents expected are fixed
// here, so the archive passed in must match them exactly.
int fail(const std::string& what) {
  fprintf(stderr, "consumer: %s\n", what.c_str());
  return 1;
}

// A file that cannot be opened reads as "(missing)", which equals none of the expected contents,
// so the caller's comparison fails without a separate check.
std::string readAll(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

// consumer ARCHIVE FOLDER: ARCHIVE holds hello.txt and sub/inner.bin.
int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: consumer ARCHIVE FOLDER");
  PakArchive archive;
  PakError error;
  // The program's own file serves as input that exists but is no archive. It has to be refused
  // with PAK_ER_NOT_PAK in particular, so the program must be started by a path that opens from
  // the current folder.
  if (openArchive_pak(argv[0], &archive, &error) == 0)
    return fail("the program opens as an archive");
  if (error.code != PAK_ER_NOT_PAK) return fail("the program: " + describeError_pak(error));

  if (openArchive_pak(argv[1], &archive, &error) != 0) return fail(describeError_pak(error));
  PakEntryWalk walk;
  startEntries_pak(&archive, &walk);
  PakPlacedEntry entry;
  std::set<std::string> listed;
  PakItem hello{};
  bool found = false;
  // Any result but 1 ends the walk. One that stopped early would leave the set short and fail the
  // comparison below.
  while (nextEntry_pak(&walk, &entry) == 1) {
    // The prefix makes a directory listed as a file count as a difference, and the set makes the
    // order of entries irrelevant.
    listed.insert((entry.directory ? "d " : "f ") + entry.path);
    if (!entry.directory && entry.path == "hello.txt") {
      hello = entry.item;
      found = true;
    }
  }
  const std::set<std::string> expected = {"f hello.txt", "d sub", "f sub/inner.bin"};
  if (listed != expected) {
    std::string text;
    for (const std::string& s : listed) text += " [" + s + "]";
    return fail("listed" + text);
  }
  if (!found) return fail("no hello.txt");

  std::string data;
  PakDataResult result;
  // Appends, so the contents may arrive in one call or in several.
  PakSink sink = [&](const uint8_t* p, size_t n) {
    data.append(reinterpret_cast<const char*>(p), n);
    return 0;
  };
  if (readItemData_pak(&archive, hello, nullptr, nullptr, sink, true, &result, &error) != 0)
    return fail("read: " + describeError_pak(error));
  if (!result.sound || data != "hello, pak\n") return fail("hello.txt reads as [" + data + "]");

  int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("cannot open the folder");
  PakExtractSummary summary;
  int extracted = extractArchive_pak(&archive, dir, 2, false, &summary);
  close(dir);
  closeArchive_pak(&archive);
  if (extracted != 0) return fail("extract: " + describeError_pak(summary.first_error));
  // The two files are counted and the directory sub is not, though the walk listed three entries.
  if (summary.files != 2 || summary.failed != 0) return fail("extract: wrong counts");
  std::string folder = argv[2];
  if (readAll(folder + "/hello.txt") != "hello, pak\n") return fail("extracted hello.txt differs");
  if (readAll(folder + "/sub/inner.bin") != "inner bytes")
    return fail("extracted sub/inner.bin differs");
  return 0;
}
