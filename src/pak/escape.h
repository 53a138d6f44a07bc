// How every tool shows a name or path that comes from an archive or from the
// command line: the bytes as they are, except those that could act on the
// terminal or make the name read as another, which are shown as \xHH
// (lower-case hexadecimal), one \xHH for each of their bytes.
//
// Shown as \xHH:
// - the bytes 0x01 to 0x1F and 0x7F (C0 controls and DEL): a terminal obeys
//   them, so a name could move the cursor, clear the screen or set a title;
// - the UTF-8 encodings of U+0080 to U+009F (C2 80 to C2 9F), the C1
//   controls: many terminals obey them as well (U+009B is a CSI);
// - the UTF-8 encodings of U+202A to U+202E and U+2066 to U+2069 (E2 80 AA
//   to E2 80 AE, E2 81 A6 to E2 81 A9), the bidirectional embeddings,
//   overrides and isolates: they reorder the text after them, so that
//   "evil\u202Efdp.exe" reads as "evilexe.pdf";
// - a byte 0x80 to 0x9F that is not part of a valid UTF-8 sequence: a
//   terminal that reads bytes rather than UTF-8 takes it as a C1 control.
// Everything else is shown as it is, whether valid UTF-8 or not: "é", "日本",
// a lone 0xC3 or 0xFF. A name keeps its letters in any script, and a byte
// that is neither a control nor a continuation of one cannot act on a
// terminal. The byte 0x00 is shown as it is too; no name holds one.
//
// A sequence is valid UTF-8 by the usual rule: the right number of
// continuation bytes after its lead, no overlong form, no surrogate, nothing
// above U+10FFFF. So the overlong E0 82 80 (a C1 control written in three
// bytes) is no sequence: E0 is shown as it is, and 0x82 and 0x80 are stray
// bytes 0x80 to 0x9F and shown as \x82\x80.
#ifndef PAK_ESCAPE_H
#define PAK_ESCAPE_H

#include <string>

// Appends bytes to *out, shown by the rule above.
void appendEscaped_pak(std::string* out, const std::string& bytes);

// Whether appendEscaped_pak would show bytes other than as they are.
bool needsEscape_pak(const std::string& bytes);

#endif  // PAK_ESCAPE_H
