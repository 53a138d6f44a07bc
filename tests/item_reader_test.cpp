// item_reader_test: inflating an item in pieces accepts and rejects exactly
// what one inflate call over the whole item does, and yields the same bytes.
#include "item_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

struct Outcome {
  int result;         // 0 sound, -1 not
  std::string bytes;  // the item's extracted_size bytes when sound
  bool operator==(const Outcome& o) const { return result == o.result && bytes == o.bytes; }
};

// The decision of a single call: the stored bytes, with zeros for what the
// archive lacks, into a zeroed buffer of the declared size.
Outcome wholeItem(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size) {
  std::string in(compressed_size, '\0');
  memcpy(&in[0], stored.data(), std::min<size_t>(stored.size(), compressed_size));
  std::string out(extracted_size, '\0');
  std::string room = out + "x";  // a valid pointer when extracted_size is 0
  int r = compressed_size == 0
              ? 0
              : inflate_pak(reinterpret_cast<const uint8_t*>(in.data()), compressed_size,
                            reinterpret_cast<uint8_t*>(&room[0]), extracted_size);
  room.resize(extracted_size);
  return {r, r == 0 ? room : std::string()};
}

// The same item fed in pieces of in_piece bytes into out_piece bytes of room.
// stored holds what the archive has; past it the archive has ended.
Outcome inPieces(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size,
                 size_t in_piece, size_t out_piece) {
  PakItem item{};
  item.compressed_size = compressed_size;
  item.extracted_size = extracted_size;
  PakItemInflater inf;
  EXPECT_EQ(startInflater_pak(&inf, item), 0);
  std::string out;
  std::vector<uint8_t> room(out_piece);
  size_t fed = 0;
  const uint8_t* next = nullptr;
  size_t left = 0;
  int state = PAK_ITEM_MORE;
  for (int guard = 0; state == PAK_ITEM_MORE; guard++) {
    if (guard > 10000000) {
      ADD_FAILURE() << "no decision";
      break;
    }
    if (left == 0 && fed < stored.size()) {
      left = std::min(in_piece, stored.size() - fed);
      next = reinterpret_cast<const uint8_t*>(stored.data()) + fed;
      fed += left;
    }
    bool ended = left == 0 && fed == stored.size();
    size_t made = 0;
    state = inflateItem_pak(&inf, &next, &left, ended, room.data(), room.size(), &made);
    out.append(reinterpret_cast<char*>(room.data()), made);
  }
  endInflater_pak(&inf);
  if (state != PAK_ITEM_DONE) return {-1, std::string()};
  EXPECT_LE(out.size(), extracted_size);
  out.resize(extracted_size, '\0');
  return {0, out};
}

void expectSame(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size) {
  Outcome whole = wholeItem(stored, compressed_size, extracted_size);
  const size_t pieces[][2] = {{1, 1}, {1, 7}, {3, 1}, {64, 300}, {4096, 4096}, {1 << 20, 1 << 20}};
  for (const auto& p : pieces) {
    Outcome piecewise = inPieces(stored, compressed_size, extracted_size, p[0], p[1]);
    ASSERT_EQ(whole.result, piecewise.result) << "in " << p[0] << " out " << p[1] << " csize "
                                              << compressed_size << " esize " << extracted_size;
    ASSERT_TRUE(whole == piecewise) << "bytes differ: in " << p[0] << " out " << p[1];
  }
}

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

TEST(ItemReaderTest, DeclaredSizesAroundTheStream) {
  for (int level : {0, 1, 6, 9}) {
    std::string data = sampleData(70000, unsigned(level));
    std::string stream = rawDeflate(data, level);
    uint32_t n = uint32_t(data.size()), c = uint32_t(stream.size());
    const struct {
      const char* what;
      std::string stored;
      uint32_t csize, esize;
    } cases[] = {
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
    for (const auto& t : cases) {
      SCOPED_TRACE(std::string(t.what) + " level " + std::to_string(level));
      expectSame(t.stored, t.csize, t.esize);
    }
  }
}

TEST(ItemReaderTest, EmptyStreams) {
  std::string empty = emptyDeflateStream();
  for (uint32_t esize : {0u, 1u, 100u}) {
    SCOPED_TRACE(esize);
    expectSame(empty, uint32_t(empty.size()), esize);
    expectSame(std::string(), 5, esize);  // all zeros: a bad stored block
  }
}

TEST(ItemReaderTest, EveryCutOfAStream) {
  std::string data = sampleData(3000, 7);
  std::string stream = rawDeflate(data, 6);
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    SCOPED_TRACE(cut);
    expectSame(stream.substr(0, cut), uint32_t(cut), uint32_t(data.size()));
    expectSame(stream.substr(0, cut), uint32_t(stream.size()), uint32_t(data.size()));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ItemReaderTest, EveryChangedByteOfStreams) {
  // A stored stream and two compressed ones; every byte set to values that
  // turn block types, lengths and codes into others.
  for (int level : {0, 1, 9}) {
    std::string data = sampleData(700, unsigned(10 + level));
    std::string stream = rawDeflate(data, level);
    for (size_t i = 0; i < stream.size(); i++) {
      for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(stream[i] ^ 0x01),
                        uint8_t(stream[i] ^ 0x80), uint8_t(0x03)}) {
        std::string changed = stream;
        changed[i] = char(v);
        SCOPED_TRACE("level " + std::to_string(level) + " byte " + std::to_string(i));
        for (uint32_t esize : {uint32_t(data.size()), uint32_t(data.size() + 64)})
          expectSame(changed, uint32_t(changed.size()), esize);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(ItemReaderTest, RandomStreams) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; round++) {
    std::string junk(rng() % 64, '\0');
    for (char& ch : junk) ch = char(rng());
    SCOPED_TRACE(round);
    expectSame(junk, uint32_t(junk.size() + rng() % 4), rng() % 600);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ItemReaderTest, ReaderFromAFileAtAnOffset) {
  // Two items behind each other: the reader stays within its own bytes and
  // reads the missing end of the second as zeros.
  std::string a = sampleData(600000, 1), b = sampleData(1000, 2);
  std::string sa = rawDeflate(a), sb = rawDeflate(b);
  Sandbox box;
  std::string path = box.writeArchive(std::string(40, 'H') + sa + sb.substr(0, sb.size() - 3));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  PakHeader header{};
  header.compressed_size = 0;
  Outcome cut = wholeItem(sb.substr(0, sb.size() - 3), uint32_t(sb.size()), uint32_t(b.size()));
  const struct {
    uint32_t position, csize, esize;
    int result;
    std::string bytes;
  } cases[] = {
      {0, uint32_t(sa.size()), uint32_t(a.size()), PAK_ITEM_DONE, a},
      {0, uint32_t(sa.size()), uint32_t(a.size() + 10), PAK_ITEM_DONE, a},
      {uint32_t(sa.size()), uint32_t(sb.size()), uint32_t(b.size()),
       cut.result == 0 ? PAK_ITEM_DONE : PAK_ITEM_FAILED, cut.bytes},
      {0, uint32_t(sa.size()), uint32_t(a.size() - 1), PAK_ITEM_FAILED, ""},
  };
  for (const auto& c : cases) {
    PakItem item{};
    item.position = c.position;
    item.compressed_size = c.csize;
    item.extracted_size = c.esize;
    PakItemReader reader;
    ASSERT_EQ(openItemReader_pak(&reader, fileno(f), header, item), 0);
    std::string out;
    std::vector<uint8_t> room(100000);
    int state;
    do {
      size_t n = 0;
      state = readItemPiece_pak(&reader, room.data(), room.size(), &n);
      out.append(reinterpret_cast<char*>(room.data()), n);
    } while (state == PAK_ITEM_MORE);
    EXPECT_EQ(state, c.result);
    if (state == PAK_ITEM_DONE) {
      EXPECT_EQ(reader.inflater.produced, c.bytes.size());
      EXPECT_EQ(out, c.bytes);
    }
    closeItemReader_pak(&reader);
  }
  fclose(f);
}

}  // namespace
