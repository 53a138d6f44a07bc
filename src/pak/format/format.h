// SPDX-License-Identifier: MIT
// The format's routines inside the library: reading and writing the header
// and index entries, raw inflation and deflation, placed entries, and how
// names are shown. The layout itself is documented in <pak/format.h>.
#ifndef PAK_FORMAT_FORMAT_H
#define PAK_FORMAT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <pak/format.h>

// The size of the pieces items are read and inflated in.
constexpr size_t PAK_PIECE_SIZE = size_t(256) << 10;

// One placed entry: where an entry of the index lands when the tree is
// extracted (place.h works it out). It holds no copy of what the index holds:
// its record and name are read where they stand in the inflated index, and
// its texts are NUL-terminated bytes kept by whoever placed it (the placer
// until its next entry, the plan for as long as it lives), laid out one after
// the other: the path, then the report's text where it is not the path, then
// the refused text of an entry that lies outside.
struct PakPlacedEntry {
  const uint8_t* record = nullptr;  // its 52-byte record in the index; the name follows
  const char* text = nullptr;       // the path, NUL-terminated, and the texts after it
  uint32_t path_len = 0;
  uint32_t number : 27;  // its place in the index, from 0 (an index holds fewer)
  uint32_t directory : 1;
  // A file item whose path names a directory and can never be written as a
  // file: its name is empty, ends in "/", "." or "..", or it resolves to the
  // top itself.
  uint32_t names_directory : 1;
  // The entry lies outside the folder: the walk stops at it.
  uint32_t refused : 1;
  uint32_t report : 2;  // PAK_REPORT_*: where the report's text is

  PakPlacedEntry() : number(0), directory(0), names_directory(0), refused(0), report(0) {}

  // The record's thirteen fields.
  PakItem item() const;
  // The name as stored.
  std::string_view name() const {
    const char* n = reinterpret_cast<const char*>(record) + PAK_ITEM_SIZE;
    return std::string_view(n, strlen(n));
  }
  const char* nameText() const { return reinterpret_cast<const char*>(record) + PAK_ITEM_SIZE; }
  // The resolved path below the folder extracted into: for a directory the
  // one directory the walk creates ("" when the prefix resolves to the top,
  // which creates nothing), for a file the file it writes.
  std::string_view path() const { return std::string_view(text, path_len); }
  // The text of the report's file-name line, before control bytes are
  // escaped: the prefix text and the name as the walk built them, or, when
  // those pass 258 bytes, the resolved prefix, "/" and the name, so that a
  // long line still names the file. Empty for directories. NUL-terminated.
  const char* reportText() const;
  std::string_view reportPath() const {
    const char* r = reportText();
    return std::string_view(r, strlen(r));
  }
  // For a refused entry, the path as the walk built it (prefix text and, for
  // a file, its name), to name the refusal; "" otherwise. NUL-terminated.
  const char* refusedText() const;
  std::string_view refusedPath() const {
    const char* r = refusedText();
    return std::string_view(r, strlen(r));
  }
  // The bytes of the texts, NULs included, from text on.
  size_t textSize() const;
};

// Where a placed entry's report text is.
enum : uint32_t {
  PAK_REPORT_NONE = 0,  // "" (a directory)
  PAK_REPORT_PATH = 1,  // the same bytes as the path
  PAK_REPORT_AFTER = 2  // its own, after the path's NUL
};

// Little-endian access to the archive's integers.
uint32_t getU32_pak(const uint8_t* p);
void putU32_pak(uint8_t* p, uint32_t v);

// Parses the header from len bytes: -1 when there are fewer than 40 or the
// magic is not "PAK\0", else 0 with header filled.
int parseHeader_pak(const uint8_t* bytes, size_t len, PakHeader* header);

// Takes one entry off the inflated index. *cursor points at the entry and
// *plen counts the index bytes from there to the end. On success fills item
// and name (the whole stored name), advances *cursor past the name's NUL,
// reduces *plen by the entry's length and returns 0. Returns -1 when no entry
// can be taken: *plen is 52 or less, or the name's NUL does not lie inside
// the index. On -1 the cursor, plen and name are unchanged; item is untouched
// when *plen <= 52 and holds the record when the NUL is missing.
int readItem_pak(const uint8_t** cursor, uint32_t* plen, PakItem* item,
                 std::string* name);

// Inflates one raw deflate stream of in_len bytes into out, a valid buffer of
// out_len bytes, in a single zlib call. Returns 0 when the stream ends inside
// out_len bytes (bytes after the stream are ignored; a shorter result leaves
// the rest of out untouched), -1 otherwise. in_len 0 returns 0 and leaves out
// untouched.
int inflate_pak(const uint8_t* in, uint32_t in_len, uint8_t* out,
                uint32_t out_len);

// Writing
//
// The routines below produce an archive's bytes in memory; the caller decides
// where they go. Format notes for writers: directory items carry
// position and sizes 0, file items type 0, and every field the format does
// not interpret is written as zero, so that the same tree always gives the
// same bytes.

// Fills out (40 bytes) with the magic "PAK\0", the two index sizes at offsets
// 28 and 32, and zeros elsewhere.
void writeHeader_pak(uint8_t* out, uint32_t extracted_size, uint32_t compressed_size);

// Appends one index entry to index: the thirteen fields of item and name with
// its terminating NUL. Returns 0, or -1 with index unchanged when name holds a
// NUL byte (a reader would see a shorter name and lose its place).
int writeItem_pak(std::string* index, const PakItem& item, const std::string& name);

// Raw deflate (window bits -15, no wrapper) written in pieces.
//
// deflateInit_pak prepares a stream at level 0 to 9 and returns 0, or -1 when
// zlib cannot. Release it with deflateEnd.
//
// deflate_pak compresses one piece of an item's data, in_len bytes at in, and
// appends the result to out. dict holds the dict_len bytes (at most 32 KiB)
// that come just before the piece in the item, so that matches can reach back
// into them; the first piece has none. A piece that is not the last ends on a
// byte boundary with no final block; the last ends the stream. The pieces of
// one item, compressed apart (on any stream, in any order), therefore join
// into a single stream, and each depends only on its own bytes and its
// dictionary. Returns 0, or -1 with out in an unspecified state.
struct z_stream_s;
int deflateInit_pak(z_stream_s* zs, int level);
int deflate_pak(z_stream_s* zs, const uint8_t* dict, size_t dict_len, const uint8_t* in,
                size_t in_len, bool last, std::string* out);

// Showing names
//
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

// Appends bytes to *out, shown by the rule above.
void appendEscaped_pak(std::string* out, const std::string& bytes);

// Whether appendEscaped_pak would show bytes other than as they are.
bool needsEscape_pak(const std::string& bytes);

#endif  // PAK_FORMAT_FORMAT_H
