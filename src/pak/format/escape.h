// SPDX-License-Identifier: MIT
// How pak and pakcreate show a name or path: by the rule of format.h, and a
// backslash as "\\", so that no name shown reads as another. "a\x0ab" is
// then only the name with a newline, and "a\\x0ab" the one with a
// backslash. pakextract's report keeps the rule of format.h alone, where a
// backslash (common in archives made on Windows) stands as it is.
#ifndef PAK_FORMAT_ESCAPE_H
#define PAK_FORMAT_ESCAPE_H

#include <string>

// Appends bytes to *out, shown as pak shows names.
void appendShownName_pak(std::string* out, const std::string& bytes);

// Whether appendShownName_pak would show bytes other than as they are.
bool nameNeedsEscape_pak(const std::string& bytes);

// Appends a path of the system's files as pak shows it: as a name, but on
// Windows, where folders are joined by "\\" and no name holds one, by the
// rule of format.h alone.
void appendShownPath_pak(std::string* out, const std::string& bytes);

#endif  // PAK_FORMAT_ESCAPE_H
