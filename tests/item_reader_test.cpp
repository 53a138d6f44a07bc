// SPDX-License-Identifier: MIT
// item_reader_test: inflating an item in pieces accepts and rejects exactly
// what one inflate call over the whole item does, and yields the same bytes.
#include "item_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "pak_builder.h"
#include "stream_cases.h"
#include "tool_runner.h"

namespace {

struct Outcome {
  int result;         // 0 sound, -1 not
  std::string bytes;  // the item's extracted_size bytes when sound
  bool operator==(const Outcome& o) const { return result == o.result && bytes == o.bytes; }
};

// The decision of a single call over the whole item.
Outcome oneCall(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size) {
  std::string bytes;
  bool sound = wholeItem(stored, compressed_size, extracted_size, &bytes);
  return {sound ? 0 : -1, sound ? bytes : std::string()};
}

// The same item fed in pieces of in_piece bytes into out_piece bytes of room.
// stored holds what the archive has; past it the archive has ended.
// With boundaries, the inflater reports the stream's block boundaries there.
struct Boundaries {
  uint64_t count = 0, last_in = 0, last_out = 0;
  bool in_order = true;
};

void noteBoundary(void* context, z_stream* zs, uint64_t in, uint64_t out) {
  Boundaries& b = *static_cast<Boundaries*>(context);
  if (in < b.last_in || out < b.last_out || (zs->data_type & 192) != 128) b.in_order = false;
  b.count++;
  b.last_in = in;
  b.last_out = out;
}

// With lend, each call may lend its bytes from the decoder's own buffer.
Outcome inPieces(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size,
                 size_t in_piece, size_t out_piece, Boundaries* boundaries = nullptr,
                 bool lend = false) {
  PakItem item{};
  item.compressed_size = compressed_size;
  item.extracted_size = extracted_size;
  PakItemInflater inf;
  EXPECT_EQ(startInflater_pak(&inf, item), 0);
  if (boundaries != nullptr) {
    inf.at_block = noteBoundary;
    inf.block_context = boundaries;
  }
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
    inf.lend = lend;
    state = inflateItem_pak(&inf, &next, &left, ended, room.data(), room.size(), &made);
    if (inf.lent_len > 0) {
      EXPECT_EQ(made, 0u);
      out.append(reinterpret_cast<const char*>(inf.lent), inf.lent_len);
    }
    out.append(reinterpret_cast<char*>(room.data()), made);
  }
  endInflater_pak(&inf);
  if (boundaries != nullptr) {
    EXPECT_TRUE(boundaries->in_order);
    EXPECT_LE(boundaries->last_in, inf.taken);
    EXPECT_LE(boundaries->last_out, inf.produced);
  }
  if (state != PAK_ITEM_DONE) return {-1, std::string()};
  EXPECT_LE(out.size(), extracted_size);
  out.resize(extracted_size, '\0');
  return {0, out};
}

void expectSame(const std::string& stored, uint32_t compressed_size, uint32_t extracted_size) {
  Outcome whole = oneCall(stored, compressed_size, extracted_size);
  const size_t pieces[][3] = {{1, 1, 0},       {1, 7, 0},       {3, 1, 0},
                               {64, 300, 0},    {4096, 4096, 0}, {1 << 20, 1 << 20, 0},
                               {1, 7, 1},       {4096, 300, 1},  {1 << 20, 1 << 20, 1}};
  for (const auto& p : pieces) {
    Outcome piecewise =
        inPieces(stored, compressed_size, extracted_size, p[0], p[1], nullptr, p[2] != 0);
    ASSERT_EQ(whole.result, piecewise.result)
        << "in " << p[0] << " out " << p[1] << " lent " << p[2] << " csize " << compressed_size
        << " esize " << extracted_size;
    ASSERT_TRUE(whole == piecewise) << "bytes differ: in " << p[0] << " out " << p[1] << " lent "
                                    << p[2];
  }
}

TEST(ItemReaderTest, StreamsAreJudgedAsOneInflateCall) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.what);
    expectSame(c.stored, c.compressed_size, c.extracted_size);
    if (::testing::Test::HasFailure()) return;
  }
}

// Stopping at every block boundary for a hook (Z_BLOCK steps) changes
// neither the decision nor the bytes.
TEST(ItemReaderTest, ABlockHookKeepsTheDecision) {
  const size_t pieces[][2] = {{3, 1}, {64, 300}, {1 << 20, 1 << 20}};
  uint64_t boundaries_seen = 0;
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.what);
    Outcome whole = oneCall(c.stored, c.compressed_size, c.extracted_size);
    for (const auto& p : pieces) {
      Boundaries b;
      Outcome hooked = inPieces(c.stored, c.compressed_size, c.extracted_size, p[0], p[1], &b);
      ASSERT_TRUE(whole == hooked) << "in " << p[0] << " out " << p[1];
      boundaries_seen += b.count;
    }
  }
  EXPECT_GT(boundaries_seen, 0u);
}

TEST(ItemReaderTest, ZerosPastTheArchivesEndAreJudgedEarly) {
  // One call judges zerosWithoutEnd failed once its room or its input runs
  // out (the stream table has it so); in pieces that is known after a stored
  // block's worth of output, not after the gigabytes it declares.
  const std::string stored = zerosWithoutEnd();
  PakItem item{};
  item.compressed_size = 0x28280c36;
  item.extracted_size = 0xff71616d;
  PakItemInflater inf;
  ASSERT_EQ(startInflater_pak(&inf, item), 0);
  std::vector<uint8_t> room(PAK_PIECE_SIZE);
  const uint8_t* next = reinterpret_cast<const uint8_t*>(stored.data());
  size_t left = stored.size();
  int state;
  do {
    size_t made = 0;
    state = inflateItem_pak(&inf, &next, &left, left == 0, room.data(), room.size(), &made);
  } while (state == PAK_ITEM_MORE);
  EXPECT_EQ(state, PAK_ITEM_FAILED);
  EXPECT_LE(inf.produced, PAK_ZEROS_DECIDE + PAK_PIECE_SIZE + 65536);
  endInflater_pak(&inf);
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
  Outcome cut = oneCall(sb.substr(0, sb.size() - 3), uint32_t(sb.size()), uint32_t(b.size()));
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

// A large item read from a file, its pieces copied out or lent where the
// fast decoder made them, with its default buffers or the large ones (which
// a reader keeps for the items after): the same decision and bytes as one
// inflate call, whole or cut short, and a small item after it read right.
TEST(ItemReaderTest, LentPiecesAndLargeBuffersKeepTheBytes) {
  std::string a;
  for (unsigned k = 0; a.size() < (size_t(8) << 20); k++)
    a += k % 3 == 2 ? sampleData(65536, k) : randomBytes(65536, k);
  a += sampleData(200000, 7);  // coded blocks at the end, where the cut falls
  const std::string b = sampleData(300000, 99);
  const std::string sa = rawDeflate(a), sb = rawDeflate(b);
  ASSERT_GE(sa.size(), PAK_ROOMY_STORED);
  Sandbox box;
  std::string archive = std::string(40, 'H') + sa + sb;
  const std::string whole_path = box.writeArchive(archive, "whole.pak");
  // Cut inside the first item: its end reads as zeros, and it is refused.
  const std::string cut_path =
      box.writeArchive(archive.substr(0, 40 + sa.size() - 5000), "cut.pak");
  std::string cut_bytes;
  const bool cut_sound = wholeItem(sa.substr(0, sa.size() - 5000), uint32_t(sa.size()),
                                   uint32_t(a.size()), &cut_bytes);
  ASSERT_FALSE(cut_sound);
  const struct {
    bool roomy, lend, cut;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, false},
               {true, true, false},   {true, true, true},   {false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "roomy " << c.roomy << " lend " << c.lend << " cut "
                                    << c.cut);
    FILE* f = fopen((c.cut ? cut_path : whole_path).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    PakHeader header{};
    PakItemReader reader;
    reader.roomy = c.roomy;
    std::vector<uint8_t> room(PAK_PIECE_SIZE);
    auto read = [&](const PakItem& item, std::string* out) {
      EXPECT_EQ(openItemReader_pak(&reader, fileno(f), header, item), 0);
      int state;
      do {
        size_t n = 0;
        const uint8_t* data = room.data();
        if (c.lend)
          state = readItemView_pak(&reader, room.data(), room.size(), &data, &n);
        else
          state = readItemPiece_pak(&reader, room.data(), room.size(), &n);
        out->append(reinterpret_cast<const char*>(data), n);
      } while (state == PAK_ITEM_MORE);
      return state;
    };
    PakItem first{};
    first.compressed_size = uint32_t(sa.size());
    first.extracted_size = uint32_t(a.size());
    std::string out;
    if (c.cut) {
      EXPECT_EQ(read(first, &out), PAK_ITEM_FAILED);
    } else {
      EXPECT_EQ(read(first, &out), PAK_ITEM_DONE);
      EXPECT_TRUE(out == a) << "the large item's bytes differ";
      PakItem second{};
      second.position = uint32_t(sa.size());
      second.compressed_size = uint32_t(sb.size());
      second.extracted_size = uint32_t(b.size());
      out.clear();
      EXPECT_EQ(read(second, &out), PAK_ITEM_DONE);
      EXPECT_TRUE(out == b) << "the small item's bytes differ";
    }
    closeItemReader_pak(&reader);
    fclose(f);
  }
}

}  // namespace
