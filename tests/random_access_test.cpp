// SPDX-License-Identifier: MIT
// random_access_test: the check accepts and rejects exactly what one inflate
// call over the whole item does, and decides a stream that decodes the zeros
// past the archive's end without end after little output; reads at any
// offset give the item's bytes whatever the budget, and the charged memory
// stays within it.
#include "random_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "inflate_parallel.h"
#include "item_reader.h"
#include "metadata.h"
#include "pak_builder.h"
#include "stream_cases.h"

namespace {

// One item stored at offset 40 of an archive in memory.
int archiveInMemory(const std::string& stored) {
  int fd = memfd_create("archive", MFD_CLOEXEC);
  std::string bytes = std::string(40, 'H') + stored;
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
    ADD_FAILURE() << "memfd";
  return fd;
}

class StoredItem {
 public:
  StoredItem(const std::string& stored, uint32_t csize, uint32_t esize, size_t budget,
             int threads = 0, bool has_crc = false, uint32_t crc = 0)
      : fd_(archiveInMemory(stored)) {
    startRandomAccess_pak(ra_.get(), fd_, budget, threads);
    PakItem record{};
    record.compressed_size = csize;
    record.extracted_size = esize;
    setRandomItem_pak(ra_.get(), &item_, 40, record, has_crc, crc);
    file_.item = &item_;
  }
  ~StoredItem() {
    closeRandomFile_pak(ra_.get(), &file_);
    ra_.reset();
    close(fd_);
  }
  PakRandomAccess* ra() { return ra_.get(); }
  PakRandomItem& item() { return item_; }

  // Reads len bytes at offset through a file of its own or the shared one.
  std::string read(uint64_t offset, size_t len, PakRandomFile* file = nullptr) {
    std::string out(len, '\0');
    size_t got = 0;
    int r = readItemAt_pak(ra_.get(), file != nullptr ? file : &file_, offset, len,
                           reinterpret_cast<uint8_t*>(&out[0]), &got);
    EXPECT_EQ(r, 0);
    out.resize(got);
    return out;
  }

 private:
  int fd_;
  // Made before the item and ended before it: the cache waits there for
  // the passes that save the item's points in the background.
  std::unique_ptr<PakRandomAccess> ra_{new PakRandomAccess()};
  PakRandomItem item_;
  PakRandomFile file_;
};

void expectSameDecision(const std::string& stored, uint32_t csize, uint32_t esize) {
  std::string expected;
  bool sound = wholeItem(stored, csize, esize, &expected);
  StoredItem s(stored, csize, esize, PAK_RANDOM_DEFAULT_BUDGET);
  int r = checkItem_pak(s.ra(), &s.item());
  ASSERT_EQ(r == 0, sound) << "csize " << csize << " esize " << esize;
  if (!sound) {
    std::string out(16, '\0');
    size_t got = 0;
    PakRandomFile file;
    file.item = &s.item();
    EXPECT_EQ(readItemAt_pak(s.ra(), &file, 0, 16, reinterpret_cast<uint8_t*>(&out[0]), &got),
              PAK_RANDOM_FAILED);
    return;
  }
  ASSERT_EQ(s.read(0, esize + 10), expected);
  if (esize > 2) {
    ASSERT_EQ(s.read(esize / 2, esize), expected.substr(esize / 2));
  }
}

TEST(RandomAccessTest, StreamsAreJudgedAsOneInflateCall) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.what);
    expectSameDecision(c.stored, c.compressed_size, c.extracted_size);
    if (::testing::Test::HasFailure()) return;
  }
}

// The stream from fuzzing with the sizes it came with, 646 MiB stored and
// 4 GiB of room: the check stops after a stored block's worth of output from
// the zeros, not after the gigabytes, and says so to every open.
TEST(RandomAccessTest, ZerosPastTheArchivesEndAreJudgedEarly) {
  StoredItem s(zerosWithoutEnd(), 0x28280c36, 0xff71616d, PAK_RANDOM_DEFAULT_BUDGET);
  uint64_t passed = 0, next = 0;
  bool in_order = true;
  int r = checkItem_pak(s.ra(), &s.item(), [&](uint64_t offset, const uint8_t*, size_t len) {
    in_order = in_order && offset == next;
    next = offset + len;
    passed += len;
  });
  EXPECT_EQ(r, PAK_RANDOM_FAILED);
  EXPECT_TRUE(in_order);
  EXPECT_GT(passed, PAK_ZEROS_DECIDE);
  EXPECT_LE(passed, PAK_ZEROS_DECIDE + PAK_PIECE_SIZE + 65536);
  EXPECT_EQ(checkItem_pak(s.ra(), &s.item()), PAK_RANDOM_FAILED);
  EXPECT_EQ(chargedBytes_pak(s.ra()), 0u);
}

// A sink that stops the check leaves the item unchecked, whatever its
// stream: reads refuse it, nothing stays charged but the points saved, and
// the next check decides as one inflate call does. A sink that stops at the
// last piece still stops it.
TEST(RandomAccessTest, ASinkThatStopsLeavesTheItemUnchecked) {
  std::string data = sampleData(size_t(3) << 20, 5);
  std::string stream = rawDeflate(data, 6);
  const std::string cut = stream.substr(0, stream.size() / 2);
  struct Case {
    const char* what;
    const std::string* stored;
    int stop_at;  // the sink's call that returns -1 (0: the last one)
    int then;     // what the next check returns
  };
  const Case cases[] = {
      {"sound, stopped at once", &stream, 1, 0},
      {"sound, stopped at the last piece", &stream, 0, 0},
      {"cut short, stopped at once", &cut, 1, PAK_RANDOM_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoredItem s(*c.stored, uint32_t(c.stored->size()), uint32_t(data.size()),
                 PAK_RANDOM_DEFAULT_BUDGET);
    int calls = 0;
    uint64_t passed = 0;
    int r = checkItem_pak(s.ra(), &s.item(), [&](uint64_t, const uint8_t*, size_t len) {
      calls++;
      passed += len;
      const bool last = c.stored == &stream && passed == data.size();
      return calls == c.stop_at || (c.stop_at == 0 && last) ? -1 : 0;
    });
    EXPECT_EQ(r, PAK_RANDOM_STOPPED);
    PakRandomFile file;
    file.item = &s.item();
    uint8_t byte = 0;
    size_t got = 0;
    EXPECT_EQ(readItemAt_pak(s.ra(), &file, 0, 1, &byte, &got), PAK_RANDOM_FAILED);
    EXPECT_EQ(chargedBytes_pak(s.ra()), s.item().points_bytes);
    EXPECT_EQ(checkItem_pak(s.ra(), &s.item()), c.then);
  }
}

// A large item read at random offsets, with budgets from one that holds all
// its access points to one that holds less than one stream: every read gives
// the item's bytes, and what is charged stays within the budget but for the
// streams and points that readers hold.
TEST(RandomAccessTest, RandomReadsWithinTheBudget) {
  std::string data = sampleData(size_t(9) << 20, 3);
  std::string stream = rawDeflate(data, 6);
  uint32_t esize = uint32_t(data.size() + 4096);  // a zero tail past the stream
  std::string expected = data + std::string(4096, '\0');
  for (size_t budget : {PAK_RANDOM_DEFAULT_BUDGET, size_t(1) << 20, size_t(100) << 10, size_t(0)}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    StoredItem s(stream, uint32_t(stream.size()), esize, budget);
    ASSERT_EQ(checkItem_pak(s.ra(), &s.item()), 0);
    std::mt19937_64 rng(budget);
    for (int i = 0; i < 60; i++) {
      uint64_t off = rng() % (esize + 100);
      size_t len = 1 + rng() % 200000;
      ASSERT_EQ(s.read(off, len), off >= expected.size() ? "" : expected.substr(off, len))
          << "offset " << off;
      // One idle stream and one point may be over the budget.
      EXPECT_LE(chargedBytes_pak(s.ra()), budget + (size_t(200) << 10));
    }
    // Sequential reads in pieces of 128 KiB join up.
    std::string joined;
    for (uint64_t off = 0; off < esize; off += 131072) joined += s.read(off, 131072);
    ASSERT_EQ(joined, expected);
  }
}

// Threads read the same item at once, through one open file and through
// files of their own; run under ThreadSanitizer this also checks the locking.
TEST(RandomAccessTest, ConcurrentReadersGetTheSameBytes) {
  std::string data = sampleData(size_t(6) << 20, 4);
  std::string stream = rawDeflate(data, 6);
  for (size_t budget : {PAK_RANDOM_DEFAULT_BUDGET, size_t(300) << 10}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    StoredItem s(stream, uint32_t(stream.size()), uint32_t(data.size()), budget);
    ASSERT_EQ(checkItem_pak(s.ra(), &s.item()), 0);
    PakRandomFile shared;
    shared.item = &s.item();
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        PakRandomFile own;
        own.item = &s.item();
        std::mt19937_64 rng(uint64_t(t) + 1);
        for (int i = 0; i < 40; i++) {
          uint64_t off = rng() % data.size();
          size_t len = 1 + rng() % 100000;
          PakRandomFile* file = i % 2 == 0 ? &own : &shared;
          std::string out(len, '\0');
          size_t got = 0;
          if (readItemAt_pak(s.ra(), file, off, len, reinterpret_cast<uint8_t*>(&out[0]), &got) !=
                  0 ||
              out.substr(0, got) != data.substr(off, len))
            bad[size_t(t)]++;
        }
        closeRandomFile_pak(s.ra(), &own);
      });
    }
    for (std::thread& th : threads) th.join();
    closeRandomFile_pak(s.ra(), &shared);
    for (int t = 0; t < 8; t++) EXPECT_EQ(bad[size_t(t)], 0) << "thread " << t;
  }
}

}  // namespace

namespace {

// Streams of every block kind: stored, fixed and dynamic codes, long
// matches, blocks flushed at every piece, a level's blocks after another's.
struct ShapeCase {
  const char* what;
  std::string data;
  std::string stream;
  bool blocks = true;  // its blocks are spread over its output (a long match of zeros is one block)
};

std::vector<ShapeCase> shapeCases() {
  const std::string text = sampleData(size_t(3) << 20, 7);
  const std::string noise = randomBytes(size_t(1) << 20, 8);
  const std::string zeros(size_t(4) << 20, '\0');
  const std::string mixed = text.substr(0, 1 << 20) + noise + text.substr(1 << 20);
  return {
      {"dynamic codes", text, rawDeflate(text, 6)},
      {"level 1", text, rawDeflate(text, 1)},
      {"stored blocks", noise, rawDeflate(noise, 0)},
      {"fixed codes", text, zlibStream(text, 6, Z_FIXED)},
      {"long matches of zeros", zeros, rawDeflate(zeros, 9), false},
      {"noise between text", mixed, rawDeflate(mixed, 9)},
      {"a block at every 5000 bytes", text, deflateInPieces(text, 5000, 6)},
  };
}

// The check saves access points as the fast decoder passes block starts,
// about a span apart; a read resumed at each (the bytes just before and at
// the point, and across it) gives the item's bytes, on every block kind.
TEST(RandomAccessTest, ReadsResumeAtThePointsTheCheckSaved) {
  for (const ShapeCase& c : shapeCases()) {
    SCOPED_TRACE(c.what);
    StoredItem s(c.stream, uint32_t(c.stream.size()), uint32_t(c.data.size()),
                 PAK_RANDOM_DEFAULT_BUDGET);
    ASSERT_EQ(checkItem_pak(s.ra(), &s.item()), 0);
    const std::vector<uint64_t> outs = pointOffsets_pak(s.ra(), &s.item());
    // One point at least every two spans of output.
    if (c.blocks) {
      EXPECT_GE(outs.size(), c.data.size() / s.item().span / 2);
    }
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20; i++) {
      uint64_t at = rng() % c.data.size();
      ASSERT_EQ(s.read(at, 5000), c.data.substr(at, 5000)) << "at " << at;
    }
    for (size_t k = 0; k < outs.size(); k++) {
      SCOPED_TRACE("point at " + std::to_string(outs[k]));
      if (k > 0) {
        EXPECT_GE(outs[k] - outs[k - 1], s.item().span);
      }
      // Each read from a file of its own, so that no stream goes on.
      PakRandomFile file;
      file.item = &s.item();
      for (uint64_t at : {outs[k] - 1, outs[k], outs[k] + 1000}) {
        if (at >= c.data.size()) continue;
        size_t len = 70000;
        ASSERT_EQ(s.read(at, len, &file), c.data.substr(at, len)) << "at " << at;
        closeRandomFile_pak(s.ra(), &file);
      }
    }
  }
}

}  // namespace

namespace {

// A large item is decided on every thread and read at once, while its points
// are saved in the background: at one thread (in order, through the item
// reader) and at eight the same decisions, checksum verdicts and bytes, for
// items sound, short of their size, longer than it, damaged part way and with
// a CRC-32 that does not match.
TEST(RandomAccessTest, LargeItemsDecidedOnThreadsAsInOrder) {
  const std::string data = sampleData(size_t(20) << 20, 9);
  const std::string stream = rawDeflate(data, 6);
  ASSERT_GE(stream.size(), PAK_PARALLEL_MIN_STORED);
  std::string damaged = stream;
  damaged[damaged.size() / 2] ^= 0x55;
  const uint32_t crc = crc32_pak(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const struct {
    const char* what;
    std::string stored;
    uint32_t esize;
    bool has_crc;
    uint32_t crc;
  } cases[] = {
      {"sound", stream, uint32_t(data.size()), false, 0},
      {"sound, its CRC-32 matching", stream, uint32_t(data.size()), true, crc},
      {"sound, its CRC-32 not matching", stream, uint32_t(data.size()), true, crc ^ 1},
      {"a zero tail past the stream", stream, uint32_t(data.size() + 5000), false, 0},
      {"longer than declared", stream, uint32_t(data.size() - 1), false, 0},
      {"damaged part way", damaged, uint32_t(data.size()), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string results[2];
    for (int threads : {1, 8}) {
      StoredItem s(c.stored, uint32_t(c.stored.size()), c.esize, PAK_RANDOM_DEFAULT_BUDGET,
                   threads, c.has_crc, c.crc);
      std::string& result = results[threads == 1 ? 0 : 1];
      int r = checkItem_pak(s.ra(), &s.item());
      result = std::to_string(r) + " " + std::to_string(int(s.item().status.load()));
      if (r != 0) continue;
      std::mt19937_64 rng(3);
      for (int i = 0; i < 30; i++) {
        uint64_t at = rng() % c.esize;
        result += " " + s.read(at, 3000).substr(0, 40);
      }
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

}  // namespace
