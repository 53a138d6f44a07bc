// SPDX-License-Identifier: MIT
// inflate_parallel_test: one deflate stream inflated in chunks on 1, 4 and
// 16 threads decides and writes exactly what one inflate call over the whole
// stream does, whatever made the stream and wherever it is damaged or cut.
#include "inflate_parallel.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format.h"
#include "item_reader.h"
#include "libdeflate_stream.h"
#include "parallel/chunk_decoder.h"
#include "parallel/markers.h"
#include "stream_cases.h"

namespace {

struct Case {
  std::string what;
  std::string stored;
  uint64_t out_cap;
};

// 32 KiB of noise, then copies reaching back every distance from 1 to
// 32768 in turn, so that matches of every distance cross chunk borders and
// copy what earlier copies made.
std::string everyDistance() {
  std::string s = randomBytes(32768, 7);
  for (size_t d = 1; d <= 32768; d++) {
    size_t len = 3 + d % 20;
    for (size_t i = 0; i < len; i++) s.push_back(s[s.size() - d]);
    s.push_back(char(d * 31));
  }
  return s;
}

// 32 KiB of noise, then copies of every length from 3 to 258 from each of
// a set of distances (the edges of the copies' word sizes, and far back),
// each followed by a byte of noise, so that a compressor makes matches of
// every length at each distance.
std::string everyLength() {
  std::string s = randomBytes(32768, 8);
  std::mt19937 rng(8);
  for (size_t d : {1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 100, 1000, 32768}) {
    for (size_t len = 3; len <= 258; len++) {
      for (size_t i = 0; i < len; i++) s.push_back(s[s.size() - d]);
      s.push_back(char(rng()));
    }
  }
  return s;
}

// Where the last block of a raw deflate stream begins, in bits, by zlib
// stepping one block a call.
uint64_t lastBlockStart(const std::string& stored) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = uInt(stored.size());
  uint64_t last = 0;
  for (int r = Z_OK; r == Z_OK;) {
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = uInt(out.size());
    r = inflate(&zs, Z_BLOCK);
    // At a block's start (128) and before the last block is read (not 64).
    if ((zs.data_type & 128) != 0 && (zs.data_type & 64) == 0)
      last = uint64_t(stored.size() - zs.avail_in) * 8 - unsigned(zs.data_type & 7);
  }
  inflateEnd(&zs);
  return last;
}

// A stream of text whose last block begins in one chunk of chunk bytes
// and ends in the next, after more than 32 KiB of output in that chunk.
std::string lastBlockAcross(size_t chunk) {
  for (size_t n = 4 * chunk; n < 64 * chunk; n += 4099) {
    std::string s = zlibStream(sampleData(n, 11), 6, 0);
    uint64_t start = lastBlockStart(s) / 8;
    if (start > chunk && start % chunk > chunk / 2 && start / chunk != (s.size() - 1) / chunk)
      return s;
  }
  ADD_FAILURE() << "no such stream";
  return std::string();
}

// The streams of one group of the table.
std::vector<Case> cases(const std::string& group) {
  std::vector<Case> all;
  const std::string text = sampleData(200000, 3);
  const std::string noise = randomBytes(100000, 5);
  auto add = [&](const std::string& what, const std::string& stored, uint64_t cap) {
    all.push_back(Case{what, stored, cap});
  };
  if (group.compare(0, 4, "zlib") == 0) {
    // Stored, fixed and dynamic blocks, every level and strategy.
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    int level = group[4] - '0';
    for (int strategy : strategies)
      add("level " + std::to_string(level) + " strategy " + std::to_string(strategy),
          zlibStream(text, level, strategy), text.size());
#ifndef PAK_TESTS_WITHOUT_LIBDEFLATE
  } else if (group == "libdeflate") {
    for (int level = 0; level <= 12; level++)
      add("level " + std::to_string(level), libdeflateStream(text, level), text.size());
#endif
  } else if (group == "pieces") {
    // pakcreate's joined pieces, sound and with a run of zeros in each eighth.
    for (int level : {1, 6, 9})
      add("level " + std::to_string(level), deflateInPieces(text, 64 << 10, level), text.size());
    const std::string pieces = deflateInPieces(text, 64 << 10, 6);
    for (int k = 0; k < 8; k++) {
      std::string zeroed = pieces;
      memset(&zeroed[pieces.size() * k / 8], 0, 64);
      add("zeroed in eighth " + std::to_string(k), zeroed, text.size());
    }
  } else if (group == "distances") {
    const std::string far = everyDistance();
    for (int level : {1, 6, 9})
      add("level " + std::to_string(level), zlibStream(far, level, 0), far.size());
    add("noise, stored blocks", zlibStream(noise, 6, 0), noise.size());
    add("noise, level 0", zlibStream(noise, 0, 0), noise.size());
  } else if (group == "matches") {
    // Every length and distance class in fixed blocks between stored ones,
    // and the same bytes in dynamic blocks.
    size_t n = 0;
    const std::string every = everyMatchStream(3, &n);
    add("every match class", every, n);
    std::string data;
    EXPECT_TRUE(wholeItem(every, uint32_t(every.size()), uint32_t(n), &data));
    for (int level : {1, 9})
      add("every match class at level " + std::to_string(level), zlibStream(data, level, 0),
          data.size());
    const std::string lengths = everyLength();
    for (int level : {1, 6, 9})
      add("every length at level " + std::to_string(level), zlibStream(lengths, level, 0),
          lengths.size());
  } else if (group == "damaged") {
    const std::string sound = zlibStream(text, 6, 0);
    for (int k = 0; k < 8; k++) {
      size_t at = sound.size() * k / 8 + sound.size() / 16;
      std::string damaged = sound;
      damaged[at] = char(damaged[at] ^ 0x55);
      add("a byte changed in eighth " + std::to_string(k), damaged, text.size());
      add("cut in eighth " + std::to_string(k), sound.substr(0, at), text.size());
    }
    add("cut one byte short", sound.substr(0, sound.size() - 1), text.size());
    add("only junk", noise, 1 << 20);
  } else if (group == "ends") {
    const std::string sound = zlibStream(text, 6, 0);
    add("an empty final block", std::string("\x03\x00", 2), 0);
    add("exact fit", sound, text.size());
    const std::string across = lastBlockAcross(65536);
    add("the last block across a border", across, uint64_t(1) << 24);
    add("one byte short of room", sound, text.size() - 1);
    add("half the room", sound, text.size() / 2);
    add("more room than made", sound, text.size() + 1000);
    add("trailing junk", sound + noise, text.size());
    add("another stream after it", sound + zlibStream(noise, 6, 0), text.size());
  } else if (group == "long") {
    // Chunks whose output is many times the window: where only the decision
    // is wanted, a chunk keeps only its last 32 KiB, and lets go of the rest
    // as it goes.
    std::string lines;
    for (int i = 0; lines.size() < (size_t(3) << 20); i++)
      lines += "line " + std::to_string(i % 9973) + " of a long and repetitive text\n";
    const std::string sound = zlibStream(lines, 6, 0);
    add("sound", sound, lines.size());
    for (int k = 1; k < 8; k += 3) {
      size_t at = sound.size() * k / 8;
      std::string damaged = sound;
      damaged[at] = char(damaged[at] ^ 0x55);
      add("a byte changed in eighth " + std::to_string(k), damaged, lines.size());
      add("cut in eighth " + std::to_string(k), sound.substr(0, at), lines.size());
    }
    add("two thirds of the room", sound, lines.size() * 2 / 3);
  }
  return all;
}

struct Outcome {
  int state = PAK_ITEM_FAILED;
  uint64_t produced = 0;
  std::string bytes;  // out_cap bytes, zeros where nothing was written
};

// One inflate call over the whole stream.
Outcome oneCall(const Case& c) {
  Outcome o;
  o.bytes.assign(c.out_cap, '\0');
  std::string room(c.out_cap + 1, '\0');
  int r = inflate_pak(reinterpret_cast<const uint8_t*>(c.stored.data()), uint32_t(c.stored.size()),
                      reinterpret_cast<uint8_t*>(&room[0]), uint32_t(c.out_cap));
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.stored.data()));
  zs.avail_in = uInt(c.stored.size());
  zs.next_out = reinterpret_cast<Bytef*>(&o.bytes[0]);
  zs.avail_out = uInt(c.out_cap);
  int z = inflate(&zs, Z_NO_FLUSH);
  inflateEnd(&zs);
  EXPECT_EQ(r == 0, z == Z_STREAM_END);
  if (z == Z_STREAM_END) {
    o.state = PAK_ITEM_DONE;
    o.produced = zs.total_out;
    EXPECT_EQ(room.compare(0, c.out_cap, o.bytes), 0);
  }
  return o;
}

// How the output is taken: at its offsets in any order, in order, not at
// all (only the decision is wanted), or in order after a decision run that
// found where the chunks begin (each chunk then decoded from there with the
// window before it).
enum Taken { kPlaced, kInOrder, kDecision, kMapped };
const char* const kTakenNames[] = {"placed", "in order", "decision only", "in order, mapped"};

// Where the stored bytes come from: held in memory, or read from a file
// (fd >= 0) that holds them from offset on, the stream declared c.stored's
// length whatever the file holds.
struct Source {
  const char* name;
  int fd = -1;
  uint64_t offset = 0;
};

int inflateFrom(const Case& c, const Source& source, int threads, const PakDataSink& sink,
                const PakParallelOptions& options, uint64_t* produced) {
  if (source.fd < 0)
    return inflateOnThreads_pak(reinterpret_cast<const uint8_t*>(c.stored.data()),
                                c.stored.size(), c.out_cap, threads, sink, options, produced);
  return inflateFileOnThreads_pak(source.fd, source.offset, c.stored.size(), c.out_cap, threads,
                                  sink, options, produced);
}

// A temporary file holding 1000 bytes of junk and then the first len bytes
// of stored; closed (and gone) with the object.
struct StoredFile {
  FILE* f = nullptr;
  StoredFile(const std::string& stored, size_t len) {
    f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return;
    const std::string junk(1000, '\x5a');
    fwrite(junk.data(), 1, junk.size(), f);
    fwrite(stored.data(), 1, len, f);
    fflush(f);
  }
  ~StoredFile() {
    if (f != nullptr) fclose(f);
  }
  int fd() const { return f != nullptr ? fileno(f) : -1; }
};

Outcome inChunks(const Case& c, int threads, size_t chunk, Taken taken,
                 const Source& source = Source{"in memory"}) {
  Outcome o;
  o.bytes.assign(c.out_cap, '\0');
  std::vector<char> written(c.out_cap, 0);
  std::atomic<bool> bad{false};
  PakParallelOptions options;
  options.chunk = chunk;
  options.ordered = taken == kInOrder || taken == kMapped;
  PakDataSink sink = [&](uint64_t offset, const uint8_t* data, size_t len) {
    if (offset > c.out_cap || len > c.out_cap - offset) {
      bad = true;
      return -1;
    }
    if (options.ordered && (offset != 0 && !written[offset - 1])) bad = true;
    for (size_t i = 0; i < len; i++) {
      if (written[offset + i]) bad = true;
      written[offset + i] = 1;
    }
    memcpy(&o.bytes[offset], data, len);
    return 0;
  };
  PakChunkMap map;
  if (taken == kMapped) {
    PakParallelOptions first;
    first.chunk = chunk;
    first.record = &map;
    uint64_t decided = 0;
    inflateFrom(c, source, threads, PakDataSink(), first, &decided);
    EXPECT_EQ(map.keys.size(), map.windows.size());
    options.known = &map;
  }
  o.state = inflateFrom(c, source, threads, taken == kDecision ? PakDataSink() : sink, options,
                        &o.produced);
  EXPECT_FALSE(bad) << "a range outside the room, written twice or out of order";
  return o;
}

class InflateParallelTable : public ::testing::TestWithParam<std::string> {};

// The stored bytes held in memory, read from a file as the chunks need
// them, and read from a file that ends halfway through them (as an archive
// cut short while it is read): the last decides and writes as one inflate
// call over the half that is there.
TEST_P(InflateParallelTable, DecidesAndWritesAsOneInflateCall) {
  std::vector<Case> table = cases(GetParam());
  ASSERT_FALSE(table.empty());
  for (const Case& c : table) {
    const size_t half = c.stored.size() / 2;
    StoredFile whole(c.stored, c.stored.size()), cut(c.stored, half);
    const struct {
      Source source;
      Outcome want;
    } sources[] = {
        {Source{"in memory"}, oneCall(c)},
        {Source{"read from a file", whole.fd(), 1000}, oneCall(c)},
        {Source{"read from a file cut to half", cut.fd(), 1000},
         oneCall(Case{c.what, c.stored.substr(0, half), c.out_cap})},
    };
    for (const auto& from : sources) {
      const Outcome& want = from.want;
      for (int threads : {1, 4, 16}) {
        // Chunks of 64 KiB hold more than the window of output, so that later
        // blocks in them are decoded by zlib, the last one crossing a border.
        for (size_t chunk : {size_t(97), size_t(4096), size_t(65536)}) {
          for (Taken taken : {kPlaced, kInOrder, kDecision, kMapped}) {
            // From a file, the output at its offsets and in order from a map
            // cover what the reads change.
            if (from.source.fd >= 0 && taken != kPlaced && taken != kMapped) continue;
            SCOPED_TRACE(c.what + ", " + from.source.name + ", " + std::to_string(threads) +
                         " threads, chunks of " + std::to_string(chunk) + ", " +
                         kTakenNames[taken]);
            Outcome got = inChunks(c, threads, chunk, taken, from.source);
            ASSERT_EQ(got.state, want.state);
            if (want.state != PAK_ITEM_DONE) continue;
            EXPECT_EQ(got.produced, want.produced);
            if (taken != kDecision) {
              EXPECT_TRUE(got.bytes == want.bytes);
            }
          }
        }
      }
    }
  }
}

const std::string kGroups[] = {"zlib0",      "zlib1",     "zlib2",   "zlib3",   "zlib4", "zlib5",
                               "zlib6",      "zlib7",     "zlib8",   "zlib9",
#ifndef PAK_TESTS_WITHOUT_LIBDEFLATE
                               "libdeflate",
#endif
                               "pieces",     "distances", "matches", "damaged", "ends",  "long"};
INSTANTIATE_TEST_SUITE_P(Streams, InflateParallelTable, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The sink's order when it asks for one, and a sink that stops the run.
TEST(InflateParallelTest, OrderedSinkAndStoppingSink) {
  const std::string text = sampleData(400000, 9);
  const std::string stored = zlibStream(text, 6, 0);
  for (int threads : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::string got;
    PakDataSink in_order = [&](uint64_t offset, const uint8_t* data, size_t len) {
      EXPECT_EQ(offset, got.size());
      got.append(reinterpret_cast<const char*>(data), len);
      return 0;
    };
    PakParallelOptions options;
    options.chunk = 4096;
    options.ordered = true;
    uint64_t produced = 0;
    ASSERT_EQ(inflateOnThreads_pak(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                                   text.size(), threads, in_order, options, &produced),
              PAK_ITEM_DONE);
    EXPECT_TRUE(got == text);
    std::atomic<int> calls{0};
    PakDataSink refuse = [&](uint64_t, const uint8_t*, size_t) { return ++calls >= 3 ? -1 : 0; };
    EXPECT_EQ(inflateOnThreads_pak(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                                   text.size(), threads, refuse, options, &produced),
              PAK_PARALLEL_SINK);
    // A refusal of the last range, which comes after the stream is judged
    // sound, still stops the run, the sink in order or not.
    PakDataSink refuse_last = [&](uint64_t offset, const uint8_t*, size_t len) {
      return offset + len == text.size() ? -1 : 0;
    };
    for (bool ordered : {true, false}) {
      SCOPED_TRACE(ordered ? "in order" : "placed");
      options.ordered = ordered;
      EXPECT_EQ(inflateOnThreads_pak(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                                     text.size(), threads, refuse_last, options, &produced),
                PAK_PARALLEL_SINK);
    }
    options.ordered = true;
  }
}

// A raw deflate stream of one fixed-code block, written symbol by symbol,
// and the output it makes after a window given before it.
class FixedBlock {
 public:
  explicit FixedBlock(const std::string& window) : out_(window), window_(window.size()) {
    bits_.put(1, 1);  // the last block
    bits_.put(1, 2);  // of the fixed code
  }
  void literal(uint8_t v) {
    bits_.fixed(v);
    out_.push_back(char(v));
  }
  void match(size_t len, size_t dist) {
    bits_.fixedMatch(unsigned(len), unsigned(dist));
    for (size_t i = 0; i < len; i++) out_.push_back(out_[out_.size() - dist]);
  }
  // Ends the block; returns the stream.
  std::string end() {
    bits_.fixed(256);
    bits_.align();
    return bits_.out;
  }
  size_t size() const { return out_.size() - window_; }
  std::string output() const { return out_.substr(window_); }

 private:
  BitWriter bits_;
  std::string out_;
  size_t window_;
};

// A chunk decoded without its window keeps 16-bit symbols until its last
// 32 KiB hold no reference before it: markers made by reaching into the
// window, and markers copied from those within the chunk (found only when
// it looks). A match ends at each position around the last marker's
// 32 KiB, and the chunk, its markers replaced from the window, must give
// the stream's bytes: narrowing a symbol too soon would keep a marker as
// a byte.
TEST(ChunkDecoderTest, KeepsSymbolsUntilTheWindowHoldsNoMarker) {
  const std::string window = randomBytes(kWindow, 21);
  std::mt19937 rng(22);
  for (size_t copied : {size_t(0), size_t(5000), size_t(20000)}) {
    for (int past = -2; past <= 3; past++) {
      SCOPED_TRACE("marker copied at " + std::to_string(copied) + ", a match ending " +
                   std::to_string(past) + " past its 32 KiB");
      FixedBlock block(window);
      block.match(3, kWindow);  // markers at 0, 1 and 2
      size_t last = 2;
      if (copied > 0) {
        while (block.size() < copied) block.literal(uint8_t(rng() % 128));
        block.match(3, copied);  // the three markers again
        last = copied + 2;
      }
      const size_t target = size_t(int64_t(last + kWindow) + past);
      while (block.size() + 10 < target) block.literal(uint8_t(rng() % 128));
      block.match(target - block.size(), 7);
      // Matches after it, each a point where the chunk may narrow.
      for (int i = 0; i < 20; i++) {
        for (int j = 0; j < 5; j++) block.literal(uint8_t(rng() % 128));
        block.match(3, 7);
      }
      const std::string stored = block.end();

      PakChunk c;
      decodeChunk_pak(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), 0,
                      UINT64_MAX, true, &c);
      ASSERT_FALSE(c.error);
      ASSERT_TRUE(c.final);
      EXPECT_GT(c.bytes.size(), 0u) << "never narrowed";
      EXPECT_GT(c.wide.size(), last) << "narrowed over a marker";
      // A match that leaves the marker 32 KiB behind narrows at once.
      if (past > 0) {
        EXPECT_EQ(c.wide.size(), target - kWindow);
      }
      c.window_before.assign(window.begin(), window.end());
      resolveChunk_pak(&c);
      std::string got(reinterpret_cast<const char*>(c.wide.data()), c.wide.size());
      got.append(reinterpret_cast<const char*>(c.bytes.data()) + c.lead, c.bytes.size() - c.lead);
      // zlib, given the window as its dictionary, makes the bytes the stream was written for.
      z_stream zs{};
      ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
      ASSERT_EQ(inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()),
                                     uInt(window.size())),
                Z_OK);
      std::string want(block.size(), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
      zs.avail_in = uInt(stored.size());
      zs.next_out = reinterpret_cast<Bytef*>(&want[0]);
      zs.avail_out = uInt(want.size());
      EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
      inflateEnd(&zs);
      ASSERT_TRUE(want == block.output());
      EXPECT_TRUE(got == want);
    }
  }
}

}  // namespace
