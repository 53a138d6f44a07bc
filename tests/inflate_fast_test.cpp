// SPDX-License-Identifier: MIT
// inflate_fast_test: the item reader's fast decoder gives every stream the
// decision of one zlib inflate call over the whole item, and hands out only
// bytes that call makes: streams of every block kind, from zlib at every
// level and strategy, from libdeflate, joined pieces as pakcreate writes
// them, damaged and cut streams, trailing junk, and streams written bit by
// bit where the decoders' rules differ.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "item_reader.h"
#include "libdeflate_stream.h"
#include "stream_cases.h"

namespace {

struct Result {
  bool sound = false;
  std::string bytes;  // what was made (sound or not)
  PakDecoder decoder = PakDecoder::kUndecided;
};

// One zlib inflate call over compressed_size bytes (zeros past stored) into
// extracted_size bytes of room: the decision and every byte it made.
Result oneCall(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size) {
  std::string in = stored.substr(0, compressed_size);
  in.resize(compressed_size, '\0');
  std::vector<uint8_t> out(size_t(extracted_size) + 1);
  Result r;
  if (compressed_size == 0) {
    r.sound = true;
    return r;
  }
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(&in[0]);
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = extracted_size;
  r.sound = inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END;
  r.bytes.assign(reinterpret_cast<char*>(out.data()), zs.total_out);
  inflateEnd(&zs);
  return r;
}

// The item reader's inflater fed in_piece bytes at a time into out_piece
// bytes of room; past stored the archive has ended.
Result reader(PakItemInflater* inf, const std::string& stored, uint32_t compressed_size,
              uint32_t extracted_size, size_t in_piece, size_t out_piece) {
  PakItem item{};
  item.compressed_size = compressed_size;
  item.extracted_size = extracted_size;
  EXPECT_EQ(startInflater_pak(inf, item), 0);
  std::vector<uint8_t> room(out_piece);
  Result r;
  size_t fed = 0;
  const uint8_t* next = nullptr;
  size_t left = 0;
  int state = PAK_ITEM_MORE;
  while (state == PAK_ITEM_MORE) {
    if (left == 0 && fed < stored.size()) {
      left = std::min(in_piece, stored.size() - fed);
      next = reinterpret_cast<const uint8_t*>(stored.data()) + fed;
      fed += left;
    }
    size_t made = 0;
    state = inflateItem_pak(inf, &next, &left, left == 0 && fed == stored.size(), room.data(),
                            room.size(), &made);
    r.bytes.append(reinterpret_cast<char*>(room.data()), made);
  }
  endInflater_pak(inf);
  r.sound = state == PAK_ITEM_DONE;
  r.decoder = inf->decoder;
  return r;
}

// The reader agrees with one call at several cuts of input and room: the
// same decision, the same bytes when sound, a prefix of the call's bytes
// when not. Returns the decoder that finished the item at the largest cut.
PakDecoder expectAsOneCall(const std::string& stored, uint32_t compressed_size,
                           uint32_t extracted_size) {
  static PakItemInflater inf;  // kept, as a worker keeps its reader
  Result whole = oneCall(stored, compressed_size, extracted_size);
  const size_t cuts[][2] = {{PAK_PIECE_SIZE, PAK_PIECE_SIZE},
                            {4096, 100000},
                            {7, 1 << 20},
                            {1 << 20, 3},
                            {1, 1 << 20},
                            {2, 5}};
  PakDecoder decoder = PakDecoder::kUndecided;
  for (const auto& cut : cuts) {
    if (stored.size() > (cut[0] < 4 ? 20000 : 200000) && (cut[0] < 100 || cut[1] < 100)) continue;
    SCOPED_TRACE("input in " + std::to_string(cut[0]) + ", room " + std::to_string(cut[1]));
    Result r = reader(&inf, stored, compressed_size, extracted_size, cut[0], cut[1]);
    EXPECT_EQ(whole.sound, r.sound);
    if (whole.sound && r.sound) {
      EXPECT_TRUE(r.bytes == whole.bytes)
          << "made " << r.bytes.size() << " of " << whole.bytes.size();
    } else {
      EXPECT_LE(r.bytes.size(), whole.bytes.size());
      EXPECT_TRUE(whole.bytes.compare(0, r.bytes.size(), r.bytes) == 0)
          << "handed out bytes one call does not make";
    }
    decoder = r.decoder;
  }
  return decoder;
}

// --- Streams made by the compressors -----------------------------------

// A stream whose level changes every chunk bytes: stored, fixed and dynamic
// blocks follow each other.
std::string mixedStream(const std::string& data, size_t chunk) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(data.size() * 2 + 4096, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  const int kinds[][2] = {{0, Z_DEFAULT_STRATEGY},
                          {6, Z_FIXED},
                          {9, Z_DEFAULT_STRATEGY},
                          {1, Z_HUFFMAN_ONLY},
                          {6, Z_RLE}};
  size_t at = 0;
  for (int k = 0; k == 0 || at < data.size(); k++) {
    size_t len = std::min(chunk, data.size() - at);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + at);
    zs.avail_in = uInt(len);
    at += len;
    EXPECT_EQ(deflate(&zs, at == data.size() ? Z_FINISH : Z_BLOCK),
              at == data.size() ? Z_STREAM_END : Z_OK);
    if (at < data.size()) deflateParams(&zs, kinds[k % 5][0], kinds[k % 5][1]);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Runs of short patterns, so that matches at distances 1 to 7 abound.
std::string shortPatterns(size_t n) {
  std::string s;
  std::mt19937 rng(5);
  while (s.size() < n) {
    size_t period = 1 + rng() % 7;
    std::string p = randomBytes(period, unsigned(rng()));
    for (size_t i = 0, reps = 3 + rng() % 200; i < reps; i++) s += p;
    s += char(rng());
  }
  s.resize(n);
  return s;
}

struct Data {
  const char* what;
  std::string bytes;
};

std::vector<Data> sampleInputs() {
  return {{"empty", ""},
          {"one byte", "x"},
          {"text, 100 bytes", sampleData(100, 1)},
          {"text, 70 KiB", sampleData(70000, 2)},
          {"text, 600 KiB", sampleData(600000, 3)},
          {"random, 300 KiB", randomBytes(300000, 4)},
          {"zeros, 1 MiB", std::string(1 << 20, '\0')},
          {"short patterns, 600 KiB", shortPatterns(600000)}};
}

TEST(InflateFastTest, CompressorsStreamsAreInflatedAsOneCallAndFast) {
  struct Maker {
    std::string what;
    std::string (*make)(const std::string&, int);
    std::vector<int> levels;
  };
  const Maker makers[] = {
      {"zlib",
       [](const std::string& d, int l) { return zlibStream(d, l, Z_DEFAULT_STRATEGY); },
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"zlib fixed codes",
       [](const std::string& d, int l) { return zlibStream(d, l, Z_FIXED); },
       {1, 6, 9}},
      {"zlib Huffman only",
       [](const std::string& d, int l) { return zlibStream(d, l, Z_HUFFMAN_ONLY); },
       {6}},
      {"zlib runs", [](const std::string& d, int l) { return zlibStream(d, l, Z_RLE); }, {6}},
      {"zlib small blocks",
       [](const std::string& d, int l) { return zlibStream(d, l, Z_DEFAULT_STRATEGY, 1); },
       {1, 9}},
#ifndef PAK_TESTS_WITHOUT_LIBDEFLATE
      {"libdeflate", libdeflateStream, {0, 1, 3, 6, 9, 12}},
#endif
      {"joined pieces of 256 KiB",
       [](const std::string& d, int l) { return deflateInPieces(d, PAK_PIECE_SIZE, l); },
       {0, 1, 6, 9}},
      {"joined pieces of 1000 bytes",
       [](const std::string& d, int l) { return deflateInPieces(d, 1000, l); },
       {6}},
      {"mixed blocks", [](const std::string& d, int) { return mixedStream(d, 20000); }, {0}},
  };
  for (const Data& data : sampleInputs()) {
    for (const Maker& m : makers) {
      for (int level : m.levels) {
        SCOPED_TRACE(m.what + " level " + std::to_string(level) + ", " + data.what);
        std::string s = m.make(data.bytes, level);
        uint32_t size = uint32_t(data.bytes.size());
        // Sound streams are the fast decoder's own to the end.
        EXPECT_EQ(expectAsOneCall(s, uint32_t(s.size()), size), PakDecoder::kFast);
        // Trailing junk changes nothing.
        expectAsOneCall(s + randomBytes(5000, 9), uint32_t(s.size() + 5000), size);
        // Room for more is fine; one byte short is not.
        expectAsOneCall(s, uint32_t(s.size()), size + 1000);
        if (size > 0) expectAsOneCall(s, uint32_t(s.size()), size - 1);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Damage and cuts at k/n of a stream of many blocks, for every kind of
// block, and every cut of a small stream.
TEST(InflateFastTest, DamagedAndCutStreamsAreJudgedAsOneCall) {
  const std::string text = sampleData(400000, 7);
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"dynamic", zlibStream(text, 6, Z_DEFAULT_STRATEGY, 1)},
      {"fixed", zlibStream(text, 6, Z_FIXED, 1)},
      {"mixed", mixedStream(text, 9000)},
#ifndef PAK_TESTS_WITHOUT_LIBDEFLATE
      {"libdeflate", libdeflateStream(text, 6)},
#endif
      {"stored", zlibStream(randomBytes(200000, 3), 0, Z_DEFAULT_STRATEGY)},
  };
  const uint8_t flips[] = {0x01, 0x10, 0x80, 0xff};
  for (const auto& [what, s] : streams) {
    const size_t n = 17;
    for (size_t k = 0; k < n; k++) {
      size_t at = s.size() * k / n + k;
      if (at >= s.size()) continue;
      for (uint8_t flip : flips) {
        SCOPED_TRACE(what + ": byte " + std::to_string(at) + " ^ " + std::to_string(flip));
        std::string bad = s;
        bad[at] = char(bad[at] ^ flip);
        expectAsOneCall(bad, uint32_t(bad.size()), uint32_t(text.size() + 300000));
      }
      SCOPED_TRACE(what + ": cut at " + std::to_string(at));
      // Cut: the archive ends there (zeros follow), or the item does.
      expectAsOneCall(s.substr(0, at), uint32_t(s.size()), uint32_t(text.size() + 300000));
      expectAsOneCall(s.substr(0, at), uint32_t(at), uint32_t(text.size() + 300000));
      if (::testing::Test::HasFailure()) return;
    }
  }
  const std::string small = mixedStream(sampleData(3000, 8), 600);
  for (size_t at = 0; at < small.size(); at++) {
    SCOPED_TRACE("small stream cut at " + std::to_string(at));
    expectAsOneCall(small.substr(0, at), uint32_t(at), 10000);
    expectAsOneCall(small.substr(0, at), uint32_t(small.size()), 10000);
    if (::testing::Test::HasFailure()) return;
  }
}

// --- Streams written bit by bit --------------------------------------

class Bits {
 public:
  void put(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; i++) bit((value >> i) & 1);
  }
  // A Huffman code, most significant bit first.
  void code(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) bit((code >> i) & 1);
  }
  void align() {
    while (nbits_ % 8 != 0) bit(0);
  }
  void byte(uint8_t b) { put(b, 8); }
  std::string bytes() const { return out_; }

 private:
  void bit(unsigned b) {
    if (nbits_ % 8 == 0) out_ += '\0';
    if (b) out_.back() = char(out_.back() | (1 << (nbits_ % 8)));
    nbits_++;
  }
  std::string out_;
  size_t nbits_ = 0;
};

// Canonical codes for a set of lengths.
std::vector<uint32_t> canonical(const std::vector<uint8_t>& lens) {
  unsigned count[16] = {}, next[16] = {};
  for (uint8_t l : lens) count[l]++;
  count[0] = 0;
  for (unsigned len = 1, code = 0; len < 16; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); s++)
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  return codes;
}

const uint8_t kPreOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The codes of a block: fixed, or dynamic with the given lengths.
struct Codes {
  std::vector<uint8_t> lit, dist;
  std::vector<uint32_t> lit_code, dist_code;
  void ready() {
    lit_code = canonical(lit);
    dist_code = canonical(dist);
  }
};

Codes fixedCodes() {
  Codes c;
  c.lit.assign(288, 8);
  for (int s = 144; s < 256; s++) c.lit[s] = 9;
  for (int s = 256; s < 280; s++) c.lit[s] = 7;
  c.dist.assign(32, 5);
  c.ready();
  return c;
}

// A dynamic header. The code-length code: symbols 0-13 of 4 bits, 14-17 of
// 5, 18 none, unless pre says otherwise. seq lists the code-length symbols
// with their extra bits; empty means the lengths of c, one symbol each.
void dynamicHeader(Bits* b, bool last, const Codes& c,
                   std::vector<std::pair<unsigned, unsigned>> seq = {},
                   std::vector<uint8_t> pre = {}, unsigned hlit = 0, unsigned hdist = 0) {
  if (pre.empty()) {
    pre.assign(19, 4);
    for (int s = 14; s < 18; s++) pre[s] = 5;
    pre[18] = 0;
  }
  std::vector<uint32_t> pre_code = canonical(pre);
  if (hlit == 0) hlit = unsigned(c.lit.size());
  if (hdist == 0) hdist = unsigned(c.dist.size());
  b->put(last, 1);
  b->put(2, 2);
  b->put(hlit - 257, 5);
  b->put(hdist - 1, 5);
  b->put(19 - 4, 4);
  for (unsigned i = 0; i < 19; i++) b->put(pre[kPreOrder[i]], 3);
  if (seq.empty()) {
    for (uint8_t l : c.lit) seq.push_back({l, 0});
    for (uint8_t l : c.dist) seq.push_back({l, 0});
  }
  for (auto [sym, extra] : seq) {
    b->code(pre_code[sym], pre[sym]);
    if (sym == 16) b->put(extra, 2);
    if (sym == 17) b->put(extra, 3);
    if (sym == 18) b->put(extra, 7);
  }
}

void literal(Bits* b, const Codes& c, unsigned sym) { b->code(c.lit_code[sym], c.lit[sym]); }

// A match of length 3 to 10 (symbols 257-264, no extra bits) at distance
// symbol dsym with its extra bits.
void match(Bits* b, const Codes& c, unsigned len, unsigned dsym, unsigned dextra,
           unsigned dextra_bits) {
  literal(b, c, 254 + len);
  b->code(c.dist_code[dsym], c.dist[dsym]);
  b->put(dextra, dextra_bits);
}

// Codes with literals 'a' to 'h', end of block and lengths 3 to 10 all of
// 4 bits (17 codes: over-subscribed unless trimmed) - made complete here
// with 16 codes of 4 bits: 'a'-'g', 256, 257-264.
Codes smallCodes(std::vector<uint8_t> dist) {
  Codes c;
  c.lit.assign(265, 0);
  for (int s = 'a'; s < 'h'; s++) c.lit[s] = 4;
  c.lit[256] = 4;
  for (int s = 257; s <= 264; s++) c.lit[s] = 4;
  c.dist = std::move(dist);
  c.ready();
  return c;
}

struct Crafted {
  std::string what;
  std::string stream;
};

std::vector<Crafted> craftedStreams() {
  std::vector<Crafted> out;
  auto add = [&](const std::string& what, const Bits& b) { out.push_back({what, b.bytes()}); };
  const Codes fixed = fixedCodes();
  std::vector<uint8_t> dist_lens(30, 5);  // 2 codes of 4 bits, 28 of 5: complete
  dist_lens[0] = dist_lens[1] = 4;
  const Codes good = smallCodes(dist_lens);
  {
    Bits b;  // fixed: "ab", a match of 4 at distance 2
    b.put(1, 1), b.put(1, 2);
    literal(&b, fixed, 'a'), literal(&b, fixed, 'b'), match(&b, fixed, 4, 1, 0, 0);
    literal(&b, fixed, 256);
    add("fixed block with a match", b);
  }
  for (unsigned sym : {286u, 287u}) {
    Bits b;
    b.put(1, 1), b.put(1, 2);
    literal(&b, fixed, 'a'), literal(&b, fixed, sym), literal(&b, fixed, 256);
    add(sym == 286 ? "fixed length symbol 286" : "fixed length symbol 287", b);
  }
  for (unsigned dsym : {30u, 31u}) {
    Bits b;
    b.put(1, 1), b.put(1, 2);
    literal(&b, fixed, 'a'), literal(&b, fixed, 'a'), literal(&b, fixed, 'a');
    match(&b, fixed, 3, dsym, 0, 0);
    literal(&b, fixed, 256);
    add(dsym == 30 ? "fixed distance symbol 30" : "fixed distance symbol 31", b);
  }
  for (unsigned back : {2u, 3u}) {
    Bits b;  // two bytes made, a match reaching back 2 (sound) or 3 (before the start)
    b.put(1, 1), b.put(1, 2);
    literal(&b, fixed, 'a'), literal(&b, fixed, 'b');
    match(&b, fixed, 3, back - 1, 0, 0);
    literal(&b, fixed, 256);
    add(back == 2 ? "distance to the first byte" : "distance before the stream's start", b);
  }
  {
    Bits b;  // a first block, then a second whose match reaches across into the first
    b.put(0, 1), b.put(1, 2);
    for (char ch : std::string("abcdefgh")) literal(&b, fixed, uint8_t(ch));
    literal(&b, fixed, 256);
    b.put(1, 1), b.put(1, 2);
    match(&b, fixed, 8, 5, 1, 1);  // distance 8
    literal(&b, fixed, 256);
    add("match into the block before", b);
  }
  {
    Bits b;
    dynamicHeader(&b, true, good);
    for (int s = 'a'; s < 'h'; s++) literal(&b, good, s);
    match(&b, good, 10, 4, 1, 1);  // distance 6
    literal(&b, good, 256);
    add("dynamic block", b);
  }
  {
    Bits b;  // one distance code of length 1: incomplete, taken
    Codes c = smallCodes({1});
    dynamicHeader(&b, true, c);
    literal(&b, c, 'a'), literal(&b, c, 'b'), match(&b, c, 3, 0, 0, 0), literal(&b, c, 256);
    add("one distance code, used", b);
  }
  {
    Bits b;  // its unused half is an invalid distance code
    Codes c = smallCodes({1});
    dynamicHeader(&b, true, c);
    literal(&b, c, 'a'), literal(&b, c, 'b'), literal(&b, c, 'c');
    literal(&b, c, 257);  // length 3
    b.put(1, 1);
    literal(&b, c, 256);
    add("one distance code, its unused half", b);
  }
  {
    Bits b;  // no distance codes: literals only are sound
    Codes c = smallCodes({0});
    dynamicHeader(&b, true, c);
    literal(&b, c, 'a'), literal(&b, c, 256);
    add("no distance codes, no match", b);
  }
  {
    Bits b;  // and a match is an invalid distance code
    Codes c = smallCodes({0});
    dynamicHeader(&b, true, c);
    literal(&b, c, 'a'), literal(&b, c, 'a'), literal(&b, c, 257), b.put(0, 1);
    literal(&b, c, 256);
    add("no distance codes, a match", b);
  }
  {
    Bits b;  // a literal/length code of end-of-block alone, 1 bit: incomplete, taken
    Codes c;
    c.lit.assign(257, 0);
    c.lit[256] = 1;
    c.dist = {1};
    c.ready();
    dynamicHeader(&b, false, c);
    b.put(0, 1);
    b.put(1, 1), b.put(1, 2);
    literal(&b, fixed, 'z'), literal(&b, fixed, 256);
    add("end-of-block alone", b);
    Bits bad;
    dynamicHeader(&bad, true, c);
    bad.put(1, 1);  // its unused half
    add("end-of-block alone, its unused half", bad);
  }
  {
    Codes c = good;
    c.lit['h'] = 4;  // 17 codes of 4 bits
    Bits b;
    dynamicHeader(&b, true, c);
    add("over-subscribed literal/length code", b);
  }
  {
    Codes c = good;
    c.lit['a'] = 0;  // 15 codes of 4 bits
    Bits b;
    dynamicHeader(&b, true, c);
    add("incomplete literal/length code", b);
  }
  {
    Codes c = smallCodes({2, 2, 2});  // three of four codes of 2 bits
    Bits b;
    dynamicHeader(&b, true, c);
    literal(&b, c, 256);
    add("incomplete distance code", b);
  }
  {
    Codes c = smallCodes({1, 1, 1});
    Bits b;
    dynamicHeader(&b, true, c);
    add("over-subscribed distance code", b);
  }
  {
    Codes c = good;
    c.lit[256] = 0, c.lit['h'] = 4;
    Bits b;
    dynamicHeader(&b, true, c);
    add("no end-of-block code", b);
  }
  {
    Bits b;
    dynamicHeader(&b, true, good, {{16, 0}});
    add("repeat with no length before it", b);
  }
  {
    Bits b;  // zeros to the end and one run past it
    std::vector<std::pair<unsigned, unsigned>> seq;
    for (unsigned i = 0; i < 265 + 30; i += 11) seq.push_back({18, 0});
    dynamicHeader(&b, true, good, seq);
    add("repeat past the last length", b);
  }
  {
    Bits b;  // a repeat of the last literal/length into the distance lengths
    std::vector<std::pair<unsigned, unsigned>> seq;
    for (unsigned s = 0; s < 262; s++) seq.push_back({good.lit[s], 0});
    seq.push_back({16, 3});  // lengths 262-264 and the first 3 distances: 4, not 5
    for (unsigned s = 3; s < 29; s++) seq.push_back({5, 0});  // 3 of 4 bits, 26 of 5
    dynamicHeader(&b, true, good, seq, {}, 265, 29);
    literal(&b, good, 'c'), literal(&b, good, 256);
    add("repeat across into the distance lengths", b);
  }
  {
    std::vector<uint8_t> pre(19, 4);  // 19 codes of 4 bits
    Bits b;
    dynamicHeader(&b, true, good, {}, pre);
    add("over-subscribed code-length code", b);
    std::vector<uint8_t> sparse(19, 0);
    for (int s = 0; s < 6; s++) sparse[s] = 3;  // 6 of 8
    Bits c;
    dynamicHeader(&c, true, good, {{0, 0}}, sparse);
    add("incomplete code-length code", c);
    Bits e;
    dynamicHeader(&e, true, good, {{0, 0}}, std::vector<uint8_t>(19, 0));
    add("empty code-length code", e);
  }
  {
    Bits b;
    dynamicHeader(&b, true, good, {}, {}, 287, 30);
    add("287 literal/length codes", b);
    Bits c;
    dynamicHeader(&c, true, good, {}, {}, 265, 31);
    add("31 distance codes", c);
  }
  for (int good_len : {1, 0}) {
    Bits b;  // stored "hi", then a final fixed block
    b.put(0, 1), b.put(0, 2), b.align();
    b.put(2, 16), b.put(good_len ? 0xfffd : 0xfffc, 16);
    b.byte('h'), b.byte('i');
    b.put(1, 1), b.put(1, 2), literal(&b, fixed, '!'), literal(&b, fixed, 256);
    add(good_len ? "stored block" : "stored block whose length check fails", b);
  }
  {
    Bits b;
    b.put(1, 1), b.put(3, 2);
    add("block type 3", b);
  }
  for (unsigned n = 1; n <= 8; n++) {
    Bits b;  // its header at every bit of a byte, so that input cut in bytes splits it
    b.put(0, 1), b.put(1, 2);
    for (unsigned i = 0; i < n; i++) literal(&b, fixed, 0xff);  // 9 bits each
    literal(&b, fixed, 256);
    b.put(1, 1), b.put(3, 2);
    add("block type 3 after " + std::to_string(n) + " literals", b);
  }
  {
    Bits b;  // one fixed block longer than the decoder's input buffer as first made
    b.put(1, 1), b.put(1, 2);
    std::mt19937 rng(2);
    for (size_t i = 0; i < (PAK_FAST_IN_SIZE * 5) / 2; i++) literal(&b, fixed, 'a' + rng() % 26);
    literal(&b, fixed, 256);
    add("a block that grows the input buffer", b);
  }
  {
    Bits b;  // one fixed block longer than the decoder's input buffer can grow to
    b.put(1, 1), b.put(1, 2);
    std::mt19937 rng(1);
    for (size_t i = 0; i < (PAK_FAST_IN_MAX * 3) / 2; i++) literal(&b, fixed, 'a' + rng() % 26);
    literal(&b, fixed, 256);
    add("a block larger than the input buffer", b);
    Bits bad = b;
    bad.put(0, 7);  // an empty block after the final one is junk
    add("a block larger than the input buffer, then junk", bad);
  }
  {
    Bits b;  // the same, damaged near its end after much was handed out
    b.put(1, 1), b.put(1, 2);
    for (size_t i = 0; i < PAK_FAST_IN_MAX + 5000; i++) literal(&b, fixed, 'q');
    literal(&b, fixed, 286);
    add("a long block with an invalid code at its end", b);
  }
  return out;
}

TEST(InflateFastTest, WhereTheDecodersRulesDifferZlibDecides) {
  for (const Crafted& c : craftedStreams()) {
    SCOPED_TRACE(c.what);
    for (uint32_t room : {0u, 1u, 3u, 10u, 100u, 1u << 22}) {
      SCOPED_TRACE("room " + std::to_string(room));
      expectAsOneCall(c.stream, uint32_t(c.stream.size()), room);
      for (size_t cut : {size_t(1), size_t(2), c.stream.size() / 2, c.stream.size() - 1})
        if (cut < c.stream.size()) expectAsOneCall(c.stream.substr(0, cut), uint32_t(cut), room);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// The crafted streams say what they claim to: each is judged by one zlib
// call as its name has it, so that the table above covers those rules.
TEST(InflateFastTest, CraftedStreamsAreWhatTheySay) {
  const char* sound[] = {"fixed block with a match",
                         "distance to the first byte",
                         "match into the block before",
                         "dynamic block",
                         "one distance code, used",
                         "no distance codes, no match",
                         "end-of-block alone",
                         "repeat across into the distance lengths",
                         "stored block",
                         "a block that grows the input buffer",
                         "a block larger than the input buffer",
                         "a block larger than the input buffer, then junk"};
  for (const Crafted& c : craftedStreams()) {
    bool want = false;
    for (const char* s : sound) want = want || c.what == s;
    EXPECT_EQ(oneCall(c.stream, uint32_t(c.stream.size()), 1u << 22).sound, want) << c.what;
  }
}

// The fast loop's margins at both ends of the decoder's buffers: every
// length and distance class, stored blocks, runs of literals and long codes
// (sub-tables) meet the ends of input buffers of 16 bytes up and output
// buffers of a window and 264 bytes up, growing or not, fed in large and
// small pieces; each run against one call.
TEST(InflateFastTest, EveryMatchClassAcrossTheBuffersEdges) {
  struct Stream {
    std::string what;
    std::string stored;
    size_t size;
  };
  std::vector<Stream> streams;
  size_t n = 0;
  std::string every = everyMatchStream(2, &n);
  streams.push_back({"every match class", every, n});
  const std::string text = sampleData(150000, 4);
  streams.push_back({"dynamic, level 9", zlibStream(text, 9, Z_DEFAULT_STRATEGY), text.size()});
  const std::string noise = randomBytes(150000, 6);
  streams.push_back({"stored blocks", zlibStream(noise, 0, Z_DEFAULT_STRATEGY), noise.size()});
  const std::string patterns = shortPatterns(150000);
  streams.push_back({"short distances", zlibStream(patterns, 6, Z_RLE), patterns.size()});
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.what);
    const uint32_t c = uint32_t(st.stored.size()), size = uint32_t(st.size);
    const Result whole = oneCall(st.stored, c, size);
    ASSERT_TRUE(whole.sound);
    ASSERT_EQ(whole.bytes.size(), st.size);
    // With the programs' sizes a sound stream is the fast decoder's alone.
    EXPECT_EQ(expectAsOneCall(st.stored, c, size), PakDecoder::kFast);
    for (size_t in_size : {16, 33, 100, 1000, 4099}) {
      for (size_t out_extra : {264, 301, 1000, 5003}) {
        for (bool grow : {false, true}) {
          for (const auto& cut : {std::pair<size_t, size_t>{1 << 20, 1 << 18}, {97, 1000}}) {
            SCOPED_TRACE("input buffer " + std::to_string(in_size) + (grow ? " growing" : "") +
                         ", output buffer a window and " + std::to_string(out_extra) +
                         ", pieces of " + std::to_string(cut.first) + " and " +
                         std::to_string(cut.second));
            PakItemInflater inf;
            inf.fast.reset(new PakFastInflate);
            inf.fast->in_size = in_size;
            inf.fast->in_max = grow ? PAK_FAST_IN_MAX : in_size;
            inf.fast->out_size = PAK_FAST_WINDOW + out_extra;
            Result r = reader(&inf, st.stored, c, size, cut.first, cut.second);
            EXPECT_TRUE(r.sound);
            EXPECT_TRUE(r.bytes == whole.bytes) << "made " << r.bytes.size();
            if (grow) {
              EXPECT_EQ(r.decoder, PakDecoder::kFast);
            }
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

// The stream table every reader of items runs, through the fast decoder.
TEST(InflateFastTest, TheStreamTableIsJudgedAsOneCall) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.what);
    expectAsOneCall(c.stored, c.compressed_size, c.extracted_size);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace

// An item held whole whose declared size fits the caller's room is decoded
// straight into that room: at every declared size near the stream's end
// (matches of every class and distances under 8 cut by it, or stopping just
// short of it) the reader judges as one call, hands out only that call's
// bytes, and writes nothing past the declared size, in a room exactly that
// large or larger.
// The input buffer grows for a block that fills it from its first byte, and
// only once the decoder has used what it holds: a buffer full of bytes still
// to decode is no reason to grow, however often room is asked for.
TEST(InflateFastTest, TheInputBufferGrowsOnlyForABlockThatFillsIt) {
  const std::string data = randomBytes(12000, 5);
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);  // one final block of fixed codes, about 12.8 KB
  for (char c : data) w.fixed(uint8_t(c));
  w.fixed(256);
  w.align();
  const std::string& stored = w.out;
  PakFastInflate f;
  f.in_size = 4096;
  f.in_max = 16384;
  ASSERT_EQ(startFast_pak(&f), 0);
  size_t fed = fastSpace_pak(&f);
  ASSERT_EQ(fed, 4096u);
  feedFast_pak(&f, reinterpret_cast<const uint8_t*>(stored.data()), fed);
  EXPECT_EQ(fastSpace_pak(&f), 0u);
  EXPECT_EQ(f.in_size, 4096u) << "grew before decoding";
  int r = decodeFast_pak(&f, data.size(), false);
  ASSERT_EQ(r, PAK_FAST_NEED_INPUT);
  EXPECT_GT(fastSpace_pak(&f), 0u);
  EXPECT_EQ(f.in_size, 8192u);
  while (r == PAK_FAST_NEED_INPUT) {
    const size_t n = std::min(fastSpace_pak(&f), stored.size() - fed);
    ASSERT_GT(n, 0u);
    feedFast_pak(&f, reinterpret_cast<const uint8_t*>(stored.data()) + fed, n);
    fed += n;
    r = decodeFast_pak(&f, data.size(), fed == stored.size());
  }
  EXPECT_EQ(r, PAK_FAST_DONE);
  EXPECT_EQ(f.in_size, 16384u);
  ASSERT_EQ(f.made, data.size());
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(f.out.get()), f.made) == data);
}

TEST(InflateFastTest, TheDeclaredEndMeetsEveryMatchInTheCallersRoom) {
  struct Stream {
    std::string what;
    std::string stored;
    size_t size;
  };
  std::vector<Stream> streams;
  // Random bytes, then copies of them from every distance class, of
  // lengths 3 to 258, which zlib's best level takes as matches.
  std::string copies = randomBytes(33000, 9);
  std::mt19937 rng(10);
  for (size_t dist = 1; dist <= 32768; dist = dist < 8 ? dist + 1 : dist * 3 / 2) {
    for (size_t len : {size_t(3), size_t(4) + rng() % 60, size_t(200) + rng() % 59, size_t(258)}) {
      const size_t from = copies.size() - dist;
      for (size_t i = 0; i < len; i++) copies += copies[from + i];
      copies += randomBytes(1 + rng() % 3, unsigned(rng()));
    }
  }
  streams.push_back(
      {"every distance class", zlibStream(copies, 9, Z_DEFAULT_STRATEGY), copies.size()});
  const std::string patterns = shortPatterns(20000);
  streams.push_back({"short distances", zlibStream(patterns, 6, Z_RLE), patterns.size()});
  const std::string text = sampleData(9000, 7);
  streams.push_back({"dynamic, level 9", zlibStream(text, 9, Z_DEFAULT_STRATEGY), text.size()});
  streams.push_back({"fixed codes", zlibStream(text, 6, Z_FIXED), text.size()});
  constexpr size_t kGuard = 64;
  static PakItemInflater inf;
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.what);
    ASSERT_LE(st.stored.size(), PAK_FAST_IN_SIZE);  // held whole
    const uint32_t c = uint32_t(st.stored.size());
    for (size_t size = st.size > 400 ? st.size - 400 : 0; size <= st.size + 3; size++) {
      const Result whole = oneCall(st.stored, c, uint32_t(size));
      for (size_t extra : {size_t(0), size_t(100)}) {
        SCOPED_TRACE("declared " + std::to_string(size) + " of " + std::to_string(st.size) +
                     ", room " + std::to_string(size + extra));
        PakItem item{};
        item.compressed_size = c;
        item.extracted_size = uint32_t(size);
        ASSERT_EQ(startInflater_pak(&inf, item), 0);
        std::vector<uint8_t> room(size + extra + kGuard, 0xa5);
        const uint8_t* next = reinterpret_cast<const uint8_t*>(st.stored.data());
        size_t left = st.stored.size();
        std::string got;
        int state = PAK_ITEM_MORE;
        while (state == PAK_ITEM_MORE) {
          size_t made = 0;
          state = inflateItem_pak(&inf, &next, &left, true, room.data(), size + extra, &made);
          got.append(reinterpret_cast<char*>(room.data()), made);
          if (state == PAK_ITEM_MORE && made == 0) break;
        }
        endInflater_pak(&inf);
        EXPECT_EQ(state == PAK_ITEM_DONE, whole.sound);
        if (whole.sound) {
          EXPECT_TRUE(got == whole.bytes) << "made " << got.size();
        }
        EXPECT_TRUE(whole.bytes.compare(0, got.size(), got) == 0) << "bytes one call does not make";
        // The first piece is written straight into the room; nothing past
        // the declared size is touched.
        for (size_t i = size; i < room.size(); i++)
          if (room[i] != 0xa5) {
            ADD_FAILURE() << "byte " << i << " of the room written, past " << size;
            break;
          }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}
