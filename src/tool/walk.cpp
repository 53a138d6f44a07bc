// The index walk: rebuilds the directory tree from the order of the entries.
//
// Placement (place.h) decides where every entry lands and which ones are
// refused; this walk performs it. On one thread it does so entry by entry:
// a directory is made when its entry comes, a file is inflated, reported and
// named before the next entry is looked at. On several threads the parallel
// walk gives the same results (parallel.cpp); it declines archives whose
// results could depend on the order of their items, and those come here.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "extract.h"
#include "messages.h"

int refusePath(const std::string& text) {
  std::string& out = messageBuffer();
  out += "Refused to write outside the working directory: ";
  appendEscaped(out, text);
  out += "\n";
  return -1;
}

int extractThreads() {
  if (const char* env = getenv("PAKEXTRACT_THREADS")) {
    char* end = nullptr;
    long n = strtol(env, &end, 10);
    if (end != env && *end == '\0' && n >= 1) return n > 256 ? 256 : int(n);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    int n = CPU_COUNT(&set);
    return n > 256 ? 256 : n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 1 ? (n > 256 ? 256 : int(n)) : 1;
}

namespace {

int walkOneThread(const uint8_t* index, uint32_t plen, int archive_fd, PakStream* stream,
                  const PakHeader& header) {
  PakPlacer placer;
  startPlacing_pak(&placer, index, plen);
  PakPlacedEntry entry;
  FileWorker worker;
  bool started = false;
  size_t number = 0;  // of the file item
  while (placeNext_pak(&placer, &entry) == 1) {
    if (entry.directory) {
      if (entry.refused) return refusePath(entry.refused_text);
      // A directory that exists already, or cannot be made, is passed over;
      // a file inside it then fails to open.
      if (!entry.path.empty()) (void)mkdir(entry.path.c_str(), 0755);
      continue;
    }
    // The piece buffers are had once, before the first file's report.
    if (!started) {
      if (startFileWorker(&worker, archive_fd, stream, header, true) != 0) return -1;
      started = true;
    }
    PakOutputFile out;
    FileOutcome outcome = produceFile(&worker, entry, number++, &out, nullptr);
    int result = reportFile(entry, nameFile(outcome, &out));
    discardOutputFile_pak(&out);
    if (result != 0) return -1;
  }
  if (started) closeItemReader_pak(&worker.reader);
  return 0;
}

}  // namespace

int walkIndex(const uint8_t* index, uint32_t plen, int archive_fd, PakStream* stream,
              const PakHeader& header) {
  int threads = extractThreads();
  if (threads > 1) {
    int result = walkIndexParallel(index, plen, archive_fd, stream, header, threads);
    if (result != 1) return result;
  }
  return walkOneThread(index, plen, archive_fd, stream, header);
}
