// SPDX-License-Identifier: MIT
#include "stream_cases.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "deflate_tables.h"
#include "format.h"
#include "pak_builder.h"

// Builds raw deflate streams, sound and damaged, and pairs them with declared sizes so that a
// reader's verdict can be held against one reference. streamCases fills the table from rawDeflate
// output, hand-assembled BitWriter streams and seeded junk, while wholeItem gives the verdict from
// one inflate_pak call on a zero-padded copy. Each random generator is local and seeded by a
// constant or an argument, so a failing case comes back the same on the next run. BitWriter calls
// must follow stream order and end with align, because up to seven bits wait in acc and are not
// yet in out.
std::string sampleData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "\x00\x01\x02", "zzzzzzzz"};
  while (s.size() < n) {
    if (rng() % 4 == 0)
      s += char(rng());
    else
      s += words[rng() % 6];
  }
  s.resize(n);
  return s;
}

// An item with compressed_size 0 never reaches inflate_pak: it is accepted as extracted_size
// zeros. On refusal *bytes keeps its old value.
bool wholeItem(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size,
               std::string* bytes) {
  std::string in(compressed_size, '\0');
  // The smaller size bounds the copy: a short archive leaves zeros behind its bytes, and bytes
  // past the declared size are ignored.
  memcpy(&in[0], stored.data(), std::min<size_t>(stored.size(), compressed_size));
  std::string room(size_t(extracted_size) + 1, '\0');  // a real buffer even for size 0
  if (compressed_size != 0 &&
      inflate_pak(reinterpret_cast<const uint8_t*>(in.data()), compressed_size,
                  reinterpret_cast<uint8_t*>(&room[0]), extracted_size) != 0)
    return false;
  room.resize(extracted_size);
  *bytes = room;
  return true;
}

static std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string zerosWithoutEnd() {
  return fromHex(
      "75d3dd4dc4301045e177aa48091e8fe7af1d102b10122bd022289f06ee799dc8fe9ce4f8f1f6"
      "7a7dfdbcbf7c5ccfdff7dfcfeb76ffbbd6d3434cf796e313729c2dc763726c76f4dcf53696fa"
      "30d6a9cf6ef04eaedd1ddaddad5d5fda75d7ae8776bdb47b167cfcaddd13da3da5dd33da0df8"
      "e971b41ba5dd18eda669378f7633b59ba3dd82ae0aba2ae8aaa0ab86ae1aba6ae8aaa1ab81ae"
      "06ba1ae86aa02b5b1096ad5df0206845c10a23c3c830328c8c4dc6266393b1c970329c0c27c3"
      "c9a08b6e878c43c62123c80832828c2023c94832928c24a3c828328a8c22a3c968329a8c2663"
      "c81832868c2ca97f0300");
}

// Fewer than 8 bits stay in acc between calls, so a 32-bit value always fits above them. value is
// not masked: a set bit at or above position bits would corrupt whatever is put next.
void BitWriter::put(uint32_t value, unsigned bits) {
  acc |= uint64_t(value) << n;
  n += bits;
  while (n >= 8) {
    out += char(acc & 0xff);
    acc >>= 8;
    n -= 8;
  }
}

// put sends the lowest bit first, so the code is mirrored within its len bits beforehand. Literal
// 0 has the 8-bit code 0x30 (00110000), which goes to put as 0x0c (00001100).
void BitWriter::code(uint32_t c, unsigned len) {
  uint32_t r = 0;
  for (unsigned i = 0; i < len; i++) r |= ((c >> i) & 1) << (len - 1 - i);
  put(r, len);
}

void BitWriter::align() {
  if (n > 0) put(0, 8 - n);
}

void BitWriter::fixed(unsigned sym) {
  if (sym < 144)
    code(0x30 + sym, 8);
  else if (sym < 256)
    code(0x190 + sym - 144, 9);
  else if (sym < 280)
    code(sym - 256, 7);
  else
    code(0xc0 + sym - 280, 8);
}

// Both searches start at the top and stop at the largest base not above the value, so length 258
// takes symbol 285 without extra bits, not 284 with 31. Distance 6 takes code 4, whose base is 5,
// and sends 1 in its single extra bit. Values below the smallest base would run the index past 0.
void BitWriter::fixedMatch(unsigned len, unsigned dist) {
  unsigned l = 28, d = 29;
  while (len < kPakLenBase[l]) l--;
  while (dist < kPakDistBase[d]) d--;
  fixed(257 + l);
  put(len - kPakLenBase[l], kPakLenExtra[l]);
  code(d, 5);
  put(dist - kPakDistBase[d], kPakDistExtra[d]);
}

void BitWriter::stored(bool last, const std::string& bytes) {
  put(last, 1);
  put(0, 2);
  // The length fields start on a byte boundary. As they fill exactly 32 bits, acc is empty again
  // afterwards and the bytes can go straight to out.
  align();
  // The length field has 16 bits, so one block takes at most 65,535 bytes. For 300 bytes the two
  // fields are 0x012C and its complement 0xFED3.
  put(uint32_t(bytes.size()), 16);
  put(uint32_t(~bytes.size() & 0xffff), 16);
  out += bytes;
}

std::string everyMatchStream(unsigned seed, size_t* inflated) {
  std::mt19937 rng(seed);
  BitWriter b;
  size_t made = 0;
  // Counts what it emits. Matches and stored blocks add to made separately, and the total must
  // equal the inflated size exactly because the exact-fit cases rely on it.
  auto literals = [&](size_t n) {
    for (size_t i = 0; i < n; i++) b.fixed(rng() % 256);
    made += n;
  };
  b.put(0, 1), b.put(1, 2);
  literals(33000);
  b.fixed(256);
  unsigned k = 0;
  for (unsigned ls = 0; ls < 29; ls++) {
    b.put(0, 1), b.put(1, 2);
    // A symbol without extra bits yields 0 for both ends of the range, so its match is simply sent
    // twice.
    for (unsigned lx : {0u, (1u << kPakLenExtra[ls]) - 1})
      for (unsigned ds = 0; ds < 30; ds++)
        for (unsigned dx : {0u, (1u << kPakDistExtra[ds]) - 1}) {
          // Cycling through 0 to 3 literals varies both the spacing of the matches and the bit
          // position at which they start.
          literals(k++ % 4);
          // The symbols themselves: length 258 is also sent as 284 with 31.
          b.fixed(257 + ls);
          b.put(lx, kPakLenExtra[ls]);
          b.code(ds, 5);
          b.put(dx, kPakDistExtra[ds]);
          made += kPakLenBase[ls] + lx;
        }
    b.fixed(256);
    // Stored blocks between the fixed ones, of every size class.
    const size_t sizes[] = {0, 1, 7, 300, 4099, 65535};
    b.stored(false, randomBytes(sizes[ls % 6], seed + ls));
    made += sizes[ls % 6];
  }
  b.put(1, 1), b.put(1, 2);
  literals(5);
  b.fixed(256);
  // Flushes the last partial byte; without it the tail of the end-of-block code could be missing
  // from out.
  b.align();
  if (inflated != nullptr) *inflated = made;
  return b.out;
}

std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases;
  for (int level : {0, 1, 6, 9}) {
    std::string data = sampleData(70000, unsigned(level));
    std::string stream = rawDeflate(data, level);
    uint32_t n = uint32_t(data.size()), c = uint32_t(stream.size());
    std::string at = " level " + std::to_string(level);
    // c and n are the true sizes, and each row departs from them in one respect. Where stored is
    // shorter than compressed_size, the reader has to supply zeros for the rest.
    std::vector<StreamCase> sizes = {
        {"exact fit", stream, c, n},
        {"one byte short of room", stream, c, n - 1},
        {"room to spare: zero tail", stream, c, n + 1000},
        {"junk after the stream", stream + "junkjunk", c + 8, n},
        {"stored bytes cut: the archive ends early", stream.substr(0, c / 2), c, n},
        {"declared input cut short", stream, c - 1, n},
        {"declared input longer than the archive holds", stream, c + 5000, n},
        {"no room at all", stream, c, 0},
        {"nothing stored", std::string(), 0, n},
    };
    for (StreamCase& s : sizes) {
      s.what += at;
      cases.push_back(std::move(s));
    }
  }
  {
    size_t made = 0;
    const std::string every = everyMatchStream(1, &made);
    const uint32_t c = uint32_t(every.size()), n = uint32_t(made);
    cases.push_back({"every match class, exact fit", every, c, n});
    cases.push_back({"every match class, one byte short of room", every, c, n - 1});
    for (size_t k = 1; k < 8; k++)
      cases.push_back({"every match class, the archive ends at " + std::to_string(k) + "/8",
                       every.substr(0, every.size() * k / 8), c, n});
  }
  std::string empty = emptyDeflateStream();
  for (uint32_t esize : {0u, 1u, 100u}) {
    cases.push_back({"an empty stream", empty, uint32_t(empty.size()), esize});
    // Five zero bytes read as a stored block of length 0 whose complement is also 0 instead of
    // 0xFFFF, so the header contradicts itself.
    cases.push_back({"zeros: a bad stored block", std::string(), 5, esize});
  }
  for (int level : {0, 1, 9}) {
    std::string data = sampleData(3000, unsigned(20 + level));
    std::string stream = rawDeflate(data, level);
    // The bound is inclusive, so the uncut stream is covered too. Each cut comes twice: once with
    // a matching declared size, once with the full size declared, where zeros follow the cut. At
    // cut 0 the first form is an item with nothing stored.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
      std::string what = "level " + std::to_string(level) + " cut at " + std::to_string(cut);
      cases.push_back(
          {what + ", declared so", stream.substr(0, cut), uint32_t(cut), uint32_t(data.size())});
      cases.push_back({what + ", the archive ends there", stream.substr(0, cut),
                       uint32_t(stream.size()), uint32_t(data.size())});
    }
  }
  // Values that turn block types, lengths and codes into others.
  for (int level : {0, 1, 9}) {
    std::string data = sampleData(700, unsigned(10 + level));
    std::string stream = rawDeflate(data, level);
    for (size_t i = 0; i < stream.size(); i++) {
      // In the first byte, flipping 0x01 toggles the last-block flag, and 0x03 announces a last
      // block in the fixed code. A value may equal the byte already there, which leaves that
      // stream sound.
      for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(stream[i] ^ 0x01),
                        uint8_t(stream[i] ^ 0x80), uint8_t(0x03)}) {
        std::string changed = stream;
        changed[i] = char(v);
        std::string what = "level " + std::to_string(level) + " byte " + std::to_string(i) +
                           " set to " + std::to_string(v);
        for (uint32_t esize : {uint32_t(data.size()), uint32_t(data.size() + 64)})
          cases.push_back({what, changed, uint32_t(changed.size()), esize});
      }
    }
  }
  // One call fails it once its 8 MiB of room are full; in pieces it is known
  // failed after a stored block's worth of output from the zeros.
  cases.push_back(
      {"zeros past the archive's end decoded without end", zerosWithoutEnd(), 16u << 20, 8u << 20});
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; round++) {
    std::string junk(rng() % 64, '\0');
    for (char& ch : junk) ch = char(rng());
    // Up to 3 bytes more than the junk holds are declared, so some rounds also run into the zeros
    // past the archive's end.
    uint32_t csize = uint32_t(junk.size() + rng() % 4);
    cases.push_back({"random junk " + std::to_string(round), junk, csize, uint32_t(rng() % 600)});
  }
  return cases;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

std::string zlibStream(const std::string& data, int level, int strategy, int mem_level) {
  // Window bits of -15 select raw deflate, without zlib header or checksum, over a 32 KiB window.
  // deflateBound sizes the output so that a single Z_FINISH call can complete the stream.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  std::string out(deflateBound(&zs, uLong(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Every piece gets a fresh z_stream, so matches can reach earlier data only through the dictionary
// passed in. With 50,000 bytes and pieces of 20,000, the offsets are 0, 20,000 and 40,000, the
// dictionaries 0, 20,000 and 32,768 bytes, and only the third call is flagged as last. piece must
// be above 0, or offset would never advance.
std::string deflateInPieces(const std::string& data, size_t piece, int level) {
  std::string out;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t offset = 0;
  // The body runs once even for empty data, so that a final piece is still written.
  do {
    size_t len = std::min(piece, data.size() - offset);
    size_t dict = std::min<size_t>(offset, 32768);
    z_stream zs;
    EXPECT_EQ(deflateInit_pak(&zs, level), 0);
    EXPECT_EQ(deflate_pak(&zs, bytes + offset - dict, dict, bytes + offset, len,
                          offset + len == data.size(), &out),
              0);
    deflateEnd(&zs);
    offset += len;
  } while (offset < data.size());
  return out;
}
