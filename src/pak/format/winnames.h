// SPDX-License-Identifier: MIT
// Windows' rules for names, as portable code: which levels of a path
// Windows cannot hold, and when two paths are one path there.
//
// A path here is resolved ("/"-joined levels, no "." or ".."; place.h), and
// its levels are bytes. A level that is valid UTF-8 stands for the
// characters it encodes; any other level is read as Windows-1252, one
// character per byte. Each level is judged on its own.
//
// A level Windows cannot hold:
// - it holds "\", ":", "<", ">", '"', "|", "?" or "*", or a byte 0x01-0x1F;
// - it ends in "." or " " (Windows drops those, so "a." would be "a");
// - it is a device name: CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, COM and
//   LPT with a superscript 1, 2 or 3, CONIN$ or CONOUT$, in any case, alone
//   or before an extension ("nul.txt", "aux.tar.gz"), with spaces before
//   the extension ("com1 .txt"). "CONSOLE", "COM10", "nul_" and "lpt" are
//   plain names.
//
// Windows compares names ordinally ignoring case: each UTF-16 unit is
// uppercased on its own by a fixed table. foldWindowsCase_pak does the same
// for the characters of the Basic Multilingual Plane that have a simple
// uppercase mapping which maps back in lower case: 1163 characters of Unicode
// 14, the same table as Wine's copy of Windows' (scripts/case-table.py writes
// it from Unicode's data). So "A.txt" and
// "a.txt", "Ä" and "ä" are one path, and "Ä" in UTF-8 and byte 0xC4 read as
// Windows-1252 are one path too; "ß" and "SS", or "µ" and "Μ", are not, and
// characters beyond the plane (surrogate pairs) are compared as they are.
#ifndef PAK_WINNAMES_H
#define PAK_WINNAMES_H

#include <string>
#include <string_view>

// The rules are on by default in a Windows build; elsewhere a caller turns
// them on.
#ifdef _WIN32
constexpr bool kPakWindowsNames = true;
#else
constexpr bool kPakWindowsNames = false;
#endif

// Whether level (one level, no "/") is a name Windows cannot hold.
bool windowsRefusesLevel_pak(std::string_view level);

// Whether a level of the resolved path is a name Windows cannot hold.
bool windowsRefusesPath_pak(std::string_view path);

// Sets *out to path folded as Windows compares names ignoring case, in
// UTF-8: two paths that Windows takes for one fold to the same bytes.
void foldWindowsCase_pak(std::string_view path, std::string* out);

#endif  // PAK_WINNAMES_H
