// SPDX-License-Identifier: MIT
// pattern_test: shell patterns match whole archive paths byte by byte, "*"
// and "?" across "/", sets with ranges and negation, "\" taking the next byte
// literally, and a "[" without its "]" as an ordinary byte.
#include "pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PatternTest, MatchesWholePaths) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"a", "a", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"*", "", true},
      {"*", "a/b/c", true},  // "*" crosses "/"
      {"*.txt", "a/b.txt", true},
      {"*.txt", "a/b.txt/c", false},
      {"*.txt", "b.txt.gz", false},
      {"a*", "a", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"?", "a", true},
      {"?", "/", true},
      {"?", "", false},
      {"a?c", "a/c", true},
      {"??", "a", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[^a]", "b", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[", "[", true},  // no "]": an ordinary byte
      {"a[b", "a[b", true},
      {"a[b", "ab", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\[a]", "[a]", true},
      {"\\\\", "\\", true},
      {"a\\", "a\\", true},  // a "\" at the end stands for itself
      {"\\a", "a", true},
      {"*\\*", "x*", true},
      {"*\\*", "xy", false},
      {"[\x80-\xff]", "\xe9", true},  // bytes above 127 compare unsigned
      {"[\x01-\x7f]", "\xe9", false},
      {"data/*/c.wav", "data/sound/fx/c.wav", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(matchPattern_pak(c.pattern, c.text), c.match);
  }
}

TEST(PatternTest, OnlyTheSpecialBytesMakeAPattern) {
  for (const char* p : {"*", "a?", "[x]", "a\\b"}) EXPECT_TRUE(isPattern_pak(p)) << p;
  for (const char* p : {"", "a/b.txt", "a]", "-!^"}) EXPECT_FALSE(isPattern_pak(p)) << p;
}

}  // namespace
