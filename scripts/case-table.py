#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Prints the case table of src/pak/winnames.cpp: every character of the Basic
# Multilingual Plane that Windows folds to another when it compares names
# ignoring case, as ranges {first, last, delta, stride}. A character folds to
# its simple uppercase mapping where that uppercase maps back to it in lower
# case; so the micro sign, the dotless i, the long s, the final sigma and the
# title-case digraphs stay as they are, as in Windows' own table.
import unicodedata


def single(s):
    return ord(s) if len(s) == 1 else None


def upper(c):
    if 0xD800 <= c < 0xE000:
        return c
    ch = chr(c)
    u = single(ch.upper())
    if u is None:
        u = single(ch.title())  # the simple mapping of those with a long full one
    return c if u is None else u


def lower(c):
    v = single(chr(c).lower())
    return c if v is None else v


def main():
    folds = {}
    for c in range(0x10000):
        u = upper(c)
        if u != c and u < 0x10000 and lower(u) == c:
            folds[c] = u
    ranges = []
    for c, u in sorted(folds.items()):
        if ranges:
            first, last, delta, stride = ranges[-1]
            step = c - last
            if u - c == delta and (stride == step or (stride == 0 and step <= 2)):
                ranges[-1] = (first, c, delta, step)
                continue
        ranges.append((c, c, u - c, 0))
    print("// Unicode %s, %d characters." % (unicodedata.unidata_version, len(folds)))
    for first, last, delta, stride in ranges:
        print("    {0x%04X, 0x%04X, %d, %d}," % (first, last, delta, max(stride, 1)))


main()
