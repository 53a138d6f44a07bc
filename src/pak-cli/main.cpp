// SPDX-License-Identifier: MIT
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

// Picks a subcommand by the first argument and hands it the rest of the command line, returning
// its result as the exit status. main prepares the arguments and catches a failed allocation,
// dispatch answers the help and version requests itself, and subcommand maps a name to its
// function. Help on one subcommand is that same function run with --help, so each usage text stays
// with its own code.
const char kUsage[] =
    "usage: pak SUBCOMMAND [OPTION...] ARCHIVE [PATH...]\n"
    "Work with the entries of a PAK archive at the paths extraction gives them.\n"
    "A PATH is a path of the archive or a shell pattern (*, ?, [...]).\n"
    "\n"
    "  pak list [-l] [-0] ARCHIVE [PATH...]   list the entries\n"
    "  pak test [-j N] ARCHIVE [PATH...]      inflate the items, write nothing\n"
    "  pak cat ARCHIVE PATH...                write files to standard output\n"
    "  pak extract [-C DIR] [-k] [-m] [--no-same-permissions] [-q] [-j N]\n"
    "              ARCHIVE [PATH...]\n"
    "                                         extract all or part of it\n"
    "  pak mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT\n"
    "                                         mount them read-only, later ones\n"
    "                                         laid over earlier ones\n"
    "  pak diff [--stat] [-0] [-j N] A B      what extracting B leaves that\n"
    "                                         extracting A does not\n"
    "  pak update [--delete] [OPTION...] ARCHIVE DIRECTORY...\n"
    "                                         write it anew from trees, copying\n"
    "                                         what did not change\n"
    "  pak delete ARCHIVE PATH...             write it anew without the PATHs\n"
    "\n"
    "  pak help [SUBCOMMAND], pak SUBCOMMAND -h   the usage of one subcommand\n"
    "  pak --version                              the version\n" PAK_STATUS_TEXT;

using Subcommand = int (*)(int, char**);

}  // namespace

// pak update and pak delete (update.cpp).
int runUpdate(int argc, char** argv);
// Declared between the two unnamed namespaces on purpose: inside one, this would be a different
// function, local to this file, and linking would fail.
int runDelete(int argc, char** argv);

namespace {

#ifndef PAK_WITH_MOUNT
// Stands in for the real function so that mount, and help on it, get this answer instead of being
// called unknown.
int noMount(int, char**) {
  message("mount: this build of pak has no mount support");
  return kStatusUsage;
}
#endif

// Matches the whole name exactly, case included, and returns null for anything else; callers check
// for that before the call.
Subcommand subcommand(const char* name) {
  if (strcmp(name, "list") == 0) return runList;
  if (strcmp(name, "test") == 0) return runTest;
  if (strcmp(name, "cat") == 0) return runCat;
  if (strcmp(name, "extract") == 0) return runExtract;
  if (strcmp(name, "diff") == 0) return runDiff;
  if (strcmp(name, "update") == 0) return runUpdate;
  if (strcmp(name, "delete") == 0) return runDelete;
#ifdef PAK_WITH_MOUNT
  if (strcmp(name, "mount") == 0) return runMount;
#else
  if (strcmp(name, "mount") == 0) return noMount;
#endif
  return nullptr;
}

int dispatch(int argc, char** argv) {
  if (argc < 2) return usageError("no subcommand given", kUsage);
  const char* sub = argv[1];
  if (strcmp(sub, "--help") == 0 || strcmp(sub, "-h") == 0) return printHelp(kUsage);
  if (strcmp(sub, "help") == 0) {
    if (argc < 3) return printHelp(kUsage);
    Subcommand run = subcommand(argv[2]);
    // A surplus argument is told first, even where the name is unknown too.
    if (run == nullptr || argc > 3)
      return usageError(argc > 3 ? "help: one subcommand at a time"
                                 : std::string("help: unknown subcommand ") + echoed(argv[2]),
                        kUsage);
    // An array, since argv takes pointers to writable characters and a literal is const.
    char help[] = "--help";
    // Shaped like main's own argv: the subcommand's name first, a null pointer last and not
    // counted in the 2 below.
    char* help_argv[] = {argv[2], help, nullptr};
    return run(2, help_argv);
  }
  if (strcmp(sub, "--version") == 0) {
    Output out;
#ifdef PAK_WITH_MOUNT
    out.append(versionText_pak("pak", mountVersionText()));
#else
    out.append(versionText_pak("pak"));
#endif
    return out.flush() ? 0 : kStatusFailed;
  }
  Subcommand run = subcommand(sub);
  if (run == nullptr) return usageError(std::string("unknown subcommand ") + echoed(sub), kUsage);
  setSubcommand(sub);
  // Drops the program's name, so argv[0] is the subcommand: "pak list -l a.pak" reaches runList
  // with argc 3.
  return run(argc - 1, argv + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes both by address and may replace them, so it comes before anything reads the arguments.
  startProgram_pak(&argc, &argv);
  try {
    // Only exceptions on this thread reach the handler below; other types than bad_alloc pass
    // through it.
    return dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    message("out of memory");
    return kStatusFailed;
  }
}
