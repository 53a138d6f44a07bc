// SPDX-License-Identifier: MIT
// What --version prints in every program: the program's own version, then
// the compression libraries it was built with, one per line.
#pragma once

#include <string>

// "PROGRAM VERSION\nzlib X\nlibdeflate Y\n", with `extra` (lines ending in
// '\n', such as libfuse's in pak) after the libraries. A build without
// libdeflate says that it compresses with zlib alone.
std::string versionText_pak(const char* program, const std::string& extra = std::string());
