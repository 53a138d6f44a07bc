// SPDX-License-Identifier: MIT
// reader_parallel_test: a large item read through pak_read gives the bytes
// and the verdict of one zlib inflate call over all of it, on one thread
// (read in order) and on 4 and 16 (inflated in chunks, forced small so that
// an item has hundreds of borders), read in small and in large pieces:
// sound items, items whose stream ends short of or runs past the declared
// size, items damaged at several places, items whose bytes do not match
// their checksum and items the archive's end cuts short. A damaged item
// gives exactly the bytes zlib makes before it refuses, then fails; read
// with PAK_READ_VERIFY_FIRST it gives nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "inflate_parallel.h"
#include "pak/pak.h"
#include "pak_builder.h"

namespace {

// Text with matches at every distance up to the window, some across chunk
// borders, and runs of fresh letters between them; n bytes.
std::string matchedText(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    if (s.size() > 1000 && gen() % 4 == 0) {
      const size_t back = 1 + gen() % std::min<size_t>(s.size(), 32768);
      const size_t len = 3 + gen() % (gen() % 8 == 0 ? 256 : 24);
      const size_t from = s.size() - back;
      for (size_t k = 0; k < len; k++) s.push_back(s[from + k]);
    } else {
      for (size_t k = 1 + gen() % 60; k > 0; k--) s.push_back(char('a' + gen() % 40));
    }
  }
  s.resize(n);
  return s;
}

// A raw deflate stream of data[0, at) flushed to a byte border, then a
// final block of the reserved type: zlib makes every byte before at, then
// refuses the stream.
std::string refusedAt(const std::string& data, size_t at) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, at) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(at);
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out + '\x07' + rawDeflate(data.substr(at));
}

// What one zlib inflate call makes of stored into cap bytes of space.
struct ZlibVerdict {
  bool sound = false;
  std::string bytes;
};
ZlibVerdict oneCall(const std::string& stored, size_t cap) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  ZlibVerdict v;
  v.bytes.assign(cap + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  zs.avail_in = uInt(stored.size());
  zs.next_out = reinterpret_cast<Bytef*>(&v.bytes[0]);
  zs.avail_out = uInt(cap);
  v.sound = inflate(&zs, Z_FINISH) == Z_STREAM_END;
  v.bytes.resize(zs.total_out);
  inflateEnd(&zs);
  return v;
}

// What a reader gave: its bytes, how it ended, and whether it opened.
struct Read {
  pak_status opened = PAK_OK;
  std::string bytes;
  pak_status status = PAK_OK;
  bool ended = false;  // pak_read returned 0 (else -1)
};

Read readEntry(pak_archive* a, size_t i, unsigned flags, size_t piece) {
  Read got;
  pak_reader* r = nullptr;
  got.opened = pak_reader_open(a, i, flags, &r);
  if (got.opened != PAK_OK) return got;
  std::vector<char> buf(piece);
  int64_t n;
  while ((n = pak_read(r, buf.data(), buf.size())) > 0) got.bytes.append(buf.data(), size_t(n));
  got.ended = n == 0;
  got.status = pak_reader_status(r);
  // A reader that has ended stays so.
  EXPECT_EQ(pak_read(r, buf.data(), buf.size()), n);
  pak_reader_close(r);
  return got;
}

class ReaderParallelTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reader_parallel_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    setItemChunk_pak(0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string write(const std::string& bytes) {
    std::string path = dir_ + "/a" + std::to_string(files_++) + ".pak";
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  std::string dir_;
  int files_ = 0;
};

struct Case {
  const char* what;
  std::string stored;
  int64_t size_change;  // the declared size against the data's
  bool checked;         // the archive carries checksums
  size_t cut;           // the archive ends this many bytes short
};

// The item's data, and the cases made of it (built once).
const std::string& caseData() {
  static const std::string data = matchedText(size_t(10) << 20, 3);
  return data;
}
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    const std::string& data = caseData();
    const std::string stored = rawDeflate(data);
    std::string mismatched = data;
    mismatched[mismatched.size() * 7 / 10] ^= 1;
    std::string overwritten = stored;
    for (size_t k = 0; k < 48; k++) overwritten[stored.size() / 2 + k] = '\xff';
    return std::vector<Case>{
        {"sound", stored, 0, false, 0},
        {"sound, checked", stored, 0, true, 0},
        {"ends short of its size, checked", stored, 5000, true, 0},
        {"runs past its size", stored, -3000, false, 0},
        {"runs past its size by one byte", stored, -1, true, 0},
        {"refused near the start", refusedAt(data, 70000), 0, false, 0},
        {"refused in the middle", refusedAt(data, data.size() / 2 + 12345), 0, true, 0},
        {"refused near the end", refusedAt(data, data.size() - 999), 0, false, 0},
        {"overwritten in the middle", overwritten, 0, false, 0},
        {"its bytes not its checksum's", rawDeflate(mismatched), 0, true, 0},
        {"cut short by the archive's end", stored, 0, false, stored.size() / 3},
    };
  }();
  return all;
}
constexpr size_t kCases = 11;

TEST_P(ReaderParallelTest, ALargeItemReadsAsOneZlibCallOnAnyThreads) {
  ASSERT_EQ(cases().size(), kCases);
  const std::string& data = caseData();
  ASSERT_GE(cases()[0].stored.size(), PAK_PARALLEL_MIN_STORED);
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.what);
  FixtureArchive fx;
  fx.entries = {fileEntry("large.bin", data)};
  fx.entries[0].stored = c.stored;
  const size_t size = size_t(int64_t(data.size()) + c.size_change);
  fx.entries[0].extracted_size = uint32_t(size);
  if (c.checked) addMetadata(&fx);
  std::string archive = buildArchive(fx);
  archive.resize(archive.size() - c.cut);
  const std::string path = write(archive);
  // zlib's call over the stored bytes, those the archive's end cuts off
  // read as zeros; what the stream leaves of the declared size reads as
  // zeros too. Zeros past the end are decided once they have made
  // PAK_ZEROS_DECIDE bytes: a prefix of zlib's bytes then, with all that
  // the bytes the archive holds make.
  const std::string held = c.stored.substr(0, c.stored.size() - c.cut);
  ZlibVerdict want = oneCall(held + std::string(c.cut, '\0'), size);
  const size_t from_held = oneCall(held, size).bytes.size();
  if (want.sound) want.bytes.resize(size, '\0');
  const bool matches = want.sound && (!c.checked || want.bytes.substr(0, data.size()) ==
                                                        data.substr(0, want.bytes.size()));

  Read first;  // one thread, read in order, in small pieces
  for (int threads : {1, 4, 16}) {
    for (size_t chunk : {size_t(0), size_t(16) << 10, size_t(4) << 10}) {
      if (threads == 1 && chunk != 0) continue;
      setItemChunk_pak(chunk);
      pak_archive* a = pak_archive_new();
      pak_set_threads(a, threads);
      ASSERT_EQ(pak_open_path(a, path.c_str()), PAK_OK) << pak_archive_error(a);
      for (size_t piece : {size_t(7000), size_t(1) << 20}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, chunks of " + std::to_string(chunk) +
                     ", pieces of " + std::to_string(piece));
        Read got = readEntry(a, 0, 0, piece);
        ASSERT_EQ(got.opened, PAK_OK);
        if (threads == 1 && piece == 7000) first = got;
        EXPECT_EQ(got.ended, matches);
        if (!want.sound && c.cut > 0) {
          EXPECT_EQ(got.status, PAK_ERR_DATA);
          EXPECT_GE(got.bytes.size(), from_held);
          EXPECT_TRUE(got.bytes == want.bytes.substr(0, got.bytes.size()));
        } else if (!want.sound) {
          // Exactly the bytes zlib makes before it refuses the stream.
          EXPECT_EQ(got.status, PAK_ERR_DATA);
          EXPECT_EQ(got.bytes.size(), want.bytes.size());
          EXPECT_TRUE(got.bytes == want.bytes);
        } else if (matches) {
          EXPECT_EQ(got.status, PAK_OK);
          EXPECT_EQ(got.bytes.size(), size);
          EXPECT_TRUE(got.bytes == want.bytes);
        } else {
          // The last piece read is held back: a prefix, then the mismatch.
          EXPECT_EQ(got.status, PAK_ERR_CHECKSUM);
          EXPECT_LT(got.bytes.size(), size);
          EXPECT_GE(got.bytes.size() + piece, size);
          EXPECT_TRUE(got.bytes == want.bytes.substr(0, got.bytes.size()));
        }
        // The same bytes and verdict as one thread in order (where the
        // checksum differs, or zeros past the archive's end are decided,
        // as far as the pieces of either go).
        EXPECT_EQ(got.status, first.status);
        if (got.status != PAK_ERR_CHECKSUM && c.cut == 0) {
          EXPECT_EQ(got.bytes.size(), first.bytes.size());
          EXPECT_TRUE(got.bytes == first.bytes);
        }

        // Decided first: all of a sound item, nothing of another.
        Read verified = readEntry(a, 0, PAK_READ_VERIFY_FIRST, piece);
        if (matches) {
          EXPECT_EQ(verified.opened, PAK_OK);
          EXPECT_TRUE(verified.ended);
          EXPECT_TRUE(verified.bytes == want.bytes);
        } else {
          EXPECT_EQ(verified.opened, want.sound ? PAK_ERR_CHECKSUM : PAK_ERR_DATA);
        }
      }
      pak_archive_free(a);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderParallelTest, ::testing::Range(size_t(0), kCases));

}  // namespace
