// SPDX-License-Identifier: MIT
// Shell patterns: a match with one point to go back to, the last "*" seen,
// so that no pattern takes more than pattern length × text length steps.
#include "pattern.h"

#include <cstddef>

bool isPattern_pak(std::string_view text) {
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

namespace {

// Matches the set that starts at pattern[at] (the "[") against c. Returns
// the length of the set with its brackets, or 0 when it has no "]" (the "["
// is then an ordinary byte); *in says whether c is in it.
size_t matchSet(std::string_view pattern, size_t at, unsigned char c, bool* in) {
  size_t i = at + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    i++;
  }
  bool found = false;
  bool first = true;
  for (; i < pattern.size(); first = false) {
    unsigned char lo = (unsigned char)pattern[i];
    if (lo == ']' && !first) {
      *in = found != negate;
      return i + 1 - at;
    }
    if (lo == '\\' && i + 1 < pattern.size()) lo = (unsigned char)pattern[++i];
    i++;
    unsigned char hi = lo;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      hi = (unsigned char)pattern[i + 1];
      i += 2;
      if (hi == '\\' && i < pattern.size()) hi = (unsigned char)pattern[i++];
    }
    if (lo <= c && c <= hi) found = true;
  }
  return 0;
}

}  // namespace

bool matchPattern_pak(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        if (p == pattern.size()) return true;  // a last "*" takes the rest
        continue;
      }
      if (pc == '?') {
        p++;
        t++;
        continue;
      }
      if (pc == '[') {
        bool in = false;
        size_t len = matchSet(pattern, p, (unsigned char)text[t], &in);
        if (len != 0) {
          if (in) {
            p += len;
            t++;
            continue;
          }
        } else if (text[t] == '[') {
          p++;
          t++;
          continue;
        }
      } else {
        if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[p + 1];
        if (pc == text[t]) {
          p += pattern[p] == '\\' && p + 1 < pattern.size() ? 2 : 1;
          t++;
          continue;
        }
      }
    }
    // A mismatch: the last "*" takes one byte more, or there is no match.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}
