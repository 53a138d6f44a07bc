// SPDX-License-Identifier: MIT
// name_bytes_test: a name is bytes; valid UTF-8 lands as the name it spells
// on every system, and on Windows a name that is not UTF-8 lands as its
// Windows-1252 reading, one character per byte, while the report prints the
// archive's own bytes on both.
#include <gtest/gtest.h>

#include <string>

#include "pak_builder.h"
#include "tool_runner.h"

TEST(NameBytesTest, NamesLandAsUtf8OrByteForByte) {
  struct Case {
    const char* name;     // in the archive
    const char* windows;  // the name on disk on Windows, as UTF-8
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},                      // UTF-8 stays
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                    // a three-byte character
      {"smile\xF0\x9F\x98\x80", "smile\xF0\x9F\x98\x80"},  // a surrogate pair in UTF-16
      {"caf\xE9", "caf\xC3\xA9"},                          // not UTF-8: Windows-1252
      {"\x80uro",
       "\xE2\x82\xAC"
       "uro"},                                           // 0x80 is the euro sign there
      {"x\x81y", "x\xC2\x81y"},                          // undefined there: U+0081
      {"over\xC0\xAFlong", "over\xC3\x80\xC2\xAFlong"},  // an overlong "/" is no UTF-8
      {"\xED\xA0\x80sur",
       "\xC3\xAD\xC2\xA0\xE2\x82\xAC"
       "sur"},  // nor is a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureArchive a;
    a.entries = {fileEntry(c.name, "x")};
    Sandbox box;
    ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
    EXPECT_EQ(run.status, 0) << run.err;
#ifdef _WIN32
    const std::string on_disk = c.windows;
#else
    const std::string on_disk = c.name;
#endif
    EXPECT_EQ(listTree(box.work()), (std::map<std::string, std::string>{{on_disk, "x"}}));
  }
}
