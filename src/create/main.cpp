// SPDX-License-Identifier: MIT
// pakcreate [OPTION...] ARCHIVE DIRECTORY...: packs the trees below the
// DIRECTORY operands, or with -T LIST the paths a list names below one, into
// ARCHIVE ("-": standard output). Exit status 0 on success, 1
// when the run is refused or fails, 2 for a usage error. This file alone
// writes messages.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "create.h"
#include "platform.h"
#include "progress.h"
#include "threads.h"
#include "version.h"

namespace {

const char kUsage[] =
    "Usage: pakcreate [-0 ... -9 | --best] [-j N] [-L] [-q] [--no-metadata]\n"
    "                 [--exclude PATTERN]... [--prefix DIR/] ARCHIVE DIRECTORY...\n"
    "       pakcreate [OPTION...] -T LIST [--null] ARCHIVE [DIRECTORY]\n";
// Shown in two places: --help prints it after kHelp, whose closing empty line sets it apart, and
// --version hands it to versionText_pak.
const char kMetadataLine[] =
    "Archives carry a metadata block: CRC-32s, modes and times (--no-metadata leaves it out).\n";
const char kHelp[] =
    "Packs the trees below the DIRECTORY operands, merged at the top, into the PAK\n"
    "archive ARCHIVE; an ARCHIVE of - is standard output.\n"
    "\n"
    "  -T LIST    pack the paths LIST names (- : standard input), one a line, below\n"
    "             DIRECTORY (default .), a directory with its tree; a line\n"
    "             SOURCE<TAB>ARCHIVE-PATH packs SOURCE at ARCHIVE-PATH\n"
    "  --null     the paths of LIST end with NUL, not newline\n"
    "  --exclude PATTERN  leave out what PATTERN matches: the path, a directory\n"
    "             above it, or one of its names (repeatable)\n"
    "  --prefix DIR/  put everything under DIR/ in the archive\n"
    "  -0 ... -9  compression level, from none (0) to smallest (9); default 6\n"
    "  --best     the smallest archive, at about 7 times the CPU time of -9\n"
    "  -j N       read the tree and compress on N threads (1 to 256); default:\n"
    "             one per processor\n"
    "  -L         follow symbolic links: pack what they lead to under their names\n"
    "  -q         show no progress and no closing line\n"
    "  --no-metadata  write no metadata block (the CRC-32s, modes and times)\n"
    "  -h, --help show this help\n"
    "  --version  show the versions of pakcreate, zlib and libdeflate\n"
    "\n";

// Paths are shown as pak shows them (pak_escape_path), so that a name cannot
// act on the terminal or read as another.
std::string printable(const std::string& bytes) {
  // The first call has no buffer and only yields the length; the second fills a string of that
  // size. The size passed is one more than out.size() because the terminating NUL lands on the one
  // the string already keeps there.
  std::string out(pak_escape_path(bytes.data(), bytes.size(), nullptr, 0), '\0');
  pak_escape_path(bytes.data(), bytes.size(), &out[0], out.size() + 1);
  return out;
}

void writeFailure(const Failure& f) {
  fputs(("pakcreate: " + failureText(f) + "\n").c_str(), stderr);
}

// Returns the exit status, so main can end with "return usageError(...)". The text goes out as
// given: callers pass anything taken from the command line through printable first.
int usageError(const std::string& what) {
  fprintf(stderr, "pakcreate: %s\nTry 'pakcreate --help'.\n", what.c_str());
  return 2;
}

// A level is one digit standing alone ("-6"): "-10" or "-1x" is no level.
// getopt would take them as clusters ("-1 -0"), so the arguments are looked
// at first, as getopt will read them: up to "--", -j's value skipped.
const char* badLevel(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) break;
    // Operands, the lone "-" and long options hold no level digits.
    if (a[0] != '-' || a[1] == '\0' || a[1] == '-') continue;
    for (const char* c = a + 1; *c != '\0'; c++) {
      // What follows j in the same argument is its value, so the 16 of "-j16" is never taken for
      // levels.
      if (*c == 'j') {
        if (c[1] == '\0') i++;  // the value is the next argument
        break;
      }
      // A digit passes only as the first and last character after the dash: "-6" does, "-10" fails
      // at the 1 because a 0 follows, and "-q6" fails because the 6 is not first.
      if (*c >= '0' && *c <= '9' && (c != a + 1 || c[1] != '\0')) return a;
    }
  }
  return nullptr;
}

double mib(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

// The four counts are files done, files in all, bytes done and bytes in all. The totals are
// dropped here because the meter gets them once, through options.scanned. The meter itself arrives
// as the untyped progress_context.
void drawProgress(void* meter, uint64_t files, uint64_t, uint64_t bytes, uint64_t) {
  static_cast<PakProgress*>(meter)->update(files, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the addresses of argc and argv and so may change both; it has to run before anything
  // reads the arguments.
  startProgram_pak(&argc, &argv);
  // A signal from outside removes the temporary archive, clears the
  // progress line and then ends the run as it would have.
  pak_catch_signals(PakProgress::clearStandardError);
  CreateOptions options;
  options.threads = defaultThreads_pak();
  bool quiet = false;
  // Codes from 256 up cannot collide with the characters getopt_long returns for short options.
  constexpr int kBest = 256, kVersion = 257, kNoMetadata = 258, kNull = 259, kExclude = 260,
                kPrefix = 261;
  // With a null flag pointer getopt_long returns the last field, so --help arrives as 'h' and
  // shares the branch of -h. The empty element ends the table.
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"best", no_argument, nullptr, kBest},
                                 {"version", no_argument, nullptr, kVersion},
                                 {"no-metadata", no_argument, nullptr, kNoMetadata},
                                 {"null", no_argument, nullptr, kNull},
                                 {"exclude", required_argument, nullptr, kExclude},
                                 {"prefix", required_argument, nullptr, kPrefix},
                                 {}};
  if (const char* bad = badLevel(argc, argv))
    return usageError(printable(bad) + ": a level is one digit, -0 to -9, or --best");
  opterr = 0;  // the messages below name the program the same way every time
  int c;
  // The leading ":" makes a missing value come back as ':' instead of '?', which keeps it apart
  // from an unknown option. When an option that sets a single value is repeated, the last one
  // wins: "-1 -9" packs at level 9.
  while ((c = getopt_long(argc, argv, ":0123456789j:LqhT:", kLong, nullptr)) != -1) {
    if (c >= '0' && c <= '9') {
      options.level = c - '0';
    } else if (c == kBest) {
      options.level = PAK_LEVEL_BEST;
    } else if (c == 'L') {
      options.follow_links = true;
    } else if (c == kNoMetadata) {
      options.metadata = false;
    } else if (c == 'T') {
      options.sources.list = optarg;
    } else if (c == kNull) {
      options.sources.null_list = true;
    } else if (c == kExclude) {
      options.sources.excludes.push_back(optarg);
    } else if (c == kPrefix) {
      // Checked while parsing, so a bad prefix ends the run with status 2 before any packing
      // starts. One that normalizes to nothing is refused too.
      if (!normalPath(optarg, &options.sources.prefix) || options.sources.prefix.empty())
        return usageError("--prefix " + printable(optarg) +
                          ": a path of the archive, levels joined by \"/\", none \"..\"");
    } else if (c == 'j') {
      int n;
      // n is set only on success. The range is checked before the cap, so a number out of range is
      // refused, not quietly lowered.
      if (parseThreads_pak(optarg, &n) != 0)
        return usageError("-j " + printable(optarg) + ": the number of threads is 1 to 256");
      options.threads = capThreads_pak(n);
    } else if (c == 'q') {
      quiet = true;
    } else if (c == kVersion) {
      // Takes effect as soon as the loop reaches it: later options are not looked at and no
      // operands are needed. The same holds for -h.
      fputs(versionText_pak("pakcreate", kMetadataLine).c_str(), stdout);
      return 0;
    } else if (c == 'h') {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      fputs(kMetadataLine, stdout);
      return 0;
    } else if (c == ':') {
      if (optopt == 0) return usageError(printable(argv[optind - 1]) + " needs a value");
      return usageError("-" + std::string(1, char(optopt)) + " needs a value");
    } else {
      std::string option = optopt != 0 ? "-" + std::string(1, char(optopt)) : argv[optind - 1];
      return usageError("unknown option " + printable(option));
    }
  }
  const bool listed = !options.sources.list.empty();
  // Tested after the loop so that --null may stand before or after -T.
  if (options.sources.null_list && !listed) return usageError("--null reads a list: -T LIST");
  // Without a list there must be ARCHIVE and at least one DIRECTORY; with one, ARCHIVE alone will
  // do, and sources.directories then stays empty.
  if (argc - optind < (listed ? 1 : 2)) return usageError("too few arguments");
  if (listed && argc - optind > 2)
    return usageError("too many arguments: a list's paths lie below one DIRECTORY");
  options.archive = argv[optind];
  for (int i = optind + 1; i < argc; i++) options.sources.directories.push_back(argv[i]);
  // As compressors do: an archive is no text for a terminal.
  if (options.archive == "-" && terminalFd_pak(1)) {
    fputs("pakcreate: standard output is a terminal; redirect it or name an ARCHIVE file\n",
          stderr);
    return 2;
  }

  // A steady clock, so setting the system time during the run cannot distort the seconds shown at
  // the end.
  auto start = std::chrono::steady_clock::now();
  PakProgress meter("pakcreate: ", !quiet);
  if (meter.drawing()) {
    // The callback holds a reference to meter, which outlives the createArchive call below.
    options.scanned = [&meter](uint64_t files, uint64_t bytes) { meter.setTotals(files, bytes); };
    options.progress = drawProgress;
    options.progress_context = &meter;
  }
  Failure failure;
  CreateReport report;
  int result = createArchive(options, &failure, &report);
  // Comes before any message, so that none is written onto the end of a progress line.
  meter.clear();
  if (result != 0) {
    // failure is shown only when no refusals are named; otherwise the named ones are printed, one
    // a line, and those beyond them are just counted.
    if (report.refused.named.empty()) writeFailure(failure);
    for (const Failure& f : report.refused.named) writeFailure(f);
    if (report.refused.more != 0)
      fprintf(stderr, "pakcreate: and %llu more refused; no archive was written\n",
              (unsigned long long)report.refused.more);
    return 1;
  }
  // A skipped archive is a note, not an error: it is shown even with -q, and the exit status stays
  // 0.
  for (const std::string& path : report.skipped) {
    Failure note;
    note.path = path;
    note.what = "the archive itself is not packed";
    writeFailure(note);
  }
  if (meter.drawing()) {
    char line[256];
    // 100 MiB packed into 25 MiB shows 75.0% saved; an archive larger than its input shows a
    // negative figure. An input of no bytes shows 0.0, which avoids dividing by zero.
    snprintf(
        line, sizeof line, ": %llu files, %.1f MiB -> %.1f MiB (%.1f%% saved) in %.2f s\n",
        (unsigned long long)report.files, mib(report.bytes), mib(report.archive_bytes),
        report.bytes != 0 ? 100.0 * (1.0 - double(report.archive_bytes) / double(report.bytes))
                          : 0.0,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Goes to standard error because standard output may be carrying the archive. The path is
    // joined on here, outside the fixed buffer, since its length has no bound.
    fputs(("pakcreate: " + printable(options.archive == "-" ? "standard output" : options.archive) +
           line)
              .c_str(),
          stderr);
  }
  return 0;
}
