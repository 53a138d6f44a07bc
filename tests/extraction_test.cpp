// SPDX-License-Identifier: MIT
// extraction_test: every file item is read, reported, inflated and written
// exactly, and an item that fails leaves nothing half done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// The length is compared first because s.size() - tail.size() would wrap around when s is the
// shorter string. An empty tail matches anything.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds the archive, writes it into the sandbox and runs the extractor in box.work(). The archive
// lands beside that directory, not in it, so listTree(box.work()) holds only what a test put there
// and what the run made.
ToolRun extract(Sandbox& box, const FixtureArchive& a, const RunLimits& limits = {}) {
  return runExtractor(box.writeArchive(buildArchive(a)), box.work(), limits);
}

// Compares standard error as a whole, so a changed label, space or blank line fails here. The
// directory item prints nothing of its own and shows only as the "d/" before the second name.
TEST(ExtractionTest, ReportIsExact) {
  FixtureEntry top = fileEntry("top", "");
  // Giving the stream explicitly fixes the compressed size at 2 for both items. That is why the
  // second item's position in the report is 2: it starts right after the first one's two bytes.
  top.stored = emptyDeflateStream();
  // Each field gets its own value, so two fields printed in the wrong order cannot go unnoticed.
  // The last one is then set to all ones, to show that a value with the top bit set prints as
  // eight digits and no sign.
  for (int i = 0; i < 9; i++) top.v[i] = 0x11111111u * uint32_t(i + 1);
  top.v[8] = 0xFFFFFFFF;
  FixtureEntry inner = fileEntry("in", "");
  inner.stored = emptyDeflateStream();
  // 17 is printed as 0x00000011: the report gives types in hexadecimal.
  inner.type = 17;
  FixtureArchive a;
  // An entry takes 53 bytes plus its name here: 56 for "top", 54 for "d" and 55 for "in", 165
  // together. PLEN counts the index bytes still to come after the item, so it is 54 + 55 = 109 =
  // 0x6d after "top" and 0 after the last entry.
  a.entries = {top, dirEntry("d"), inner};  // entries of 56, 54 and 55 bytes
  Sandbox box;
  ToolRun run = extract(box, a);
  std::string index = buildIndex(a);
  // The index is deflated again here to learn its stored size, so the expected text holds only
  // while buildArchive compresses the index to the same length.
  std::string expected = sizeLines(165, uint32_t(rawDeflate(index).size())) +
                         "\n"
                         "ITEM POSITION        : 0x00000000\n"
                         "ITEM EXTRACTED SIZE  : 0x00000000\n"
                         "ITEM COMPRESSED SIZE : 0x00000002\n"
                         "ITEM TYPE            : 0x00000000\n"
                         "ITEM V0              : 0x11111111\n"
                         "ITEM V1              : 0x22222222\n"
                         "ITEM V2              : 0x33333333\n"
                         "ITEM V3              : 0x44444444\n"
                         "ITEM V4              : 0x55555555\n"
                         "ITEM V5              : 0x66666666\n"
                         "ITEM V6              : 0x77777777\n"
                         "ITEM V7              : 0x88888888\n"
                         "ITEM V8              : 0xffffffff\n"
                         "ITEM FILENAME        : top\n"
                         "PLEN                 : 0x0000006d\n"
                         "\n"
                         "ITEM POSITION        : 0x00000002\n"
                         "ITEM EXTRACTED SIZE  : 0x00000000\n"
                         "ITEM COMPRESSED SIZE : 0x00000002\n"
                         "ITEM TYPE            : 0x00000011\n"
                         "ITEM V0              : 0x00000000\n"
                         "ITEM V1              : 0x00000000\n"
                         "ITEM V2              : 0x00000000\n"
                         "ITEM V3              : 0x00000000\n"
                         "ITEM V4              : 0x00000000\n"
                         "ITEM V5              : 0x00000000\n"
                         "ITEM V6              : 0x00000000\n"
                         "ITEM V7              : 0x00000000\n"
                         "ITEM V8              : 0x00000000\n"
                         "ITEM FILENAME        : d/in\n"
                         "PLEN                 : 0x00000000\n";
  // Guards the literal 165 above: if the fixture's layout changes, this fails beside the report
  // and points to the cause.
  EXPECT_EQ(index.size(), 165u);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, expected);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(listTree(box.work()), (Tree{{"top", ""}, {"d/", ""}, {"d/in", ""}}));
}

// Type 16 alone marks a directory. 17, 48 and 0xFFFFFFFF all have the bit of value 16 set (48 is
// 32 + 16), so code that tested that bit instead of comparing the whole value would take them for
// directories.
TEST(ExtractionTest, EveryTypeButSixteenIsAFile) {
  for (uint32_t type : {0u, 1u, 17u, 48u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    FixtureEntry f = fileEntry("f", "payload");
    f.type = type;
    FixtureArchive a;
    a.entries = {f};
    Sandbox box;
    ToolRun run = extract(box, a);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(listTree(box.work()), (Tree{{"f", "payload"}}));
  }
}

TEST(ExtractionTest, DirectoryItemsAreNeitherReportedNorRead) {
  POSIX_ONLY("limits on a program's address space or file size");
  // Sizes that could not be allocated and a position far past the end.
  FixtureEntry d = dirEntry("d");
  d.position = 0xFFFFFFF0;
  d.extracted_size = 0xFFFFFFFF;
  d.compressed_size = 0xFFFFFFFF;
  FixtureArchive a;
  a.entries = {d};
  Sandbox box;
  RunLimits limits;
  // 1 GiB is well below the 4 GiB the item declares, so an attempt to allocate either size would
  // fail and the run would not end with status 0.
  limits.address_space = 1ll << 30;
  ToolRun run = extract(box, a, limits);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.find("ITEM"), std::string::npos);
  EXPECT_EQ(listTree(box.work()), (Tree{{"d/", ""}}));
}

// One archive holding a single file item, and the exact bytes it must leave on disk.
struct ContentCase {
  const char* what;
  FixtureEntry entry;   // a file item named "f"
  std::string content;  // what f holds afterwards
};

// Overrides what the archive says about an entry without touching its data. std::nullopt leaves
// the value to be worked out from the data. Both fields are assigned on each call, so a nullopt
// also clears an override the entry already had.
FixtureEntry withSizes(FixtureEntry e, std::optional<uint32_t> extracted,
                       std::optional<std::string> stored) {
  e.extracted_size = extracted;
  e.stored = stored;
  return e;
}

// The declared size decides the length of the file and the stream only fills its start: 40 bytes
// of data declared as 45 give the 40 bytes and five zeros. The opposite case, a stream longer than
// declared, is an error and belongs to the failure cases below.
TEST(ExtractionTest, FileContents) {
  const std::string data = "some bytes to write, some bytes to write";
  const ContentCase cases[] = {
      {"plain", fileEntry("f", data), data},
      {"both sizes 0: empty, no inflation", withSizes(fileEntry("f", ""), 0, std::string()), ""},
      {"fewer bytes than declared: zero tail",
       withSizes(fileEntry("f", data), uint32_t(data.size() + 5), std::nullopt),
       data + std::string(5, '\0')},
      {"nothing stored but a size declared: zeros",
       withSizes(fileEntry("f", ""), 10, std::string()), std::string(10, '\0')},
      {"junk after the stream is ignored",
       withSizes(fileEntry("f", data), std::nullopt, rawDeflate(data) + "junk"), data},
      {"an empty stream", withSizes(fileEntry("f", ""), 0, emptyDeflateStream()), ""},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // These 38 bytes are longer than the empty and the ten-byte results, so writing over the old
    // file without cutting it would leave a visible tail.
    writeFile(box.work() + "/f", "an older, longer file that is replaced");
    FixtureArchive a;
    a.entries = {c.entry};
    ToolRun run = extract(box, a);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listTree(box.work()), (Tree{{"f", c.content}}));
  }
}

// Both files resolve to d/f. The order of the items in the archive decides the result, so any
// change to how items are scheduled has to keep it.
TEST(ExtractionTest, LaterItemOfTheSameNameWins) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("f", "first"), fileEntry("f", "second")};
  Sandbox box;
  ToolRun run = extract(box, a);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(listTree(box.work()), (Tree{{"d/", ""}, {"d/f", "second"}}));
}

// 255 bytes is the usual limit for one path component. If a replacement is first written under a
// temporary name, that name cannot be the final one with something added, as it would be too long
// to create.
TEST(ExtractionTest, ReplacesFilesWhoseNamesReachTheLengthLimit) {
  const std::string name(255, 'n');
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry(name, "new")};
  Sandbox box;
  mkdir((box.work() + "/d").c_str(), 0755);
  writeFile(box.work() + "/d/" + name, "old");
  ToolRun run = extract(box, a);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listTree(box.work()), (Tree{{"d/", ""}, {"d/" + name, "new"}}));
}

TEST(ExtractionTest, NewFilesGetTheDefaultPermissions) {
  POSIX_ONLY("permission bits");
  FixtureArchive a;
  a.entries = {fileEntry("new", "N"), fileEntry("old", "O")};
  Sandbox box;
  writeFile(box.work() + "/old", "x");
  // 0600 differs from the default, so the check below shows that a replaced file does not keep the
  // mode of the old one.
  chmod((box.work() + "/old").c_str(), 0600);
  // The extractor inherits the mask from this process. Setting it makes the expected mode
  // independent of the caller's: 0666 without 022 is 0644. It is restored straight after the run,
  // before an ASSERT can leave the test.
  mode_t mask = umask(022);
  ToolRun run = extract(box, a);
  umask(mask);
  ASSERT_EQ(run.status, 0);
  for (const char* name : {"new", "old"}) {
    struct stat st;
    ASSERT_EQ(stat((box.work() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
}

// An archive whose last item must fail, with the text the run must end on.
struct FailureCase {
  const char* what;
  std::vector<FixtureEntry> entries;
  std::string message;  // the last thing on standard error
  bool reported;        // whether the failing item's report comes before it
};

TEST(ExtractionTest, FailuresEndTheRunAndLeaveOldFilesAlone) {
  const std::string data = "0123456789abcdef0123456789abcdef";
  // Names are joined to the current directory before they are judged. After "d", the name "e/.."
  // becomes d/e/.., which is d itself, and after "g" the name "../g" is g again, so neither can be
  // opened as a file. "nodir/f" fails because no directory item makes nodir.
  const FailureCase cases[] = {
      {"inflates to more than declared",
       {withSizes(fileEntry("f", data), uint32_t(data.size() - 1), std::nullopt)},
       "Failed to inflate.\n",
       true},
      {"corrupt data",
       {withSizes(fileEntry("f", data), std::nullopt, std::string("\xff\xff"))},
       "Failed to inflate.\n",
       true},
      {"data past the end of the archive",
       [&] {
         // The position has to be set after fileEntry returns, so a lambda called on the spot
         // builds the list. 1000 is far beyond the end of this small archive.
         FixtureEntry e = fileEntry("f", data);
         e.position = 1000;
         return std::vector<FixtureEntry>{e};
       }(),
       "Failed to inflate.\n", true},
      {"an empty name", {fileEntry("", data)}, "Failed to open file.\n", true},
      {"a name ending in /", {fileEntry("f/", data)}, "Failed to open file.\n", true},
      {"a name ending in /.",
       {dirEntry("d"), fileEntry("x/.", data)},
       "Failed to open file.\n",
       true},
      {"a name that resolves to its directory",
       {dirEntry("d"), fileEntry("e/..", data)},
       "Failed to open file.\n",
       true},
      {"an empty name under a prefix",
       {dirEntry("d"), fileEntry("", data)},
       "Failed to open file.\n",
       true},
      {"a missing output directory", {fileEntry("nodir/f", data)}, "Failed to open file.\n", true},
      {"a name that is a directory already",
       {dirEntry("g"), fileEntry("../g", data)},
       "Failed to open file.\n",
       true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // Some cases aim at this file and others never name it; its contents must survive both.
    writeFile(box.work() + "/f", "old contents");
    FixtureArchive a;
    a.entries = c.entries;
    Tree before = listTree(box.work());
    ToolRun run = extract(box, a);
    EXPECT_EQ(run.status, 255);
    // The PLEN line is the end of an item's report. Its value is 0 because the failing item is the
    // last entry in each case, so a new case has to keep it last.
    EXPECT_TRUE(
        endsWith(run.err, (c.reported ? "PLEN                 : 0x00000000\n" : "") + c.message))
        << run.err;
    Tree after = listTree(box.work());
    // Operator[] adds an empty string for a path that is gone, so a deleted file shows up as a
    // mismatch with its old contents.
    for (const auto& [path, content] : before) {
      if (content.empty()) continue;  // directories made by the run itself
      EXPECT_EQ(after[path], content) << path;
    }
    // No file may exist that was not there before, which also catches a temporary or half-written
    // one. Directories, whose keys end in "/", may be new, since the items ahead of the failing
    // one are carried out.
    for (const auto& [path, content] : after) {
      if (!path.empty() && path.back() != '/') {
        EXPECT_TRUE(before.count(path)) << path;
      }
    }
  }
}

// The order is report, inflation, then refusal, so the report of a refused item is complete. The
// check follows the path as a whole: "a/../../x" goes down one level and up two, and so ends
// outside although it starts inside. The refusal message escapes the name just as the report does.
TEST(ExtractionTest, NamesOutsideAreRefusedAfterReportAndInflation) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {{"..", ".."},
               {"../x", "../x"},
               {"/x", "/x"},
               {"a/../../x", "a/../../x"},
               {"../\xe2\x80\xae\x01", "../\\xe2\\x80\\xae\\x01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    FixtureArchive a;
    a.entries = {fileEntry(c.name, "data")};
    ToolRun run = extract(box, a);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(endsWith(run.err, std::string("ITEM FILENAME        : ") + c.shown +
                                      "\nPLEN                 : 0x00000000\n"
                                      "Refused to write outside the working directory: " +
                                      c.shown + "\n"))
        << run.err;
    // The listing starts at the root, one level above the working directory, because that is where
    // "../x" would land. Comparing a.pak as well shows that the archive itself is unchanged.
    EXPECT_EQ(listTree(box.root()), (Tree{{"a.pak", buildArchive(a)}, {"work/", ""}}));
  }
  // A failed inflation comes first.
  Sandbox box;
  FixtureArchive a;
  // Four bytes declared as one cannot inflate, and the name is refused too; the message tells
  // which check ran first.
  a.entries = {withSizes(fileEntry("..", "data"), 1, std::nullopt)};
  ToolRun run = extract(box, a);
  EXPECT_TRUE(endsWith(run.err, "Failed to inflate.\n"));
}

// The same "/x" is refused when no directory precedes it. Under "d" it is joined to "d//x", a
// relative path; the report keeps both slashes and the file system treats them as one.
TEST(ExtractionTest, SlashUnderAPrefixStaysInside) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("/x", "X")};
  Sandbox box;
  ToolRun run = extract(box, a);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("ITEM FILENAME        : d//x\n"), std::string::npos);
  EXPECT_EQ(listTree(box.work()), (Tree{{"d/", ""}, {"d/x", "X"}}));
}

// Bytes that would act on a terminal, or reorder the text after them, are
// shown as \xHH in the report; everything else, and the files themselves,
// keep the stored bytes.
TEST(ExtractionTest, NamesAreEscapedInTheReportOnly) {
  POSIX_ONLY("names with bytes that Windows refuses in a name");
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\x1b[2Jb\x7f\x01\xc3\xa9", "a\\x1b[2Jb\\x7f\\x01\xc3\xa9"},
      {"evil\xe2\x80\xae"
       "fdp.exe",
       "evil\\xe2\\x80\\xaefdp.exe"},
      {"\xe2\x81\xa6iso\xe2\x81\xa9 \xe2\x80\xa9",
       "\\xe2\\x81\\xa6iso\\xe2\\x81\\xa9 \xe2\x80\xa9"},
      {"c1\xc2\x9b"
       "31m\xc2\xa0",
       "c1\\xc2\\x9b31m\xc2\xa0"},
      {"stray\x85\xff\xa0\xc3", "stray\\x85\xff\xa0\xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    FixtureArchive a;
    // The directory's name holds a tab, so the prefix has to be escaped as well as the item's own
    // name.
    a.entries = {dirEntry("d\t"), fileEntry(c.name, "X")};
    Sandbox box;
    ToolRun run = extract(box, a);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("ITEM FILENAME        : d\\x09/" + c.shown + "\n"), std::string::npos)
        << run.err;
    // The tree is compared with the raw bytes: escaping is for display and must not reach the
    // paths that are created.
    EXPECT_EQ(listTree(box.work()), (Tree{{"d\t/", ""}, {"d\t/" + c.name, "X"}}));
  }
}

// The decoy is as long as the real data, 13 bytes, so it would inflate without error and only the
// contents tell the two apart.
TEST(ExtractionTest, DataPastFourGibibytesIsReadFromItsPlace) {
  // The index is stored with 300 bytes of padding after its stream, and the
  // item lies at position 0xFFFFFF00: its data starts past 4 GiB. Wrapped to
  // 32 bits the offset would land inside the padding, which holds a decoy.
  FixtureEntry f = fileEntry("far", "the real data");
  std::string stored = rawDeflate(f.data);
  f.position = 0xFFFFFF00;
  // Nothing is stored through the builder, which would otherwise need an archive of 4 GiB in
  // memory. The compressed size is therefore set by hand, and the bytes are written into the file
  // further down.
  f.stored = "";
  f.compressed_size = uint32_t(stored.size());
  FixtureArchive a;
  a.entries = {f};
  std::string index = rawDeflate(buildIndex(a));
  std::string decoy = rawDeflate("a decoy!!!!!!");
  a.stored_index = index + std::string(300, '\0');
  std::string archive = buildArchive(a);
  // Positions count from the end of the stored index, which follows 40 bytes of header. The sum is
  // done in 64 bits, as it exceeds 32.
  uint64_t offset = 40 + a.stored_index->size() + uint64_t(0xFFFFFF00);
  // With an index stream of n bytes, the offset is 40 + n + 300 + 0xFFFFFF00. Less 2^32 that is n
  // + 84, which is 44 bytes into the padding and leaves 256 for the decoy.
  size_t wrapped = size_t(offset - (1ull << 32));
  archive.replace(wrapped, decoy.size(), decoy);

  Sandbox box;
  std::string path = box.writeArchive(archive);
  // Opened without O_TRUNC, as the header, index and decoy already in the file must stay.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Writing far past the end extends the file. The gap reads as zeros and takes no disk space
  // where the file system supports holes.
  ASSERT_EQ(pwrite(fd, stored.data(), stored.size(), (long long)offset), (long long)stored.size());
  close(fd);
  ToolRun run = runExtractor(path, box.work());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listTree(box.work()), (Tree{{"far", "the real data"}}));
}

TEST(ExtractionTest, WriteFailureIsReportedAndKeepsTheOldFile) {
  POSIX_ONLY("limits on a program's address space or file size");
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = char((i * 7919) >> 3);
  RunLimits limits;
  // The 200000 bytes of "big" do not fit under this limit and "small" does, so the first item
  // succeeds and the second fails during output. The archive is written by the test itself, which
  // the limit does not cover.
  limits.file_size = 65536;
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "replacing a file" : "a new file");
    Sandbox box;
    FixtureArchive a;
    a.entries = {fileEntry("ok", "small"), fileEntry("big", big)};
    std::string archive = box.writeArchive(buildArchive(a));
    if (existed) writeFile(box.work() + "/big", "old contents");
    ToolRun run = runExtractor(archive, box.work(), limits);
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(endsWith(run.err, "Failed to write file.\n")) << run.err;
    // The item finished before the failure stays, and no part of "big" may be left under any name.
    Tree expected = {{"ok", "small"}};
    if (existed) expected["big"] = "old contents";
    EXPECT_EQ(listTree(box.work()), expected);
  }
}

TEST(ExtractionTest, HugeDeclaredSizesCostNoMemory) {
  POSIX_ONLY("limits on a program's address space or file size");
  // Under a 256 MiB address-space limit: a 4 GiB declared size is a file
  // extended to that size, not a buffer, and takes no disk for its zeros; a
  // 4 GiB stored size reads only as far as the stream goes.
  FixtureEntry huge_out = fileEntry("out", "x");
  huge_out.extracted_size = 0xFFFFFFFF;
  FixtureEntry huge_in = fileEntry("in", "y");
  huge_in.compressed_size = 0xFFFFFFFF;
  FixtureArchive a;
  // The order matters for the second run below: "in" must be done before "out" fails, or the final
  // tree would lack it.
  a.entries = {huge_in, huge_out};
  // Run with one thread and with four, since each way of working has to keep within the memory
  // limit.
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    // The extractor inherits the variable from this process. It is removed right after the run so
    // that it does not reach later tests.
    setenv("PAKEXTRACT_THREADS", threads, 1);
    Sandbox box;
    RunLimits limits;
    limits.address_space = 256ll << 20;
    ToolRun run = extract(box, a, limits);
    unsetenv("PAKEXTRACT_THREADS");
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat((box.work() + "/out").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 0xFFFFFFFFull);
#ifndef _WIN32
    // st_blocks counts units of 512 bytes. Under 1 MiB in use for a file of nearly 4 GiB means
    // that the zeros were never written out.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1ull << 20);
#endif
    EXPECT_EQ(readFile(box.work() + "/in"), "y");
    // Past a file size limit, the extension fails like a write.
    Sandbox limited;
    // 1 MiB holds "in" easily but not the declared size of "out". The address-space limit set
    // above still applies.
    limits.file_size = 1 << 20;
    setenv("PAKEXTRACT_THREADS", threads, 1);
    run = extract(limited, a, limits);
    unsetenv("PAKEXTRACT_THREADS");
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(endsWith(run.err, "Failed to write file.\n")) << run.err;
    // "out" must be gone altogether, although its single real byte would have fitted; only the
    // extension failed.
    EXPECT_EQ(listTree(limited.work()), (Tree{{"in", "y"}}));
  }
}

TEST(ExtractionTest, TreeComesBackByteForByte) {
  // Directories nest and climb; the files hold text, binary and nothing.
  std::string binary;
  // The product wraps at 32 bits and its top byte is kept, giving 0x00, 0x9E, 0x3C and so on. The
  // bytes are the same on each run, include NUL, and would expose any text conversion on the way.
  for (int i = 0; i < 100000; i++) binary += char((i * 2654435761u) >> 24);
  FixtureArchive a;
  // "sounds" comes after files in assets/images and "music" after one in assets/sounds/fx, yet
  // both belong directly under assets: one climb of one level and one of two. The music file
  // starts 500 bytes into the image's data, so swapping the two contents would be noticed.
  a.entries = {fileEntry("README", "top level\n"),
               dirEntry("assets"),
               dirEntry("images"),
               fileEntry("logo.png", binary),
               fileEntry("empty", ""),
               dirEntry("sounds"),
               dirEntry("fx"),
               fileEntry("boom.wav", std::string(50000, 'b')),
               dirEntry("music"),
               fileEntry("theme.ogg", binary.substr(500))};
  Tree expected = {
      {"README", "top level\n"},   {"assets/", ""},
      {"assets/images/", ""},      {"assets/images/logo.png", binary},
      {"assets/images/empty", ""}, {"assets/sounds/", ""},
      {"assets/sounds/fx/", ""},   {"assets/sounds/fx/boom.wav", std::string(50000, 'b')},
      {"assets/music/", ""},       {"assets/music/theme.ogg", binary.substr(500)}};
  Sandbox box;
  ToolRun run = extract(box, a);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(listTree(box.work()), expected);
}

}  // namespace
