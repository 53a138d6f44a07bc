// The PAK archive format and the routines that read it.
//
// An archive is one file holding a directory tree. All integers are unsigned
// 32-bit little-endian values; nothing is aligned.
//
//   offset 0                          PakHeader (40 bytes)
//   offset 40                         the index, raw deflate (no zlib or gzip
//                                     wrapper, no checksum), header
//                                     compressed_size bytes that inflate to
//                                     header extracted_size bytes
//   offset 40 + compressed_size       the data area: each file item's raw
//                                     deflate stream, at item position bytes
//                                     into the data area
//
// PakHeader:
//   0   4 bytes  magic "PAK\0"
//   4  24 bytes  not interpreted
//   28  u32      extracted_size   size of the index after inflation
//   32  u32      compressed_size  size of the index as stored
//   36  4 bytes  not interpreted
//
// The inflated index is a plain run of entries with no count and no
// terminator: a 52-byte PakItem record, then the item's name as a
// NUL-terminated byte string, then the next entry. An entry therefore takes at
// least 53 bytes. Names are bytes used exactly as stored; no character set is
// assumed.
//
// PakItem, thirteen u32 values:
//   0 position         offset of the item's data within the data area
//   4 V0               not interpreted
//   8 extracted_size   size of the item's data after inflation
//  12 V1               not interpreted
//  16 compressed_size  size of the item's data as stored
//  20 V2               not interpreted
//  24 type             16 marks a directory, any other value a file
//  28..48 V3..V8       not interpreted
//
// Format notes:
// - The type test is an equality: 17 and 48 are files.
// - The index carries no parent links. Where an item lands follows from the
//   order of the entries alone (see the extractor's walk).
// - A directory item's position and sizes mean nothing.
#ifndef PAK_PAK_H
#define PAK_PAK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t PAK_HEADER_SIZE = 40;
constexpr size_t PAK_ITEM_SIZE = 52;
constexpr uint32_t ITEM_TYPE_DIRECTORY = 16;

struct PakHeader {
  uint8_t magic[4];
  uint32_t extracted_size;
  uint32_t compressed_size;
};

struct PakItem {
  uint32_t position;
  uint32_t V0;
  uint32_t extracted_size;
  uint32_t V1;
  uint32_t compressed_size;
  uint32_t V2;
  uint32_t type;
  uint32_t V3;
  uint32_t V4;
  uint32_t V5;
  uint32_t V6;
  uint32_t V7;
  uint32_t V8;
};

// Little-endian access to the archive's integers.
uint32_t getU32_pak(const uint8_t* p);
void putU32_pak(uint8_t* p, uint32_t v);

// Reads the 40-byte header from the start of archive and checks its magic.
// Returns 0 on success, -1 when fewer than 40 bytes could be read or the
// magic is not "PAK\0". Nothing else in the header is checked.
int readHeader_pak(FILE* archive, PakHeader* header);

// The same check on the first len bytes of an archive held in memory:
// returns -1 when len is under 40 or the magic is not "PAK\0", else 0.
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

#endif  // PAK_PAK_H
