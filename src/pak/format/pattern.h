// SPDX-License-Identifier: MIT
// Shell patterns over archive paths, as the PATH operands of pak take them.
//
// "*" matches any run of bytes and "?" any one byte, "/" included, so "*.txt"
// matches "a/b.txt" as unzip and bsdtar match it; "[...]" matches one byte of
// a set, with ranges ("a-z") and "!" or "^" first for the bytes not in it
// ("]" first stands for itself); "\" before a byte takes that byte literally.
// Bytes are compared as they are, no locale, no case folding.
#ifndef PAK_PATTERN_H
#define PAK_PATTERN_H

#include <string_view>

// Whether text holds any of the bytes that make a pattern ("*", "?", "[",
// "\"); text without them matches only itself.
bool isPattern_pak(std::string_view text);

// Whether the whole of text matches pattern. A "[" without its "]" is an
// ordinary byte, a "\" at the end stands for itself.
bool matchPattern_pak(std::string_view pattern, std::string_view text);

#endif  // PAK_PATTERN_H
