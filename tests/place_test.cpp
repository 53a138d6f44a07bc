// SPDX-License-Identifier: MIT
// place_test: placement gives every entry its resolved path, report text and
// refusal from the entry order alone, touching no disk.
#include "place.h"

#include <gtest/gtest.h>

#include "pak_builder.h"

namespace {

// One placed entry, written compactly: "d PATH", "f PATH <REPORT>", with
// " dir" for a file that names a directory and "refused TEXT" for the stop.
std::vector<std::string> placeAll(const std::vector<FixtureEntry>& entries,
                                  const std::string& tail = "") {
  FixtureArchive a;
  a.entries = entries;
  // Bytes that follow the built entries as they are, so that a test can end the index in the
  // middle of an entry.
  a.index_tail = tail;
  std::string index = buildIndex(a);
  PakPlacer placer;
  startPlacing_pak(&placer, reinterpret_cast<const uint8_t*>(index.data()), uint32_t(index.size()));
  std::vector<std::string> out;
  // One entry is reused for the whole walk, so what a test needs from it is copied into out before
  // the next call overwrites it.
  PakPlacedEntry e;
  while (placeNext_pak(&placer, &e) == 1) {
    if (e.refused) {
      out.push_back("refused " + std::string(e.refusedPath()));
      // The loop goes on after a refusal instead of leaving: an entry placed behind it would show
      // up in out and break the comparison, which is what the "never" entries in the cases are
      // for.
      continue;
    }
    // A directory shows its resolved path alone, so its report text is not compared. One that
    // resolves to the top gives "d " with nothing after it.
    if (e.directory)
      out.push_back("d " + std::string(e.path()));
    else
      out.push_back("f " + std::string(e.path()) + " <" + std::string(e.reportPath()) + ">" + (e.names_directory ? " dir" : ""));
  }
  EXPECT_EQ(placeNext_pak(&placer, &e), 0) << "the walk stays ended";
  return out;
}

// A directory entry that follows a file first climbs to one level below the top, counting
// directory entries and not resolved levels. After a, .., b, c and a file the count is 4, so e
// climbs 3; the prefix a/../b/c resolves to only two levels, and the climb is refused.
TEST(PlaceTest, EntriesLandWhereTheWalkPutsThem) {
  const struct {
    const char* what;
    std::vector<FixtureEntry> entries;
    std::vector<std::string> placed;
  } cases[] = {
      {"nesting, then climbs after files",
       {dirEntry("data"), dirEntry("maps"), fileEntry("a.bin", ""), dirEntry("sound"),
        dirEntry("fx"), fileEntry("c.wav", ""), dirEntry("gui")},
       {"d data", "d data/maps", "f data/maps/a.bin <data/maps/a.bin>", "d data/sound",
        "d data/sound/fx", "f data/sound/fx/c.wav <data/maps/../sound/fx/c.wav>", "d data/gui"}},
      {"files at the top, dot levels",
       {fileEntry("top", ""), dirEntry("."), fileEntry("./x", ""), dirEntry("a/./b")},
       {"f top <top>", "d ", "f x <././x>", "d a/b"}},
      {"names that name a directory",
       {fileEntry("", ""), dirEntry("d"), fileEntry("x/", ""), fileEntry("x/.", ""),
        fileEntry("e/..", ""), fileEntry("..", "")},
       {"f  <> dir", "d d", "f d/x <d/x/> dir", "f d/x <d/x/.> dir", "f d <d/e/..> dir",
        "f  <d/..> dir"}},
      {"a slash under a prefix stays inside",
       {dirEntry("d"), fileEntry("/x", "")},
       {"d d", "f d/x <d//x>"}},
      {"a file climbing out is refused and ends the walk",
       {dirEntry("d"), fileEntry("../../x", ""), fileEntry("never", "")},
       {"d d", "refused d/../../x"}},
      {"a name beginning with / at the top is refused",
       {fileEntry("/etc/passwd", ""), fileEntry("never", "")},
       {"refused /etc/passwd"}},
      {"a directory named .. is refused", {dirEntry(".."), dirEntry("never")}, {"refused ../"}},
      {"an empty directory name at the start makes the prefix /", {dirEntry("")}, {"refused /"}},
      {"a climb of the prefix past the top is refused",
       {dirEntry("a"), dirEntry(".."), dirEntry("b"), dirEntry("c"), fileEntry("f", ""),
        dirEntry("e")},
       {"d a", "d ", "d b", "d b/c", "f b/c/f <a/../b/c/f>", "refused a/../b/c/../../../e/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(placeAll(c.entries), c.placed);
  }
}

TEST(PlaceTest, LongReportPathsShowTheResolvedPrefix) {
  std::string deep(200, 'd');
  std::string name(100, 'n');
  std::vector<std::string> placed = placeAll(
      {dirEntry(deep), dirEntry("x"), fileEntry("f", ""), dirEntry("y"), fileEntry(name, "")});
  // Stops here on a short result, since the checks below index up to placed[4].
  ASSERT_EQ(placed.size(), 5u);
  // The text is deep/x/../y/ + name, 308 bytes; the report names the file.
  EXPECT_EQ(placed[4], "f " + deep + "/y/" + name + " <" + deep + "/y/" + name + ">");
  // No climb comes before this file, so its report and its resolved path are the same text.
  EXPECT_EQ(placed[2], "f " + deep + "/x/f <" + deep + "/x/f>");
}

TEST(PlaceTest, AnUnterminatedNameEndsTheIndexQuietly) {
  std::string tail(60, 'x');  // a record and a name without its NUL
  EXPECT_EQ(placeAll({dirEntry("d"), fileEntry("f", "")}, tail),
            (std::vector<std::string>{"d d", "f d/f <d/f>"}));
  // These bytes are all NUL, yet no entry may come of them. A file with an empty name would be
  // placed and listed, so the index has to end before such a name is found.
  EXPECT_EQ(placeAll({dirEntry("d")}, std::string(52, '\0')), (std::vector<std::string>{"d d"}));
}

}  // namespace
