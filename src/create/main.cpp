// pakcreate [-0 ... -9 | --best] [-j N] [-L] [-q] ARCHIVE DIRECTORY: packs the tree below
// DIRECTORY into ARCHIVE. Exit status 0 on success, 1 when the run is
// refused or fails, 2 for a usage error. This file alone writes messages.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "create.h"
#include "pak.h"
#include "platform.h"
#include "threads.h"
#include "version.h"

namespace {

const char kUsage[] = "Usage: pakcreate [-0 ... -9 | --best] [-j N] [-L] [-q] ARCHIVE DIRECTORY\n";
const char kHelp[] =
    "Packs the tree below DIRECTORY into the PAK archive ARCHIVE.\n"
    "\n"
    "  -0 ... -9  compression level, from none (0) to smallest (9); default 6\n"
    "  --best     the smallest archive, at about 7 times the CPU time of -9\n"
    "  -j N       compress on N threads; default: one per processor\n"
    "  -L         follow symbolic links: pack what they lead to under their names\n"
    "  -q         show no progress\n"
    "  -h         show this help\n"
    "  --version  show the version, and zlib's and libdeflate's\n";

// Paths are shown as every tool shows names, so that a name cannot act on
// the terminal.
std::string printable(const std::string& bytes) {
  std::string out;
  appendEscaped_pak(&out, bytes);
  return out;
}

void writeFailure(const Failure& f) {
  std::string line = "pakcreate: " + printable(f.path) + ": " + f.what;
  if (f.error != 0) line += std::string(": ") + strerror(f.error);
  line += "\n";
  fputs(line.c_str(), stderr);
}

int usageError(const char* what) {
  if (what != nullptr) fprintf(stderr, "pakcreate: %s\n", what);
  fputs(kUsage, stderr);
  return 2;
}

// Progress on a terminal: one line, rewritten at most ten times a second.
struct Progress {
  double last = -1;
  bool shown = false;

  static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  }

  void show(uint64_t files_done, uint64_t files_total, uint64_t bytes_done, uint64_t bytes_total) {
    double t = now();
    bool done = files_done == files_total && bytes_done == bytes_total;
    if (!done && t - last < 0.1) return;
    last = t;
    fprintf(stderr, "\rpakcreate: %llu/%llu files, %.1f/%.1f MiB\033[K",
            (unsigned long long)files_done, (unsigned long long)files_total,
            double(bytes_done) / 1048576.0, double(bytes_total) / 1048576.0);
    shown = true;
  }

  void end() {
    if (shown) fputs("\n", stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  startProgram_pak(&argc, &argv);
  CreateOptions options;
  options.pack.threads = defaultThreads_pak();
  bool quiet = false;
  constexpr int kBest = 256;
  constexpr int kVersion = 257;
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"best", no_argument, nullptr, kBest},
                                 {"version", no_argument, nullptr, kVersion},
                                 {}};
  opterr = 0;  // the messages below name the program the same way every time
  int c;
  while ((c = getopt_long(argc, argv, ":0123456789j:Lqh", kLong, nullptr)) != -1) {
    if (c >= '0' && c <= '9') {
      options.pack.level = c - '0';
    } else if (c == kBest) {
      options.pack.level = PAK_LEVEL_BEST;
    } else if (c == 'L') {
      options.pack.follow_links = true;
    } else if (c == 'j') {
      int n;
      if (parseThreads_pak(optarg, &n) != 0)
        return usageError("-j takes a number of threads from 1 to 256");
      options.pack.threads = capThreads_pak(n);
    } else if (c == 'q') {
      quiet = true;
    } else if (c == kVersion) {
      fputs(versionText_pak("pakcreate").c_str(), stdout);
      return 0;
    } else if (c == 'h') {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      return 0;
    } else if (c == ':') {
      return usageError(("-" + std::string(1, char(optopt)) + " needs a value").c_str());
    } else {
      std::string option = optopt != 0 ? "-" + std::string(1, char(optopt)) : argv[optind - 1];
      return usageError(("unknown option " + printable(option)).c_str());
    }
  }
  if (argc - optind != 2)
    return usageError(argc - optind < 2 ? "too few arguments" : "too many arguments");
  options.archive = argv[optind];
  options.directory = argv[optind + 1];

  Progress progress;
  if (!quiet && terminalFd_pak(2))
    options.pack.progress = [&progress](uint64_t fd, uint64_t ft, uint64_t bd, uint64_t bt) {
      progress.show(fd, ft, bd, bt);
    };
  Failure failure;
  std::vector<std::string> skipped;
  int result = createArchive(options, &failure, &skipped);
  progress.end();
  if (result != 0) {
    writeFailure(failure);
    return 1;
  }
  for (const std::string& path : skipped) {
    Failure note;
    note.path = path;
    note.what = "the archive itself is not packed";
    writeFailure(note);
  }
  return 0;
}
