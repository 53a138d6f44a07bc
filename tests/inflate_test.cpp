// SPDX-License-Identifier: MIT
// inflate_test: a stream inflates only when it ends inside the declared size.
#include <gtest/gtest.h>

#include <vector>

#include "format.h"
#include "pak_builder.h"

namespace {

// Calls inflate_pak on small raw deflate streams and checks its result, 0 or -1, along with the
// bytes it leaves in the output buffer. The table test varies the input and the declared room
// around one sample text. The other two tests fill the buffer with 0xAB beforehand, so that a byte
// written where none belongs shows up.
struct InflateCase {
  const char* what;
  std::string in;
  uint32_t out_len;
  int expected;
};

TEST(InflateTest, ResultDependsOnTheStreamEndingInsideTheBuffer) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog. "
      "The quick brown fox jumps over the lazy dog.";
  const std::string stream = rawDeflate(text);
  const uint32_t n = uint32_t(text.size());
  std::string corrupt = stream;
  // Deflate reads a block header from the low bits: 0xFF gives a final-block bit of 1, then type
  // bits 11, so decoding must fail within the first three bits.
  corrupt[0] = char(0xFF);  // reserved block type 3
  const InflateCase cases[] = {
      {"exact size", stream, n, 0},
      {"one byte short", stream, n - 1, -1},
      {"room to spare", stream, n + 100, 0},
      {"trailing bytes after the stream", stream + "junkjunk", n, 0},
      {"stream cut before its end", stream.substr(0, stream.size() / 2), n, -1},
      {"corrupt block type", corrupt, n, -1},
      {"empty final block into zero bytes", emptyDeflateStream(), 0, 0},
      {"empty data stream from the deflater", rawDeflate(""), 0, 0},
      {"data into zero bytes", stream, 0, -1},
  };
  for (const InflateCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(c.out_len + 1);  // never a null pointer
    EXPECT_EQ(inflate_pak(reinterpret_cast<const uint8_t*>(c.in.data()), uint32_t(c.in.size()),
                          out.data(), c.out_len),
              c.expected);
    // The two empty streams succeed with out_len 0, below n, and have no text to compare. With
    // room to spare, out_len is 189 and only the first 89 bytes are looked at.
    if (c.expected == 0 && c.out_len >= n) {
      EXPECT_EQ(std::string(out.begin(), out.begin() + n), text);
    }
  }
}

TEST(InflateTest, NoInputLeavesTheBufferUntouched) {
  std::vector<uint8_t> out(16, 0xAB);
  // No input at all counts as success, with room or without, unlike a stream cut partway, which
  // gives -1.
  for (uint32_t out_len : {0u, 16u}) {
    EXPECT_EQ(inflate_pak(reinterpret_cast<const uint8_t*>(""), 0, out.data(), out_len), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xAB));
  }
}

TEST(InflateTest, ShortResultLeavesTheRestUnwritten) {
  std::string stream = rawDeflate("abc");
  std::vector<uint8_t> out(10, 0xAB);
  ASSERT_EQ(inflate_pak(reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size()),
                        out.data(), 10),
            0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "abc");
  // The result 0 does not tell how much was made: 3 of the 10 bytes are filled, and the other
  // seven must keep their 0xAB.
  for (size_t i = 3; i < 10; i++) EXPECT_EQ(out[i], 0xAB) << i;
}

}  // namespace
