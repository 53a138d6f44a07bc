// SPDX-License-Identifier: MIT
// The version lines every program prints for --version.
#include "version.h"

#include <zlib.h>
#ifdef PAK_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#ifndef PAK_VERSION
#define PAK_VERSION "unknown"
#endif

std::string versionText_pak(const char* program, const std::string& extra) {
  std::string text = std::string(program) + " " PAK_VERSION "\n";
  // zlib's version as the library that runs reports it, which is the one
  // linked, even where a shared zlib is newer than the header.
  text += std::string("zlib ") + zlibVersion() + "\n";
#ifdef PAK_WITH_LIBDEFLATE
  text += "libdeflate " LIBDEFLATE_VERSION_STRING "\n";
#else
  text += "libdeflate: not in this build (compression uses zlib alone)\n";
#endif
  text += extra;
  return text;
}
