// SPDX-License-Identifier: MIT
// The errors the library names, as its API reports them (archive.h) and as
// an engine outcome stands for one (outcomeError_pak, engine.h): the codes
// and the record, which need nothing else of the library.
#ifndef PAK_OUTCOME_H
#define PAK_OUTCOME_H

#include <cstdint>

enum PakErrorCode {
  PAK_ER_OK = 0,
  PAK_ER_OPEN,      // the archive cannot be opened (sys_errno says why)
  PAK_ER_SHORT,     // fewer than 40 bytes: no header
  PAK_ER_NOT_PAK,   // the header's magic is not "PAK\0"
  PAK_ER_MEMORY,    // no memory for the index or a piece buffer
  PAK_ER_INDEX,     // the index does not inflate within its declared size
  PAK_ER_DATA,      // a file item does not inflate within its declared size
  PAK_ER_NOT_FILE,  // the entry is not a file item that can be written
  PAK_ER_CREATE,    // an output file or directory cannot be created (sys_errno)
  PAK_ER_WRITE,     // an output file could not be written whole (sys_errno)
  PAK_ER_SINK,      // the caller's sink refused the data
  PAK_ER_STORED_MEMORY,  // no memory for the index as stored
  PAK_ER_OUTSIDE,   // the entry would be written outside the folder
  PAK_ER_NAME,      // Windows' rules: a level of the entry's path is a name Windows cannot hold
};

struct PakError {
  int code = PAK_ER_OK;
  int sys_errno = 0;  // errno where the failure came from the system, else 0
  // Where the archive ends inside its header (PAK_ER_SHORT, when the bytes
  // it has begin as a header does) or inside its stored index (PAK_ER_INDEX):
  // how many of the expected bytes it lacks; else 0.
  uint64_t missing = 0;
  uint64_t expected = 0;
};

#endif  // PAK_OUTCOME_H
