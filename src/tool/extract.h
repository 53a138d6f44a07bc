// pakextract: the run sequence, the item report and what the engine's
// results print. Every routine that can fail writes its one message and
// returns -1; callers pass -1 up without a word, and only main turns it into
// the exit status.
//
// The entries are written by the library's engine (engine.h), on one thread
// or on several with the same results: standard error byte for byte, the
// exit status and the tree left on disk.
#ifndef TOOL_EXTRACT_H
#define TOOL_EXTRACT_H

#include <string>

#include "format.h"
#include "winnames.h"

// The run sequence for the argument vector; returns 0 or -1. Everything it
// printed has been written out when it returns. windows_names applies
// Windows' rules for names (winnames.h): an entry they refuse ends the run.
int runPakextract(int argc, char** argv, bool windows_names = kPakWindowsNames);

// Appends the report of one file item to the pending output.
void reportItem(const PakPlacedEntry& entry);

#endif  // TOOL_EXTRACT_H
