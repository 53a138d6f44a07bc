// SPDX-License-Identifier: MIT
// Raw deflate streams with an item's declared sizes, for every reader that
// must judge an item exactly as one inflate call over all of it does: the
// extractor's item reader and the mount's check both run this one table.
#ifndef TESTS_STREAM_CASES_H
#define TESTS_STREAM_CASES_H

#include <cstdint>
#include <string>
#include <vector>

struct StreamCase {
  std::string what;
  std::string stored;  // what the archive holds of the item; past it, it has ended
  uint32_t compressed_size;
  uint32_t extracted_size;
};

// A raw deflate stream written bit by bit, least significant first, as
// deflate packs them; the symbols of the fixed code (RFC 1951, 3.2.6).
struct BitWriter {
  std::string out;
  uint64_t acc = 0;
  unsigned n = 0;
  void put(uint32_t value, unsigned bits);
  // A Huffman code, sent most significant bit first.
  void code(uint32_t c, unsigned len);
  void align();
  // A literal/length symbol of the fixed code.
  void fixed(unsigned sym);
  // A match of len (3 to 258) from dist (1 to 32768) back, in the fixed code.
  void fixedMatch(unsigned len, unsigned dist);
  void stored(bool last, const std::string& bytes);
};

// A stream, found by fuzzing, whose codes turn the zeros read past the
// archive's end into output without end (451 bytes).
std::string zerosWithoutEnd();

// A raw deflate stream that holds a match of every length symbol and every
// distance symbol, each with its extra bits least and most, among runs of 0
// to 3 literals, after 33,000 literals (so that every distance reaches back
// within the stream), in fixed blocks between stored blocks of 0 to 65,535
// bytes; the same seed gives the same stream. *inflated, where given, is set
// to the count of bytes it inflates to.
std::string everyMatchStream(unsigned seed, size_t* inflated = nullptr);

// Declared sizes around sound streams, every cut of a stream, every byte of
// small streams changed to telling values, random junk, and zerosWithoutEnd.
std::vector<StreamCase> streamCases();

// The decision of a single inflate call over the whole item, with zeros for
// what the archive lacks: false when the item is refused, else true with its
// extracted_size bytes (the zero tail included) in *bytes.
bool wholeItem(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size,
               std::string* bytes);

// Text-like bytes with some binary among them, the same for the same seed.
std::string sampleData(size_t n, unsigned seed);

// Bytes of a seeded generator, the same for the same seed: data that no
// compressor shrinks.
std::string randomBytes(size_t n, unsigned seed);

// data as one raw deflate stream made by zlib at level, with strategy and
// memory level.
std::string zlibStream(const std::string& data, int level, int strategy, int mem_level = 8);

// The stream pakcreate writes for a file in pieces: each piece of data
// deflated at level with the 32 KiB before it as its dictionary, joined by the
// empty stored block each one ends in.
std::string deflateInPieces(const std::string& data, size_t piece, int level);

#endif  // TESTS_STREAM_CASES_H
