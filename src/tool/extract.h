// SPDX-License-Identifier: MIT
// pakextract: the run sequence, the item report and what the library's
// outcomes print. Every routine that can fail writes its one message and
// returns -1; callers pass -1 up without a word, and only main turns it into
// the exit status.
//
// The entries are written by the library (<pak/pak.h>, pak_extract), on one
// thread or on several with the same results: standard error byte for byte,
// the exit status and the tree left on disk.
#ifndef TOOL_EXTRACT_H
#define TOOL_EXTRACT_H

#include <pak/pak.h>

// The run sequence for the argument vector; returns 0 or -1. Everything it
// printed has been written out when it returns. Windows' rules for names
// apply as the library sets them by default, or as windows_names says: an
// entry they refuse ends the run.
int runPakextract(int argc, char** argv);
int runPakextract(int argc, char** argv, bool windows_names);

// Appends the report of one file entry to the pending output.
void reportItem(const pak_entry& entry);

#endif  // TOOL_EXTRACT_H
