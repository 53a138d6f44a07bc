// pak: lists, tests, prints and extracts the entries of an archive, one
// subcommand each, on the archive library.
#include <cstring>
#include <new>

#include "cli.h"
#include "platform.h"
#include "version.h"
#ifdef PAK_WITH_MOUNT
#include "mount.h"
#endif

namespace {

const char kUsage[] =
    "usage: pak SUBCOMMAND [OPTION...] ARCHIVE [PATH...]\n"
    "Work with the entries of a PAK archive at the paths extraction gives them.\n"
    "\n"
    "  pak list [-l] [-0] ARCHIVE [PATH...]   list the entries\n"
    "  pak test [-j N] ARCHIVE                inflate every item, write nothing\n"
    "  pak cat ARCHIVE PATH...                write files to standard output\n"
    "  pak extract [-C DIR] [-k] [-q] [-j N] ARCHIVE [PATH...]\n"
    "                                         extract all or part of it\n"
#ifdef PAK_WITH_MOUNT
    "  pak mount ...                          mount it read-only (pak mount --help)\n"
#endif
    "\n"
    "  pak SUBCOMMAND --help   the options of one subcommand\n"
    "  pak --version           the version\n";

int dispatch(int argc, char** argv) {
  if (argc < 2) return usageError("no subcommand given", kUsage);
  const char* sub = argv[1];
  if (strcmp(sub, "--help") == 0 || strcmp(sub, "-h") == 0) return printHelp(kUsage);
  if (strcmp(sub, "--version") == 0) {
    Output out;
    out.append(versionText_pak("pak"));
    return out.flush() ? 0 : kStatusFailed;
  }
  int sub_argc = argc - 1;
  char** sub_argv = argv + 1;
  if (strcmp(sub, "list") == 0) return runList(sub_argc, sub_argv);
  if (strcmp(sub, "test") == 0) return runTest(sub_argc, sub_argv);
  if (strcmp(sub, "cat") == 0) return runCat(sub_argc, sub_argv);
  if (strcmp(sub, "extract") == 0) return runExtract(sub_argc, sub_argv);
  if (strcmp(sub, "mount") == 0) {
#ifdef PAK_WITH_MOUNT
    return runMount(sub_argc, sub_argv);
#else
    message("mount: this build of pak has no mount support");
    return kStatusUsage;
#endif
  }
  return usageError(std::string("unknown subcommand ") + escaped(sub), kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  startProgram_pak(&argc, &argv);
  try {
    return dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    message("out of memory");
    return kStatusFailed;
  }
}
