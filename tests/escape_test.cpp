// SPDX-License-Identifier: MIT
// escape_test: the rule by which every tool shows a name (format.h): which
// bytes become \xHH, and that everything else, valid UTF-8 or not, is left
// as it is; and pak's form of it (escape.h), where a backslash is "\\".
#include "escape.h"
#include "format.h"

#include <pak/pak.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

std::string shown(const std::string& bytes) {
  std::string out;
  appendEscaped_pak(&out, bytes);
  return out;
}

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string hexBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char esc[5];
    snprintf(esc, sizeof esc, "\\x%02x", c);
    out += esc;
  }
  return out;
}

TEST(EscapeTest, ShowsEachByteAsTheRuleSays) {
  const struct {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "data/maps/a.bin", "data/maps/a.bin"},
      {"a backslash is left alone", "a\\x01", "a\\x01"},
      {"0x01, the first control", "a\x01z", "a\\x01z"},
      {"0x1F, the last C0 control", "a\x1fz", "a\\x1fz"},
      {"0x20, the first printable", "a z", "a z"},
      {"0x7E, the last printable", "a~z", "a~z"},
      {"0x7F", "a\x7fz", "a\\x7fz"},
      {"controls only", "\x1b\x7f\t", "\\x1b\\x7f\\x09"},
      {"NUL stays as it is", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"U+0080, the first C1 control", "a\xc2\x80z", "a\\xc2\\x80z"},
      {"U+009B, CSI",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"U+009F, the last C1 control", "a\xc2\x9fz", "a\\xc2\\x9fz"},
      {"U+00A0 is no control", "a\xc2\xa0z", "a\xc2\xa0z"},
      {"U+00E9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"a four-byte sequence", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"U+2029 is left alone", "\xe2\x80\xa9", "\xe2\x80\xa9"},
      {"U+202A", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
      {"U+202B", "\xe2\x80\xab", "\\xe2\\x80\\xab"},
      {"U+202C", "\xe2\x80\xac", "\\xe2\\x80\\xac"},
      {"U+202D", "\xe2\x80\xad", "\\xe2\\x80\\xad"},
      {"U+202E, right-to-left override",
       "evil\xe2\x80\xae"
       "fdp.exe",
       "evil\\xe2\\x80\\xaefdp.exe"},
      {"U+202F is left alone", "\xe2\x80\xaf", "\xe2\x80\xaf"},
      {"U+2065 is left alone", "\xe2\x81\xa5", "\xe2\x81\xa5"},
      {"U+2066", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
      {"U+2067", "\xe2\x81\xa7", "\\xe2\\x81\\xa7"},
      {"U+2068", "\xe2\x81\xa8", "\\xe2\\x81\\xa8"},
      {"U+2069", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
      {"U+206A is left alone", "\xe2\x81\xaa", "\xe2\x81\xaa"},
      {"a stray 0x80", "a\x80z", "a\\x80z"},
      {"a stray 0x9F", "a\x9fz", "a\\x9fz"},
      {"a stray 0xA0 is left alone", "a\xa0z", "a\xa0z"},
      {"a stray 0xBF is left alone", "a\xbfz", "a\xbfz"},
      {"0xFF is left alone", "a\xff", "a\xff"},
      {"0xC3 alone is left alone", "a\xc3z", "a\xc3z"},
      {"a lead 0xC2 at the end", "a\xc2", "a\xc2"},
      {"0xC2 before a byte that continues nothing", "\xc2z\x80", "\xc2z\\x80"},
      {"0xC2 before a lead", "\xc2\xc2\x80", "\xc2\\xc2\\x80"},
      {"a sequence cut short leaves its continuation stray", "\xe2\x80", "\xe2\\x80"},
      {"a sequence cut short by ASCII", "\xe2\x80z", "\xe2\\x80z"},
      {"a continuation past a full sequence is stray", "\xc3\xa9\x85", "\xc3\xa9\\x85"},
      // An overlong form is no sequence: its lead is left alone and its
      // continuations 0x80 to 0x9F are stray.
      {"overlong U+0080 in three bytes", "\xe0\x82\x80", "\xe0\\x82\\x80"},
      {"overlong U+0000 in two bytes", "\xc0\x80", "\xc0\\x80"},
      {"overlong U+005F in two bytes", "\xc1\x9f", "\xc1\\x9f"},
      {"overlong U+202E in four bytes", "\xf0\x82\x80\xae", "\xf0\\x82\\x80\xae"},
      {"a surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
      {"mixed",
       "d\t/\xe2\x81\xa6"
       "caf\xc3\xa9\x85\xff\xc2\x9b\x1b[0m",
       "d\\x09/\\xe2\\x81\\xa6caf\xc3\xa9\\x85\xff\\xc2\\x9b\\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.bytes), c.shown);
    EXPECT_EQ(needsEscape_pak(c.bytes), c.shown != c.bytes);
    // Appends after what is there.
    std::string out = "pre:";
    appendEscaped_pak(&out, c.bytes);
    EXPECT_EQ(out, "pre:" + c.shown);
  }
}

// Every code point as valid UTF-8 between printable neighbours: only the
// controls and the direction marks are escaped, each of their bytes.
TEST(EscapeTest, EveryCodePoint) {
  for (uint32_t cp = 1; cp <= 0x10FFFF; cp++) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string seq = utf8(cp);
    bool escaped = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069);
    std::string want = "a" + (escaped ? hexBytes(seq) : seq) + "z";
    std::string got = shown("a" + seq + "z");
    if (got != want) {
      ADD_FAILURE() << "U+" << std::hex << cp << ": " << got;
      break;
    }
  }
}

// A name far longer than a vector register, with one byte to escape at each
// place in turn: the scan for names with nothing to escape misses none.
TEST(EscapeTest, OneSpecialByteAnywhereInALongName) {
  for (const std::string special : {"\x01", "\x7f", "\x85", "\xc2\x85", "\xe2\x80\xae"}) {
    for (size_t at = 0; at <= 100; at++) {
      std::string name = std::string(at, 'n') + special + std::string(100 - at, 'n');
      EXPECT_EQ(shown(name), std::string(at, 'n') + hexBytes(special) + std::string(100 - at, 'n'))
          << at;
      EXPECT_TRUE(needsEscape_pak(name)) << at;
    }
  }
  for (const std::string raw : {"\xc3\xa9", "\xff", "\xa0"}) {
    std::string name = std::string(70, 'n') + raw + std::string(70, 'n');
    EXPECT_EQ(shown(name), name);
    EXPECT_FALSE(needsEscape_pak(name));
  }
}

// pak's form: the same rule, and each backslash doubled, so that two names
// never show alike; the C API gives both forms.
TEST(EscapeTest, PakDoublesBackslashes) {
  const struct {
    const char* what;
    std::string bytes;
    std::string reported;  // pakextract's form
    std::string shown;     // pak's form
  } cases[] = {
      {"plain", "data/a.bin", "data/a.bin", "data/a.bin"},
      {"a newline", "a\nb", "a\\x0ab", "a\\x0ab"},
      {"the bytes a newline is shown as", "a\\x0ab", "a\\x0ab", "a\\\\x0ab"},
      {"a backslash alone", "\\", "\\", "\\\\"},
      {"two backslashes", "a\\\\b", "a\\\\b", "a\\\\\\\\b"},
      {"a Windows path", "dir\\sub\\f.txt", "dir\\sub\\f.txt", "dir\\\\sub\\\\f.txt"},
      {"a backslash at the end", "a\\", "a\\", "a\\\\"},
      {"a backslash between controls", "\x1b\\\x7f", "\\x1b\\\\x7f", "\\x1b\\\\\\x7f"},
      {"a backslash inside UTF-8 text", "caf\xc3\xa9\\\xe2\x80\xae",
       "caf\xc3\xa9\\\\xe2\\x80\\xae", "caf\xc3\xa9\\\\\\xe2\\x80\\xae"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.bytes), c.reported);
    std::string out = "pre:";
    appendShownName_pak(&out, c.bytes);
    EXPECT_EQ(out, "pre:" + c.shown);
    EXPECT_EQ(nameNeedsEscape_pak(c.bytes), c.shown != c.bytes);
    char small[8];
    EXPECT_EQ(pak_escape_name(c.bytes.data(), c.bytes.size(), small, sizeof small),
              c.shown.size());
    EXPECT_EQ(std::string(small), c.shown.substr(0, sizeof small - 1));
    std::string whole(c.shown.size() + 1, '?');
    pak_escape_name(c.bytes.data(), c.bytes.size(), &whole[0], whole.size());
    EXPECT_EQ(whole, c.shown + '\0');
    EXPECT_EQ(pak_escape(c.bytes.data(), c.bytes.size(), nullptr, 0), c.reported.size());
    // A path of the system's files: on Windows a backslash joins folders
    // and is shown as it is.
    std::string path(c.shown.size() + 8, '\0');
    path.resize(pak_escape_path(c.bytes.data(), c.bytes.size(), &path[0], path.size()));
#ifdef _WIN32
    EXPECT_EQ(path, c.reported);
#else
    EXPECT_EQ(path, c.shown);
#endif
  }
  // No two of the names show alike.
  std::set<std::string> seen;
  for (const auto& c : cases) EXPECT_TRUE(seen.insert(c.shown).second) << c.shown;
}

}  // namespace
