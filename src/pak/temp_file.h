// Unnamed temporary files: where they go, and making one.
#ifndef PAK_TEMP_FILE_H
#define PAK_TEMP_FILE_H

// The folder for temporary files: TMPDIR when it is set and not empty, else
// /tmp.
const char* tempFolder_pak();

// A file with no name in the folder dir, open for reading and writing, gone
// once closed: O_TMPFILE where the file system has it, else a named file
// removed at once. Returns its descriptor, or -1 with errno set.
int openUnnamedFile_pak(const char* dir);

#endif  // PAK_TEMP_FILE_H
