// SPDX-License-Identifier: MIT
// The one rule by which names are shown (format.h), and the same rule with
// backslashes doubled (escape.h).
//
// Most names are plain printable ASCII and are appended in one piece after a
// scan the compiler vectorises. A name with any other byte is walked
// sequence by sequence: a valid UTF-8 sequence is taken whole, so that its
// continuation bytes are never mistaken for stray ones, and anything else
// byte by byte.
#include "escape.h"

#include "format.h"

#include <cstddef>
#include <cstdint>

namespace {

// Whether any byte is outside 0x20 to 0x7E: the only names that can hold
// something to escape. One pass over the bytes with no early exit, so that
// it becomes a vector reduction.
bool mayNeedEscape(const std::string& bytes) {
  unsigned char special = 0;
  for (unsigned char c : bytes) special |= (unsigned char)((c < 0x20) | (c >= 0x7F));
  return special != 0;
}

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The length of the valid UTF-8 sequence that starts at bytes[i] (a byte of
// 0x80 or more) and its code point, or 0 when none starts there. The second
// byte's range excludes overlong forms (E0, F0), surrogates (ED) and code
// points past U+10FFFF (F4).
size_t utf8Sequence(const std::string& bytes, size_t i, uint32_t* code_point) {
  unsigned char lead = static_cast<unsigned char>(bytes[i]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  uint32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF: no lead
  }
  if (bytes.size() - i < length) return 0;
  unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
  if (second < low || second > high) return 0;
  value = (value << 6) | (second & 0x3F);
  for (size_t k = 2; k < length; k++) {
    unsigned char c = static_cast<unsigned char>(bytes[i + k]);
    if (!isContinuation(c)) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  *code_point = value;
  return length;
}

bool shownEscaped(uint32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) ||
         (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

// The first bytes at or after from that are shown as \xHH: returns where
// they start and sets *length to how many they are (1 to 4), or returns
// bytes.size() when there are none.
size_t nextEscaped(const std::string& bytes, size_t from, size_t* length) {
  size_t i = from;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if ((c >= 0x01 && c <= 0x1F) || c == 0x7F) {
        *length = 1;
        return i;
      }
      i++;
      continue;
    }
    uint32_t code_point = 0;
    size_t n = utf8Sequence(bytes, i, &code_point);
    if (n == 0) {
      if (c <= 0x9F) {  // a stray byte 0x80 to 0x9F
        *length = 1;
        return i;
      }
      i++;
      continue;
    }
    if (shownEscaped(code_point)) {
      *length = n;
      return i;
    }
    i += n;
  }
  return bytes.size();
}

}  // namespace

void appendEscaped_pak(std::string* out, const std::string& bytes) {
  if (!mayNeedEscape(bytes)) {
    out->append(bytes);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet appended
  size_t length = 0;
  for (size_t at = nextEscaped(bytes, 0, &length); at < bytes.size();
       at = nextEscaped(bytes, run, &length)) {
    out->append(bytes, run, at - run);
    for (size_t k = at; k < at + length; k++) {
      unsigned char c = static_cast<unsigned char>(bytes[k]);
      char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out->append(esc, 4);
    }
    run = at + length;
  }
  out->append(bytes, run, std::string::npos);
}

bool needsEscape_pak(const std::string& bytes) {
  if (!mayNeedEscape(bytes)) return false;
  size_t length = 0;
  return nextEscaped(bytes, 0, &length) < bytes.size();
}

void appendShownName_pak(std::string* out, const std::string& bytes) {
  if (bytes.find('\\') == std::string::npos) {
    appendEscaped_pak(out, bytes);
    return;
  }
  // Each run between backslashes by the rule above: a backslash is never
  // part of what it escapes.
  size_t from = 0;
  for (size_t slash = bytes.find('\\'); slash != std::string::npos;
       slash = bytes.find('\\', from)) {
    appendEscaped_pak(out, bytes.substr(from, slash - from));
    out->append("\\\\", 2);
    from = slash + 1;
  }
  appendEscaped_pak(out, bytes.substr(from));
}

bool nameNeedsEscape_pak(const std::string& bytes) {
  return bytes.find('\\') != std::string::npos || needsEscape_pak(bytes);
}

void appendShownPath_pak(std::string* out, const std::string& bytes) {
#ifdef _WIN32
  appendEscaped_pak(out, bytes);
#else
  appendShownName_pak(out, bytes);
#endif
}
