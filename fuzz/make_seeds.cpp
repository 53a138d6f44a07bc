// SPDX-License-Identifier: MIT
// make_seeds DIR: writes the seed archives for pak_fuzz into DIR, built by the
// tests' fixture builder, one file per shape of archive.
#include <cstdio>
#include <string>
#include <vector>

#include "pak_builder.h"

namespace {

// Takes the list by value and moves it into the archive, so a caller's braced list is built once;
// every other field keeps the default that FixtureArchive gives it.
FixtureArchive withEntries(std::vector<FixtureEntry> entries) {
  FixtureArchive a;
  a.entries = std::move(entries);
  return a;
}

// Each line ends in the offset where it starts, so no two lines are alike and the same n gives the
// same bytes on every run: the first line is 22 bytes, so the second ends in 22.
std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox " + std::to_string(s.size()) + "\n";
  // The loop adds whole lines and may pass n; text(40) builds 45 bytes and cuts them to 40.
  return s.substr(0, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // The explicit length 5 is needed because the literal starts with a NUL, where a plain
  // conversion to a string would stop.
  FixtureEntry stored = fileEntry("stored.bin", std::string("\x00\x01\x02\xff\xfe", 5) + text(40));
  stored.stored = rawDeflate(stored.data, 0);
  FixtureEntry unlike = fileEntry("types", "type 17 is a file");
  unlike.type = 17;
  FixtureEntry huge = fileEntry("huge", "x");
  // Declares 4294967295 bytes, the most 32 bits can hold, for an item whose data is one byte.
  huge.extracted_size = 0xFFFFFFFF;
  FixtureArchive partial = withEntries({dirEntry("x"), fileEntry("f", "F")});
  partial.index_tail = std::string(60, '\x07');
  FixtureArchive empty;
  empty.extracted_size = 0;
  empty.compressed_size = 0;
  empty.stored_index = "";

  const struct {
    const char* name;
    FixtureArchive archive;
  } seeds[] = {
      {"tree.pak",
       withEntries({dirEntry("data"), dirEntry("maps"), fileEntry("a.bin", "A"),
                    fileEntry("b.bin", text(300)), dirEntry("sound"), dirEntry("fx"),
                    fileEntry("c.wav", text(2000)), dirEntry("gui"), fileEntry("d", "")})},
      {"top-files.pak",
       withEntries({fileEntry("top", "T"), stored, unlike, dirEntry("x"), fileEntry("in", "I")})},
      {"dots.pak", withEntries({dirEntry(".d"), dirEntry("."), fileEntry("x.", "dots"),
                                dirEntry("./y/."), dirEntry("../.d/z"), fileEntry("/f", "s")})},
      {"climbs-out.pak", withEntries({dirEntry("a"), dirEntry("../../b")})},
      {"refused-name.pak", withEntries({dirEntry("a"), fileEntry("../../x", "out")})},
      {"huge-item.pak", withEntries({dirEntry("h"), huge})},
      {"partial-index.pak", partial},
      {"empty.pak", empty},
  };
  // The first failure ends the run, and seeds written before it stay in DIR.
  for (const auto& s : seeds) {
    std::string path = std::string(argv[1]) + "/" + s.name;
    std::string bytes = buildArchive(s.archive);
    FILE* f = fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered bytes may reach the disk only then and a full disk
    // would show up there.
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f)) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
