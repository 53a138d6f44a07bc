// SPDX-License-Identifier: MIT
// Windows' rules for names: the characters and device names it refuses, and
// its comparison of names ignoring case.
#include "winnames.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// Windows-1252's bytes 0x80-0x9F; the rest are the same code points as
// bytes. The five it leaves undefined stand for themselves, as Windows reads
// them.
const char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The characters that fold to another: first..last, every stride-th of them,
// folds to itself + delta. Written by scripts/case-table.py.
struct CaseRange {
  char16_t first, last;
  // Wider than 16 bits because some distances need it: 0xAB70 with delta -38864 gives 0x13A0.
  int32_t delta;
  // A stride of 2 covers runs where the two cases alternate: in 0x0101..0x012F, 0x0101 folds to
  // 0x0100 while 0x0102, already upper case, is skipped.
  uint8_t stride;
};
// Ranges must stay sorted by first and must not overlap, since upperUnit finds them by binary
// search and tests a single candidate.
const CaseRange kFolds[] = {
    {0x0061, 0x007A, -32, 1},    {0x00E0, 0x00F6, -32, 1},    {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1},    {0x0101, 0x012F, -1, 2},     {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2},     {0x014B, 0x0177, -1, 2},     {0x017A, 0x017E, -1, 2},
    {0x0180, 0x0180, 195, 1},    {0x0183, 0x0185, -1, 2},     {0x0188, 0x0188, -1, 1},
    {0x018C, 0x018C, -1, 1},     {0x0192, 0x0192, -1, 1},     {0x0195, 0x0195, 97, 1},
    {0x0199, 0x0199, -1, 1},     {0x019A, 0x019A, 163, 1},    {0x019E, 0x019E, 130, 1},
    {0x01A1, 0x01A5, -1, 2},     {0x01A8, 0x01A8, -1, 1},     {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1},     {0x01B4, 0x01B6, -1, 2},     {0x01B9, 0x01B9, -1, 1},
    {0x01BD, 0x01BD, -1, 1},     {0x01BF, 0x01BF, 56, 1},     {0x01C6, 0x01C6, -2, 1},
    {0x01C9, 0x01C9, -2, 1},     {0x01CC, 0x01CC, -2, 1},     {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1},    {0x01DF, 0x01EF, -1, 2},     {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1},     {0x01F9, 0x021F, -1, 2},     {0x0223, 0x0233, -1, 2},
    {0x023C, 0x023C, -1, 1},     {0x023F, 0x0240, 10815, 1},  {0x0242, 0x0242, -1, 1},
    {0x0247, 0x024F, -1, 2},     {0x0250, 0x0250, 10783, 1},  {0x0251, 0x0251, 10780, 1},
    {0x0252, 0x0252, 10782, 1},  {0x0253, 0x0253, -210, 1},   {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1},   {0x0259, 0x0259, -202, 1},   {0x025B, 0x025B, -203, 1},
    {0x025C, 0x025C, 42319, 1},  {0x0260, 0x0260, -205, 1},   {0x0261, 0x0261, 42315, 1},
    {0x0263, 0x0263, -207, 1},   {0x0265, 0x0265, 42280, 1},  {0x0266, 0x0266, 42308, 1},
    {0x0268, 0x0268, -209, 1},   {0x0269, 0x0269, -211, 1},   {0x026A, 0x026A, 42308, 1},
    {0x026B, 0x026B, 10743, 1},  {0x026C, 0x026C, 42305, 1},  {0x026F, 0x026F, -211, 1},
    {0x0271, 0x0271, 10749, 1},  {0x0272, 0x0272, -213, 1},   {0x0275, 0x0275, -214, 1},
    {0x027D, 0x027D, 10727, 1},  {0x0280, 0x0280, -218, 1},   {0x0282, 0x0282, 42307, 1},
    {0x0283, 0x0283, -218, 1},   {0x0287, 0x0287, 42282, 1},  {0x0288, 0x0288, -218, 1},
    {0x0289, 0x0289, -69, 1},    {0x028A, 0x028B, -217, 1},   {0x028C, 0x028C, -71, 1},
    {0x0292, 0x0292, -219, 1},   {0x029D, 0x029D, 42261, 1},  {0x029E, 0x029E, 42258, 1},
    {0x0371, 0x0373, -1, 2},     {0x0377, 0x0377, -1, 1},     {0x037B, 0x037D, 130, 1},
    {0x03AC, 0x03AC, -38, 1},    {0x03AD, 0x03AF, -37, 1},    {0x03B1, 0x03C1, -32, 1},
    {0x03C3, 0x03CB, -32, 1},    {0x03CC, 0x03CC, -64, 1},    {0x03CD, 0x03CE, -63, 1},
    {0x03D7, 0x03D7, -8, 1},     {0x03D9, 0x03EF, -1, 2},     {0x03F2, 0x03F2, 7, 1},
    {0x03F3, 0x03F3, -116, 1},   {0x03F8, 0x03F8, -1, 1},     {0x03FB, 0x03FB, -1, 1},
    {0x0430, 0x044F, -32, 1},    {0x0450, 0x045F, -80, 1},    {0x0461, 0x0481, -1, 2},
    {0x048B, 0x04BF, -1, 2},     {0x04C2, 0x04CE, -1, 2},     {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2},     {0x0561, 0x0586, -48, 1},    {0x10D0, 0x10FA, 3008, 1},
    {0x10FD, 0x10FF, 3008, 1},   {0x13F8, 0x13FD, -8, 1},     {0x1D79, 0x1D79, 35332, 1},
    {0x1D7D, 0x1D7D, 3814, 1},   {0x1D8E, 0x1D8E, 35384, 1},  {0x1E01, 0x1E95, -1, 2},
    {0x1EA1, 0x1EFF, -1, 2},     {0x1F00, 0x1F07, 8, 1},      {0x1F10, 0x1F15, 8, 1},
    {0x1F20, 0x1F27, 8, 1},      {0x1F30, 0x1F37, 8, 1},      {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2},      {0x1F60, 0x1F67, 8, 1},      {0x1F70, 0x1F71, 74, 1},
    {0x1F72, 0x1F75, 86, 1},     {0x1F76, 0x1F77, 100, 1},    {0x1F78, 0x1F79, 128, 1},
    {0x1F7A, 0x1F7B, 112, 1},    {0x1F7C, 0x1F7D, 126, 1},    {0x1F80, 0x1F87, 8, 1},
    {0x1F90, 0x1F97, 8, 1},      {0x1FA0, 0x1FA7, 8, 1},      {0x1FB0, 0x1FB1, 8, 1},
    {0x1FB3, 0x1FB3, 9, 1},      {0x1FC3, 0x1FC3, 9, 1},      {0x1FD0, 0x1FD1, 8, 1},
    {0x1FE0, 0x1FE1, 8, 1},      {0x1FE5, 0x1FE5, 7, 1},      {0x1FF3, 0x1FF3, 9, 1},
    {0x214E, 0x214E, -28, 1},    {0x2170, 0x217F, -16, 1},    {0x2184, 0x2184, -1, 1},
    {0x24D0, 0x24E9, -26, 1},    {0x2C30, 0x2C5F, -48, 1},    {0x2C61, 0x2C61, -1, 1},
    {0x2C65, 0x2C65, -10795, 1}, {0x2C66, 0x2C66, -10792, 1}, {0x2C68, 0x2C6C, -1, 2},
    {0x2C73, 0x2C73, -1, 1},     {0x2C76, 0x2C76, -1, 1},     {0x2C81, 0x2CE3, -1, 2},
    {0x2CEC, 0x2CEE, -1, 2},     {0x2CF3, 0x2CF3, -1, 1},     {0x2D00, 0x2D25, -7264, 1},
    {0x2D27, 0x2D27, -7264, 1},  {0x2D2D, 0x2D2D, -7264, 1},  {0xA641, 0xA66D, -1, 2},
    {0xA681, 0xA69B, -1, 2},     {0xA723, 0xA72F, -1, 2},     {0xA733, 0xA76F, -1, 2},
    {0xA77A, 0xA77C, -1, 2},     {0xA77F, 0xA787, -1, 2},     {0xA78C, 0xA78C, -1, 1},
    {0xA791, 0xA793, -1, 2},     {0xA794, 0xA794, 48, 1},     {0xA797, 0xA7A9, -1, 2},
    {0xA7B5, 0xA7C3, -1, 2},     {0xA7C8, 0xA7CA, -1, 2},     {0xA7D1, 0xA7D1, -1, 1},
    {0xA7D7, 0xA7D9, -1, 2},     {0xA7F6, 0xA7F6, -1, 1},     {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1}, {0xFF41, 0xFF5A, -32, 1},
};

// Finds the last range starting at or below c, then checks that c is really a member. 0x0103 lands
// in 0x0101..0x012F at offset 2, a multiple of the stride, and becomes 0x0102; 0x0102 sits at
// offset 1 and is returned unchanged.
char32_t upperUnit(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  if (c > 0xFFFF) return c;  // a surrogate pair: its units have no case
  const CaseRange* end = std::end(kFolds);
  // upper_bound gives the first range that starts after c, so the one before it is the only range
  // that can hold c.
  const CaseRange* r = std::upper_bound(std::begin(kFolds), end, c,
                                        [](char32_t v, const CaseRange& x) { return v < x.first; });
  if (r == std::begin(kFolds)) return c;
  --r;
  // c can lie in a gap after the range, as 0x00F7 does between 0x00F6 and 0x00F8, or between two
  // strides; either way it folds to itself.
  if (c > r->last || (c - r->first) % r->stride != 0) return c;
  // The sum is signed because delta may be negative. For 0x00FF it is 255 + 121 = 376, which is
  // 0x0178.
  return char32_t(int32_t(c) + r->delta);
}

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF). Returns false when s is not valid UTF-8.
bool decodeUtf8(std::string_view s, std::u32string* out) {
  // On failure *out is left with the characters decoded so far, so a caller must discard it.
  out->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out->push_back(b);
      i++;
      continue;
    }
    size_t n;
    // least is the smallest code point that needs this many bytes; anything below it is an
    // overlong form.
    char32_t c, least;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1, c = b & 0x1F, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, c = b & 0x0F, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, c = b & 0x07, least = 0x10000;
    } else {
      // A continuation byte with no lead, 0xC0, 0xC1, or 0xF5 and above.
      return false;
    }
    // Keeps s[i + k] below inside the view. The subtraction cannot wrap, as i is less than
    // s.size() here.
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // The lead byte alone does not settle these: E0 80 80 decodes to 0, below 0x800; ED A0 80 to
    // the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out->push_back(c);
    i += n + 1;
  }
  return true;
}

// The characters one level stands for.
void decodeLevel(std::string_view level, std::u32string* out) {
  // The choice is made for the whole level: one invalid sequence makes every byte of it read as
  // Windows-1252, including those that formed valid UTF-8.
  if (decodeUtf8(level, out)) return;
  out->clear();
  for (char ch : level) {
    // char may be signed; without the cast, bytes from 0x80 up could turn negative and miss the
    // table.
    unsigned char b = static_cast<unsigned char>(ch);
    out->push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
}

// Takes the shortest form for c: 0xC4 becomes C3 84. Folding can change the length, as U+0250
// takes two bytes and its upper case U+2C6F three.
void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xF0 | (c >> 18));
    *out += char(0x80 | ((c >> 12) & 0x3F));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

char32_t asciiUpper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Whether the level names a device: its part before the first ".", less
// trailing spaces, is a device's name in any case.
bool isDevice(std::string_view level) {
  // Every device name begins with one of these letters.
  switch (level[0]) {
    // The switch reads level[0], so level must not be empty; windowsRefusesLevel_pak returns
    // before calling with an empty one. A device name added below with another initial needs its
    // letter here in both cases.
    case 'A':
    case 'a':
    case 'C':
    case 'c':
    case 'L':
    case 'l':
    case 'N':
    case 'n':
    case 'P':
    case 'p':
      break;
    default:
      return false;
  }
  std::u32string chars;
  // Decoding first lets the superscript digits match in either encoding: C2 B9 and a lone B9 both
  // become U+00B9.
  decodeLevel(level, &chars);
  // find gives npos when there is no ".", and min turns that into the full length.
  size_t end = std::min(chars.find(U'.'), chars.size());
  while (end > 0 && chars[end - 1] == U' ') end--;
  // The shortest name compared below has 3 characters (NUL), the longest 7 (CONOUT$).
  if (end < 3 || end > 7) return false;
  std::u32string base;
  for (size_t i = 0; i < end; i++) base += asciiUpper(chars[i]);
  if (base == U"CON" || base == U"PRN" || base == U"AUX" || base == U"NUL" || base == U"CONIN$" ||
      base == U"CONOUT$")
    return true;
  // Exactly four characters are required, so "COM" and "COM10" are not devices, and base[3] below
  // exists.
  if (end != 4 || (base.compare(0, 3, U"COM") != 0 && base.compare(0, 3, U"LPT") != 0))
    return false;
  char32_t n = base[3];
  return (n >= U'0' && n <= U'9') || n == U'\u00B9' || n == U'\u00B2' || n == U'\u00B3';
}

}  // namespace

bool windowsRefusesLevel_pak(std::string_view level) {
  if (level.empty()) return false;
  // Raw bytes are enough here: the refused characters are all ASCII, and bytes of multi-byte UTF-8
  // characters are 0x80 or above.
  for (char ch : level) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x20) return true;
    switch (b) {
      case '\\':
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        return true;
      default:
        break;
    }
  }
  if (level.back() == '.' || level.back() == ' ') return true;
  return isDevice(level);
}

bool windowsRefusesPath_pak(std::string_view path) {
  size_t start = 0;
  // With <=, the level after the last "/" is visited too, even when empty. For "a/b" start goes 0,
  // 2, 4 and the loop ends.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (windowsRefusesLevel_pak(path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

// path must not view *out, which is cleared before path is read. Levels are folded one by one, so
// each may use its own encoding: byte E4 and the bytes C3 A4 both become U+00E4, fold to U+00C4
// and are written as C3 84.
void foldWindowsCase_pak(std::string_view path, std::string* out) {
  out->clear();
  out->reserve(path.size());
  std::u32string chars;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view level = path.substr(start, slash - start);
    if (start != 0) *out += '/';
    // A shortcut for plain levels; upperUnit treats characters below 0x80 the same way, so both
    // branches agree.
    bool ascii = std::all_of(level.begin(), level.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (ascii) {
      for (char ch : level) *out += char(asciiUpper(static_cast<unsigned char>(ch)));
    } else {
      decodeLevel(level, &chars);
      for (char32_t c : chars) appendUtf8(out, upperUnit(c));
    }
    start = slash + 1;
  }
}
