// SPDX-License-Identifier: MIT
// cli_test: pak lists, tests, prints and extracts exactly what pakextract
// extracts from the same archive, goes on past damaged items, and never
// writes outside the folder it is given.
//
// Most checks are differential: each archive of a table is extracted by
// pakextract in one sandbox, and every subcommand of pak is run on it and
// compared with that tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "format.h"
#include "pak_builder.h"
#include "place.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// What the closing line of `pak test` adds for an archive without the
// metadata block.
constexpr char kNoChecksums[] =
    " (the archive carries no checksums: only the streams were checked)";

ToolRun pak(const std::vector<std::string>& args, const std::string& cwd,
            const RunLimits& limits = {}) {
  std::vector<std::string> all = {"pak"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(PAK_PATH, all, cwd, limits);
}

std::vector<std::string> splitLines(const std::string& text, char end = '\n') {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == end) {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The escaped form pakextract's report and pak's messages use: the library's
// rule, which escape_test pins down byte by byte.
std::string escapedName(const std::string& s) {
  std::string out;
  appendEscaped_pak(&out, s);
  return out;
}

// The path text of the last item pakextract reported, escaped as it shows it.
std::string lastReportedText(const std::string& err) {
  const std::string label = "ITEM FILENAME        : ";
  size_t at = err.rfind(label);
  if (at == std::string::npos) return "";
  size_t start = at + label.size();
  return err.substr(start, err.find('\n', start) - start);
}

// The same path resolved, as pak shows it.
std::string lastReportedPath(const std::string& err) {
  std::string text = lastReportedText(err);
  PakPathLevels levels;
  if (resolvePath_pak(&levels, text.data(), text.size()) != 0) return "<outside>";
  return levels.resolved;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

FixtureEntry sized(FixtureEntry e, std::optional<uint32_t> extracted,
                   std::optional<std::string> stored) {
  e.extracted_size = extracted;
  e.stored = stored;
  return e;
}

struct ArchiveCase {
  const char* what;
  std::vector<FixtureEntry> entries;
};

// Archives of every shape the walk and the item reader care about.
std::vector<ArchiveCase> archiveCases() {
  const std::string text = repeat("a line of text that deflates well\n", 40);
  std::string binary;
  for (int i = 0; i < 3000; i++) binary += char((i * 7919) >> 3);
  const std::string deflated = rawDeflate(text);
  std::vector<ArchiveCase> cases = {
      {"nesting and a climb back to the top",
       {dirEntry("data"), dirEntry("maps"), fileEntry("a.bin", binary), dirEntry("sound"),
        dirEntry("fx"), fileEntry("c.wav", text), fileEntry("d.wav", "")}},
      {"a climb after a file at depth three",
       {dirEntry("a"), dirEntry("b"), dirEntry("c"), fileEntry("f", "1"), dirEntry("d"),
        fileEntry("g", "2")}},
      {"names that climb but stay inside",
       {dirEntry("x"), dirEntry("y/../z"), fileEntry("../w/../f", "up one"),
        fileEntry("./g", "dot"), dirEntry("."), fileEntry("h", "h")}},
      {"a directory that resolves to the top", {dirEntry("a/.."), fileEntry("top", "t")}},
      {"deep and long paths",
       [] {
         std::vector<FixtureEntry> e;
         for (int i = 0; i < 25; i++) e.push_back(dirEntry(std::string(120, char('a' + i))));
         e.push_back(fileEntry(std::string(100, 'f'), "deep"));
         e.push_back(dirEntry("top"));
         e.push_back(fileEntry(std::string(255, 'n'), "long name"));
         return e;
       }()},
      {"control bytes in names",
       {dirEntry("d\x01r"), fileEntry("tab\there", "t"), fileEntry("del\x7f", "d"),
        fileEntry("esc\x1b[31m", "e")}},
      {"direction marks, C1 controls and stray bytes in names",
       {dirEntry("rtl\xe2\x80\xae"), fileEntry("c1\xc2\x9b", "c"), fileEntry("stray\x85", "s"),
        fileEntry("iso\xe2\x81\xa6", "i"), fileEntry("caf\xc3\xa9\xff", "r")}},
      {"duplicate paths: the last one wins",
       {dirEntry("d"), fileEntry("f", "first"), fileEntry("f", "second"), dirEntry("e"),
        fileEntry("../f", "third"), dirEntry("d"), fileEntry("g", "g")}},
      {"empty files",
       {fileEntry("empty", ""), sized(fileEntry("none", ""), 0, std::string()),
        sized(fileEntry("stream", ""), 0, emptyDeflateStream())}},
      {"short streams are padded with zeros",
       {sized(fileEntry("short", "abc"), 100, std::nullopt),
        sized(fileEntry("nothing", ""), 70000, std::string()),
        sized(fileEntry("junk after", text), std::nullopt, deflated + "junk")}},
      {"a large file in many pieces",
       {fileEntry("big", repeat(binary, 400)), fileEntry("after", "x")}},
      {"a corrupt item",
       {fileEntry("ok", "fine"),
        sized(fileEntry("bad", text), std::nullopt, std::string("\xff\xff")),
        fileEntry("later", "later")}},
      {"an item larger than declared",
       {fileEntry("ok", "fine"),
        sized(fileEntry("big", text), uint32_t(text.size() - 1), std::nullopt),
        fileEntry("later", "later")}},
      {"a stream cut short",
       {dirEntry("d"), sized(fileEntry("cut", text), std::nullopt, deflated.substr(0, 10)),
        fileEntry("later", "later")}},
      {"a damaged item over an earlier good one",
       {fileEntry("f", "good"), sized(fileEntry("f", text), std::nullopt, std::string("\xff"))}},
      {"data past the end of the archive",
       [&] {
         FixtureEntry e = fileEntry("far", text);
         e.position = 100000;
         return std::vector<FixtureEntry>{fileEntry("near", "n"), e};
       }()},
      {"a directory climbing out", {dirEntry("a"), fileEntry("f", "1"), dirEntry("../../up")}},
      {"a file climbing out", {dirEntry("a"), fileEntry("ok", "1"), fileEntry("../../x", "2")}},
      {"an absolute name", {fileEntry("ok", "1"), fileEntry("/tmp/pak-cli-test-abs", "2")}},
      {"a climb of the prefix past the top",
       {dirEntry("a/.."), dirEntry("b/.."), dirEntry("c"), fileEntry("f", "1"), dirEntry("d"),
        fileEntry("g", "2")}},
      {"a file named like a directory", {fileEntry("ok", "1"), fileEntry("x/.", "2")}},
      {"an empty name", {dirEntry("d"), fileEntry("", "x"), fileEntry("after", "a")}},
      {"a file where the archive made a directory",
       {dirEntry("g"), fileEntry("../g", "x"), fileEntry("after", "a")}},
      {"a directory where the archive wrote a file",
       {fileEntry("x", "file"), dirEntry("x"), fileEntry("y", "y")}},
      {"a file in a folder nobody made", {fileEntry("nodir/f", "x")}},
  };
  return cases;
}

// Whether every name of c lands under its own bytes (not so on Windows for
// names that are not UTF-8, or that hold control bytes).
bool namesLandAsTheirBytes(const ArchiveCase& c) {
  for (const FixtureEntry& e : c.entries)
    if (!landsAsItsBytes(e.name)) return false;
  return true;
}

// What pakextract did with one archive.
struct Reference {
  ToolRun run;
  Tree tree;
  std::string archive;  // path of the archive in the sandbox
  bool inflate_failed = false;
};

Reference reference(Sandbox& box, const std::vector<FixtureEntry>& entries) {
  FixtureArchive a;
  a.entries = entries;
  Reference r;
  r.archive = box.writeArchive(buildArchive(a));
  r.run = runExtractor(r.archive, box.work());
  r.tree = listTree(box.work());
  r.inflate_failed = endsWith(r.run.err, "Failed to inflate.\n");
  return r;
}

TEST(CliTest, ListShowsThePathsPakextractCreates) {
  for (const ArchiveCase& c : archiveCases()) {
    SCOPED_TRACE(c.what);
    if (!namesLandAsTheirBytes(c)) continue;  // Windows: names read as Windows-1252
    Sandbox box;
    Reference ref = reference(box, c.entries);
    ToolRun list = pak({"list", ref.archive}, box.root());
    ToolRun raw = pak({"list", "-0", ref.archive}, box.root());
    std::set<std::string> shown, expected_shown, raw_paths, expected_raw;
    for (const std::string& p : splitLines(list.out)) shown.insert(p);
    for (const std::string& p : splitLines(raw.out, '\0')) raw_paths.insert(p);
    for (const auto& [path, content] : ref.tree) {
      expected_shown.insert(escapedName(path));
      expected_raw.insert(path);
    }
    if (ref.run.status == 0 || list.status != 0) {
      // Where pakextract succeeds, and where the listing stops at the entry
      // pakextract stops at, the two agree exactly.
      EXPECT_EQ(shown, expected_shown);
      EXPECT_EQ(raw_paths, expected_raw);
    } else {
      // pakextract stopped at an item that does not inflate or cannot be
      // written where it lands; the listing goes on.
      EXPECT_TRUE(
          std::includes(shown.begin(), shown.end(), expected_shown.begin(), expected_shown.end()));
    }
    if (ref.run.status == 0 || ref.inflate_failed) {
      EXPECT_EQ(list.status, 0) << list.err;
      EXPECT_EQ(list.err, "");
    }
    if (ref.run.err.find("Refused to write outside") != std::string::npos) {
      EXPECT_EQ(list.status, 1);
    }
    if (list.status != 0) {
      EXPECT_EQ(splitLines(list.err).size(), 1u) << list.err;
      EXPECT_EQ(list.err.rfind("pak: " + ref.archive + ": ", 0), 0u) << list.err;
    }
  }
}

TEST(CliTest, ExtractLeavesPakextractsTree) {
  for (const ArchiveCase& c : archiveCases()) {
    SCOPED_TRACE(c.what);
    if (!namesLandAsTheirBytes(c)) continue;  // Windows: names read as Windows-1252
    Sandbox box;
    Reference ref = reference(box, c.entries);
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(threads);
      Sandbox out;
      ToolRun run =
          pak({"extract", "-j", threads, "-C", out.work() + "/into", ref.archive}, box.root());
      Tree tree = listTree(out.work() + "/into");
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status == 0, ref.run.status == 0) << run.err;
      if (ref.run.status == 0 || ref.run.err.find("Refused to write") != std::string::npos) {
        EXPECT_EQ(tree, ref.tree);
      } else {
        // pakextract stopped at an item that does not inflate or cannot be
        // written; pak goes on. Everything pakextract wrote before it is
        // there, and the failed item's path as an earlier entry left it, or
        // not at all.
        for (const auto& [path, content] : ref.tree) {
          auto it = tree.find(path);
          ASSERT_NE(it, tree.end()) << path;
          EXPECT_EQ(it->second, content) << path;
        }
        std::string failed = lastReportedPath(ref.run.err);
        if (!ref.tree.count(failed)) {
          EXPECT_EQ(tree.count(failed), 0u) << failed;
        }
        // Named by its path, or, where it names a directory, as the walk built it.
        EXPECT_TRUE(run.err.find(escapedName(failed) + ": ") != std::string::npos ||
                    run.err.find(lastReportedText(ref.run.err) + ": ") != std::string::npos)
            << run.err;
      }
      // Nothing beside the folder it was given.
      EXPECT_EQ(listTree(out.root()).count("work/into/"), 1u);
      EXPECT_EQ(listTree(out.root()).size(), listTree(out.work()).size() + 1);
    }
    EXPECT_FALSE(pathExists("/tmp/pak-cli-test-abs"));
  }
}

TEST(CliTest, CatWritesThePakextractBytes) {
  for (const ArchiveCase& c : archiveCases()) {
    SCOPED_TRACE(c.what);
    if (!namesLandAsTheirBytes(c)) continue;  // Windows: names read as Windows-1252
    Sandbox box;
    Reference ref = reference(box, c.entries);
    std::vector<std::string> all = {"cat", ref.archive};
    std::string joined;
    for (const auto& [path, content] : ref.tree) {
      if (path.back() == '/') continue;
      SCOPED_TRACE(escapedName(path));
      ToolRun one = pak({"cat", ref.archive, path}, box.root());
      // A damaged later entry of the path is named; the bytes are the ones
      // extraction left.
      if (!ref.inflate_failed) {
        EXPECT_EQ(one.status, 0) << one.err;
      }
      EXPECT_EQ(one.out, content);
      // As pak shows it, for names with control bytes.
      ToolRun shown = pak({"cat", ref.archive, escapedName(path)}, box.root());
      EXPECT_EQ(shown.out, content);
      all.push_back(path);
      joined += content;
    }
    ToolRun run = pak(all, box.root());
    if (all.size() > 2) {
      EXPECT_EQ(run.out, joined);
    }
  }
}

TEST(CliTest, TestFailsWherePakextractFailsToInflate) {
  for (const ArchiveCase& c : archiveCases()) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    Reference ref = reference(box, c.entries);
    ToolRun run = pak({"test", ref.archive}, box.root());
    std::vector<std::string> failures;
    for (const std::string& line : splitLines(run.out)) {
      // An item cut short by the end of the archive is named as truncated.
      const std::string damaged = ": does not inflate within its declared size";
      size_t cut = line.find(": truncated: ");
      if (endsWith(line, damaged)) cut = line.size() - damaged.size();
      if (cut != std::string::npos) failures.push_back(line.substr(0, cut));
    }
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_NE(splitLines(run.out).back().find(" tested: "), std::string::npos);
    if (ref.inflate_failed) {
      ASSERT_FALSE(failures.empty()) << run.out;
      EXPECT_EQ(failures[0], escapedName(lastReportedPath(ref.run.err)));
      EXPECT_EQ(run.status, 1);
    } else {
      EXPECT_EQ(failures, std::vector<std::string>()) << run.out;
    }
    if (ref.run.status == 0) {
      EXPECT_EQ(run.status, 0) << run.out;
    }
    if (ref.run.err.find("Refused to write outside") != std::string::npos) {
      EXPECT_EQ(run.status, 1) << run.out;
    }
    // No file is written.
    EXPECT_EQ(listTree(box.root()).size(), listTree(box.work()).size() + 2);
  }
}

TEST(CliTest, TestNamesShortItemsWithoutFailing) {
  Sandbox box;
  FixtureArchive a;
  a.entries = {sized(fileEntry("short", "abc"), 10, std::nullopt), fileEntry("ok", "x")};
  ToolRun run = pak({"test", box.writeArchive(buildArchive(a))}, box.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "short: its data ends 7 bytes short of its declared 10; extraction adds zeros\n"
            "2 files tested: 0 failed, 1 short, 0 truncated" + std::string(kNoChecksums) +
                "\n");
}

TEST(CliTest, DamagedHeadersAndIndexes) {
  FixtureArchive good;
  good.entries = {fileEntry("f", "x")};
  FixtureArchive bad_magic = good;
  bad_magic.magic = "ZIP!";
  FixtureArchive bad_index = good;
  bad_index.stored_index = std::string("\xff\xff\xff\xff", 4);
  FixtureArchive small_index = good;
  small_index.extracted_size = 10;
  // An index whose stored bytes the archive ends in the middle of.
  FixtureArchive long_index = good;
  long_index.entries.push_back(fileEntry(std::string(200, 'n'), "y"));
  const std::string whole_index = buildArchive(long_index);
  const uint32_t stored_index = uint32_t(rawDeflate(buildIndex(long_index)).size());
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"a header cut short", "PAK", "the header: truncated: 37 of its 40 bytes are missing"},
      {"too short for a header", "PA!", "too short for a PAK header"},
      {"another magic", buildArchive(bad_magic), "not a PAK archive"},
      {"a damaged index", buildArchive(bad_index), "the index is damaged"},
      {"an index larger than declared", buildArchive(small_index), "the index is damaged"},
      {"an index cut short", whole_index.substr(0, 40 + stored_index / 2),
       ("the index: truncated: " + std::to_string(stored_index - stored_index / 2) + " of its " +
        std::to_string(stored_index) + " stored bytes are missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string archive = box.writeArchive(c.bytes);
    for (const char* sub : {"list", "test", "cat", "extract"}) {
      SCOPED_TRACE(sub);
      ToolRun run = pak({sub, archive, "f"}, box.work());
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err.rfind("pak: " + archive + ": ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(listTree(box.work()), Tree());
    }
  }
  Sandbox box;
  ToolRun run = pak({"list", box.root() + "/missing.pak"}, box.work());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "pak: " + box.root() + "/missing.pak: cannot open: No such file or directory\n");
}

TEST(CliTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"list"},
      {"list", "-x", "a.pak"},
      {"list", "--long", "a.pak"},
      {"test"},
      {"test", "-j"},
      {"list", "a.pak", "-q"},
      {"extract", "-k", "a.pak", "-C"},
      {"test", "-j", "0", "a.pak"},
      {"cat", "a.pak"},
      {"extract"},
      {"extract", "-C"},
      {"extract", "-j", "x", "a.pak"},
  };
  Sandbox box;
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    ToolRun run = pak(args, box.work());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("pak: ", 0), 0u) << run.err;
    // One line, and where the usage is; not the usage itself.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_NE(run.err.find("\nTry 'pak help"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("usage: pak"), std::string::npos) << run.err;
  }
  for (const std::vector<std::string>& help :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"list", "--help"},
                                             {"extract", "--help"},
                                             {"test", "--help"},
                                             {"cat", "--help"}}) {
    ToolRun run = pak(help, box.work());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: pak", 0), 0u);
    EXPECT_EQ(run.err, "");
  }
  ToolRun version = pak({"--version"}, box.work());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pak ", 0), 0u);
}

FixtureArchive selectionArchive() {
  FixtureArchive a;
  a.entries = {fileEntry("top", "t"),       dirEntry("data"),      dirEntry("maps"),
               fileEntry("a.bin", "a"),     dirEntry("sound"),     dirEntry("fx"),
               fileEntry("c.wav", "c"),     dirEntry("sound\x01"), fileEntry("odd", "o"),
               dirEntry("rtl\xe2\x80\xae"), fileEntry("r", "r")};
  return a;
}

#ifdef _WIN32
TEST(CliTest, MountSaysItIsNotInTheWindowsBuild) {
  Sandbox box;
  ToolRun run = pak({"mount", "a.pak", "mnt"}, box.work());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "pak: mount: this build of pak has no mount support\n");
  EXPECT_EQ(listTree(box.work()), Tree());
}

// Two entries whose paths differ only in case are one file on Windows: list
// names both (status 0), extract names both and leaves the later (status
// 1), cat finds the file in any case.
TEST(CliTest, PathsThatAreOneOnWindowsAreNamedByListAndExtract) {
  FixtureArchive a;
  a.entries = {fileEntry("Readme.txt", "first"), fileEntry("readme.txt", "second"),
               fileEntry("other", "o")};
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(a));
  const std::string said = "pak: " + archive +
                           ": Readme.txt: the same name as readme.txt on Windows; the later "
                           "entry wins\n";
  ToolRun list = pak({"list", archive}, box.root());
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Readme.txt\nreadme.txt\nother\n");
  EXPECT_EQ(list.err, said);
  ToolRun only = pak({"list", archive, "other"}, box.root());
  EXPECT_EQ(only.err, "");
  ToolRun extract = pak({"extract", "-q", "-C", box.work() + "/x", archive}, box.root());
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(extract.err, said);
  EXPECT_EQ(listTree(box.work() + "/x"), (Tree{{"other", "o"}, {"readme.txt", "second"}}));
  for (const std::string& spelled : {"README.TXT", "Readme.txt", "readme.txt"}) {
    ToolRun cat = pak({"cat", archive, spelled}, box.root());
    EXPECT_EQ(cat.status, 0) << spelled << cat.err;
    EXPECT_EQ(cat.out, "second") << spelled;
  }
}
#endif

TEST(CliTest, PathArgumentsSelectEntriesAtOrBelowThem) {
  const struct {
    std::vector<std::string> paths;
    Tree tree;
  } cases[] = {
      {{"data/sound"},
       {{"data/", ""}, {"data/sound/", ""}, {"data/sound/fx/", ""}, {"data/sound/fx/c.wav", "c"}}},
      {{"data/sound/"},
       {{"data/", ""}, {"data/sound/", ""}, {"data/sound/fx/", ""}, {"data/sound/fx/c.wav", "c"}}},
      {{"data/sound/fx/c.wav"},
       {{"data/", ""}, {"data/sound/", ""}, {"data/sound/fx/", ""}, {"data/sound/fx/c.wav", "c"}}},
      {{"top", "data/maps"},
       {{"top", "t"}, {"data/", ""}, {"data/maps/", ""}, {"data/maps/a.bin", "a"}}},
      {{"data/sound\\x01"}, {{"data/", ""}, {"data/sound\x01/", ""}, {"data/sound\x01/odd", "o"}}},
      {{"data/sound\x01"}, {{"data/", ""}, {"data/sound\x01/", ""}, {"data/sound\x01/odd", "o"}}},
      {{"data/rtl\\xe2\\x80\\xae"},
       {{"data/", ""}, {"data/rtl\xe2\x80\xae/", ""}, {"data/rtl\xe2\x80\xae/r", "r"}}},
      {{"data/rtl\xe2\x80\xae/r"},
       {{"data/", ""}, {"data/rtl\xe2\x80\xae/", ""}, {"data/rtl\xe2\x80\xae/r", "r"}}},
  };
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(selectionArchive()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    bool lands = true;
    for (const auto& entry : c.tree) lands = lands && landsAsItsBytes(entry.first);
    if (!lands) continue;  // Windows refuses control bytes in names
    Sandbox out;
    std::vector<std::string> args = {"extract", "-C", out.work(), archive};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    ToolRun run = pak(args, box.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listTree(out.work()), c.tree);
    // The listing selects the same entries, less the folders above.
    std::vector<std::string> list_args = {"list", archive};
    list_args.insert(list_args.end(), c.paths.begin(), c.paths.end());
    ToolRun list = pak(list_args, box.root());
    EXPECT_EQ(list.status, 0);
    for (const std::string& line : splitLines(list.out)) {
      bool in_tree = false;
      for (const auto& [path, content] : c.tree) in_tree |= escapedName(path) == line;
      EXPECT_TRUE(in_tree) << line;
    }
  }
  ToolRun missing = pak({"extract", "-C", box.work(), archive, "data/nothing"}, box.root());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pak: " + archive + ": data/nothing: not in the archive\n");
  EXPECT_EQ(listTree(box.work()), Tree());
  ToolRun list_missing = pak({"list", archive, "nothing", "top"}, box.root());
  EXPECT_EQ(list_missing.status, 1);
  EXPECT_EQ(list_missing.out, "top\n");
}

TEST(CliTest, CatOfWhatIsNoFile) {
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(selectionArchive()));
  ToolRun run = pak({"cat", archive, "top", "data/maps", "nothing", "data/maps/a.bin"}, box.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ta");
  EXPECT_EQ(run.err, "pak: " + archive + ": data/maps: is a directory, not a file\n" +
                         "pak: " + archive + ": nothing: not in the archive\n");
  FixtureArchive damaged;
  damaged.entries = {sized(fileEntry("bad", "some data"), std::nullopt, std::string("\xff"))};
  std::string bad = box.writeArchive(buildArchive(damaged), "bad.pak");
  ToolRun failed = pak({"cat", bad, "bad"}, box.root());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "pak: " + bad + ": bad: does not inflate within its declared size\n");
}

// Names are shown escaped, an escaped character as the \xHH of each of its
// bytes; with -0 they are the stored bytes.
TEST(CliTest, ListShowsNamesEscapedAndRawWithNul) {
  POSIX_ONLY("a name with a control byte, which Windows cannot hold");
  const std::string dir = "rtl\xe2\x80\xae";
  const std::vector<std::string> names = {
      "evil\xe2\x80\xae"
      "fdp.exe",
      "c1\xc2\x9b", "stray\x85\x01", "caf\xc3\xa9\xff"};
  FixtureArchive a;
  a.entries = {dirEntry(dir)};
  for (const std::string& n : names) a.entries.push_back(fileEntry(n, n));
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  ToolRun list = pak({"list", archive}, box.root());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "rtl\\xe2\\x80\\xae/\n"
            "rtl\\xe2\\x80\\xae/evil\\xe2\\x80\\xaefdp.exe\n"
            "rtl\\xe2\\x80\\xae/c1\\xc2\\x9b\n"
            "rtl\\xe2\\x80\\xae/stray\\x85\\x01\n"
            "rtl\\xe2\\x80\\xae/caf\xc3\xa9\xff\n");
  ToolRun raw = pak({"list", "-0", archive}, box.root());
  EXPECT_EQ(raw.status, 0) << raw.err;
  std::string want = dir + "/" + '\0';
  for (const std::string& n : names) want += dir + "/" + n + '\0';
  EXPECT_EQ(raw.out, want);
}

TEST(CliTest, ListLongFormAndTotals) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), sized(fileEntry("f", "abcd"), 8, std::nullopt),
               sized(fileEntry("z", ""), 0, std::string())};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  ToolRun run = pak({"list", "-l", archive}, box.root());
  uint32_t stored = uint32_t(rawDeflate("abcd").size());
  char f_line[128];
  // The ratio is the share of space saved.
  snprintf(f_line, sizeof f_line, "%10u %10u %5.1f%%  d/f\n", 8u, stored,
           100.0 - 100.0 * stored / 8);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("      Size     Stored  Ratio  Path\n") +
                         "         -          -      -  d/\n" + f_line +
                         "         0          0      -  d/z\n" +
                         "3 entries: 2 files, 1 directory, 8 bytes (" + std::to_string(stored) +
                         " stored)\n");
}

TEST(CliTest, ExtractKeepsOrReplacesExistingFiles) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("old", "new contents"), fileEntry("fresh", "fresh")};
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Sandbox box;
    std::string archive = box.writeArchive(buildArchive(a));
    mkdir((box.work() + "/d").c_str(), 0755);
    writeFile(box.work() + "/d/old", "old");
    std::vector<std::string> args = {"extract"};
    if (keep) args.push_back("-k");
    args.push_back(archive);
    ToolRun run = pak(args, box.work());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listTree(box.work()),
              (Tree{{"d/", ""}, {"d/old", keep ? "old" : "new contents"}, {"d/fresh", "fresh"}}));
  }
}

TEST(CliTest, ExtractThatCannotWriteAFileKeepsTheOldOneAndGoesOn) {
  POSIX_ONLY("limits on a program's address space or file size");
  // A file size limit stands in for a full disk.
  FixtureArchive a;
  a.entries = {fileEntry("big", repeat("0123456789", 500)), fileEntry("small", "s"),
               sized(fileEntry("zeros", ""), 5000, std::string())};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  writeFile(box.work() + "/big", "old");
  RunLimits limits;
  limits.file_size = 1000;
  ToolRun run = pak({"extract", "-C", box.work(), archive}, box.root(), limits);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(listTree(box.work()), (Tree{{"big", "old"}, {"small", "s"}}));
  EXPECT_EQ(run.err, "pak: " + archive + ": big: cannot write: File too large\n" +
                         "pak: " + archive + ": zeros: cannot write: File too large\n");
}

TEST(CliTest, ExtractNeverFollowsLinksOutOfItsFolder) {
  // A folder that holds a link to the outside already: whatever would be
  // written through it lies outside the folder, and nothing goes through it.
  POSIX_ONLY("symbolic links");
  FixtureArchive a;
  a.entries = {fileEntry("y", "y"), dirEntry("data"), fileEntry("x", "x"), dirEntry("more"),
               fileEntry("z", "z")};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  mkdir((box.root() + "/outside").c_str(), 0755);
  ASSERT_EQ(symlink("../outside", (box.work() + "/data").c_str()), 0);
  // A link where a file goes is replaced by the file, its target untouched.
  writeFile(box.root() + "/target", "keep");
  ASSERT_EQ(symlink("../target", (box.work() + "/y").c_str()), 0);
  ToolRun run = pak({"extract", "-C", box.work(), archive}, box.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(listTree(box.root() + "/outside"), Tree());
  EXPECT_EQ(readFile(box.root() + "/target"), "keep");
  EXPECT_EQ(listTree(box.work()), (Tree{{"data", "<link>"}, {"y", "y"}})) << run.err;
  // The link is named once, and what lies below it is counted.
  EXPECT_EQ(run.err, "pak: " + archive + ": data/: a symbolic link on disk, not followed\n" +
                         "pak: " + archive + ": data/: 3 entries below it not extracted\n");
}

TEST(CliTest, ExtractMakesItsFolderAndStopsAtARefusal) {
  FixtureArchive a;
  a.entries = {dirEntry("a"), fileEntry("f", "1"), fileEntry("../../x", "2"), fileEntry("g", "3")};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  ToolRun run = pak({"extract", "-C", box.work() + "/new/deeper", archive}, box.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pak: " + archive +
                         ": a/../../x: lies outside the folder extracted into; stopped there\n");
  EXPECT_EQ(
      listTree(box.work()),
      (Tree{{"new/", ""}, {"new/deeper/", ""}, {"new/deeper/a/", ""}, {"new/deeper/a/f", "1"}}));
}

TEST(CliTest, ManyFilesOnOneThreadAndOnSeveralGiveTheSameTree) {
  FixtureArchive a;
  for (int d = 0; d < 20; d++) {
    a.entries.push_back(dirEntry("d" + std::to_string(d)));
    for (int f = 0; f < 30; f++)
      a.entries.push_back(
          fileEntry("f" + std::to_string(f), repeat(std::to_string(d * 100 + f), 50 + f * 40)));
    // A file of the directory above, again.
    a.entries.push_back(fileEntry("../f1", "dup"));
  }
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  ASSERT_EQ(runExtractor(archive, box.work()).status, 0);
  Tree expected = listTree(box.work());
  for (const char* threads : {"1", "3", "16"}) {
    Sandbox out;
    ToolRun run = pak({"extract", "-q", "-j", threads, "-C", out.work(), archive}, box.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listTree(out.work()), expected) << threads;
  }
}

#ifndef _WIN32  // POSIX-only: a pseudo-terminal for standard error
// Runs pak with standard error on a terminal; returns what the terminal got.
std::string onTerminal(const std::vector<std::string>& args, int* status) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "<no pty>";
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(slave, 2);
    close(master);
    std::vector<char*> argv;
    std::vector<std::string> all = {"pak"};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(PAK_PATH, argv.data());
    _exit(127);
  }
  close(slave);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    got.append(buf, size_t(n));
  }
  close(master);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return got;
}

TEST(CliTest, ExtractSummarisesOnATerminalOnly) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("f", "12345"), fileEntry("g", "678")};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  int status = -1;
  std::string shown = onTerminal({"extract", "-C", box.work(), archive}, &status);
  EXPECT_EQ(status, 0);
  // The progress line, if a refresh came, is cleared before the summary.
  size_t summary = shown.rfind("2 files, 8 bytes in ");
  ASSERT_NE(summary, std::string::npos) << shown;
  EXPECT_TRUE(endsWith(shown, " s\r\n")) << shown;
  EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
  shown = onTerminal({"extract", "-k", "-C", box.work(), archive}, &status);
  EXPECT_NE(shown.find("0 files, 0 bytes in "), std::string::npos) << shown;
  EXPECT_NE(shown.find(", 2 skipped"), std::string::npos) << shown;
  EXPECT_EQ(onTerminal({"extract", "-q", "-C", box.work(), archive}, &status), "");
  EXPECT_EQ(status, 0);
}
#endif  // _WIN32

// Variants of one archive, each byte of its inflated index changed to a few
// values, or the archive cut at every length, run through every subcommand:
// none may crash or write outside the folder it is given.
class CliHostileTest : public ::testing::TestWithParam<int> {};

constexpr int kShards = 16;

FixtureArchive hostileBase() {
  FixtureArchive base;
  base.entries = {fileEntry("top", "at the top"), dirEntry(".d"),         dirEntry("maps"),
                  fileEntry("x.", "some text\n"), fileEntry("empty", ""), dirEntry("snd"),
                  fileEntry("fx", "boom")};
  return base;
}

// Everything in the sandbox but what lies below work/outN/.
Tree besideOut(Sandbox& box, int variant) {
  const std::string out = "work/out" + std::to_string(variant) + "/";
  Tree tree = listTree(box.root());
  for (auto it = tree.begin(); it != tree.end();)
    it = it->first.compare(0, out.size(), out) == 0 ? tree.erase(it) : std::next(it);
  return tree;
}

// Runs every subcommand on archive (in box's root) and checks that none
// crashed and nothing changed outside the folder extraction went to,
// work/outN: not the archive, not the earlier variants' work/outM.
void runAllOn(Sandbox& box, const std::string& archive, int variant) {
  const std::vector<std::vector<std::string>> runs = {
      {"list", "-l", archive},
      {"test", archive},
      {"cat", archive, "top", ".d/maps/x."},
      {"extract", "-C", box.work() + "/out" + std::to_string(variant), archive}};
  const Tree before = besideOut(box, variant);
  // A changed size can declare gigabytes: cat would write them all.
  RunLimits limits;
  limits.file_size = 1 << 20;
  limits.address_space = 1ll << 30;
  for (const auto& args : runs) {
    ToolRun run = pak(args, box.root(), limits);
    EXPECT_EQ(run.signal, 0) << args[0];
    EXPECT_TRUE(run.status >= 0 && run.status <= 2) << args[0] << " " << run.status;
  }
  EXPECT_EQ(besideOut(box, variant), before) << "written outside work/out" << variant;
  EXPECT_FALSE(pathExists(box.root() + "/../top"));
}

TEST_P(CliHostileTest, EveryIndexByteChanged) {
  POSIX_ONLY("limits on a program's address space and file size");
  const FixtureArchive base = hostileBase();
  const std::string index = buildIndex(base);
  const char values[] = {'/', '.', '\0', '\x10', '\xff'};
  Sandbox box;
  int variant = 0;
  for (size_t i = size_t(GetParam()); i < index.size() && !HasFailure(); i += kShards) {
    for (char v : values) {
      if (index[i] == v) continue;
      FixtureArchive a = base;
      std::string changed = index;
      changed[i] = v;
      a.stored_index = rawDeflate(changed);
      a.extracted_size = uint32_t(changed.size());
      SCOPED_TRACE(std::to_string(i) + " = " + std::to_string(int(uint8_t(v))));
      runAllOn(box, box.writeArchive(buildArchive(a)), variant++);
    }
  }
}

TEST_P(CliHostileTest, CutAtEveryLength) {
  POSIX_ONLY("limits on a program's address space and file size");
  const std::string whole = buildArchive(hostileBase());
  Sandbox box;
  int variant = 0;
  for (size_t len = size_t(GetParam()); len < whole.size() && !HasFailure(); len += kShards) {
    SCOPED_TRACE(len);
    runAllOn(box, box.writeArchive(whole.substr(0, len)), variant++);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, CliHostileTest, ::testing::Range(0, kShards));

}  // namespace

// ---- The metadata block ----------------------------------------------------

namespace {

// Where flippedPayload flips a byte of data: inside the first stored block.
size_t flipAt(const std::string& data) { return std::min<size_t>(data.size() / 2, 1000); }

// A file stored in stored blocks (level 0) with a byte of its payload
// flipped: the stream still inflates within its size, to other bytes, which
// only the file's CRC-32 can catch. The block's CRC-32 is that of data.
FixtureEntry flippedPayload(const std::string& name, const std::string& data) {
  FixtureEntry e = fileEntry(name, data);
  std::string stored = rawDeflate(data, 0);
  stored[5 + flipAt(data)] ^= 0x20;  // past the first block's 5-byte head
  e.stored = stored;
  return e;
}

// The bytes that flippedPayload's stream inflates to.
std::string flipped(std::string data) {
  data[flipAt(data)] ^= 0x20;
  return data;
}

enum BlockKind { NO_BLOCK, SOUND_BLOCK, DAMAGED_BLOCK };

std::string archiveBytes(std::vector<FixtureEntry> entries, BlockKind block,
                         const std::vector<PakMetadataEntry>& attributes = {}) {
  FixtureArchive a;
  a.entries = std::move(entries);
  if (block != NO_BLOCK) addMetadata(&a, attributes);
  // The first entry's mode: the block's own CRC-32 no longer holds.
  if (block == DAMAGED_BLOCK) a.data_prefix[PAK_METADATA_HEAD_SIZE + 4] ^= 1;
  return buildArchive(a);
}

}  // namespace

// Each subcommand on an archive with the block, without it, and with it
// damaged, where a small file's and a large one's payloads have a byte
// flipped that leaves their streams sound: only the checksum can catch it,
// and where it does, no subcommand gives out their bytes, on one thread or
// several. Everything else reads as without a block.
TEST(CliTest, ChecksumsCatchWhatTheStreamsCannot) {
  const std::string ok = "sound bytes";
  const std::string small = repeat("the payload of a stored block, ", 20);
  std::string large;  // tested on every thread at once
  for (uint32_t i = 0; i < (5u << 20); i++) large += char((i * 7919u) >> 5);
  const std::string closing = "3 files tested, checksums verified: ";
  const std::string plain = "3 files tested: ";
  const std::string none = std::string(kNoChecksums) + "\n";
  const std::string damaged = "the metadata block: damaged\n";
  const struct {
    const char* what;
    BlockKind block;
    bool flip;
    std::string test_out;
    int test_status;
    bool caught;  // cat and extract name both and give none of their bytes
  } cases[] = {
      {"the block, every file sound", SOUND_BLOCK, false,
       closing + "0 failed, 0 short, 0 truncated\n", 0, false},
      {"the block, payload bytes flipped", SOUND_BLOCK, true,
       "d/big: checksum mismatch\nd/f: checksum mismatch\n" + closing +
           "2 failed, 0 short, 0 truncated\n",
       1, true},
      {"no block, every file sound", NO_BLOCK, false,
       plain + "0 failed, 0 short, 0 truncated" + none, 0, false},
      {"no block, payload bytes flipped: not caught", NO_BLOCK, true,
       plain + "0 failed, 0 short, 0 truncated" + none, 0, false},
      {"a damaged block, every file sound", DAMAGED_BLOCK, false,
       damaged + plain + "0 failed, 0 short, 0 truncated" + none, 1, false},
      {"a damaged block, payload bytes flipped: read as without one", DAMAGED_BLOCK, true,
       damaged + plain + "0 failed, 0 short, 0 truncated" + none, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    auto file = [&](const std::string& name, const std::string& data) {
      return c.flip ? flippedPayload(name, data) : fileEntry(name, data);
    };
    const std::string archive = box.writeArchive(archiveBytes(
        {dirEntry("d"), fileEntry("ok", ok), file("big", large), file("f", small)}, c.block));
    const std::string f_bytes = c.flip ? flipped(small) : small;
    const std::string big_bytes = c.flip ? flipped(large) : large;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      ToolRun test = pak({"test", "-j", threads, archive}, box.root());
      EXPECT_EQ(test.out, c.test_out);
      EXPECT_EQ(test.err, "");
      EXPECT_EQ(test.status, c.test_status);

      Sandbox out;
      ToolRun extract = pak({"extract", "-j", threads, "-C", out.work(), archive}, box.root());
      Tree want = {{"d/", ""}, {"d/ok", ok}};
      if (!c.caught) {
        want["d/f"] = f_bytes;
        want["d/big"] = big_bytes;
      }
      EXPECT_TRUE(listTree(out.work()) == want);
      EXPECT_EQ(extract.err, c.caught ? "pak: " + archive + ": d/big: checksum mismatch\n" +
                                            "pak: " + archive + ": d/f: checksum mismatch\n"
                                      : "");
      EXPECT_EQ(extract.status, c.caught ? 1 : 0);
    }

    for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"d/f", f_bytes},
                                      {"d/big", big_bytes}}) {
      SCOPED_TRACE(path);
      ToolRun cat = pak({"cat", archive, path}, box.root());
      EXPECT_TRUE(cat.out == (c.caught ? "" : bytes)) << cat.out.size();
      EXPECT_EQ(cat.err, c.caught ? "pak: " + archive + ": " + path + ": checksum mismatch\n" : "");
      EXPECT_EQ(cat.status, c.caught ? 1 : 0);
    }
    ToolRun both = pak({"cat", archive, "d/f", "d/ok"}, box.root());
    EXPECT_EQ(both.out, (c.caught ? "" : f_bytes) + ok);

    // Where nothing is caught, pakextract leaves the same tree.
    if (!c.caught) {
      Sandbox other;
      runExtractor(archive, other.work());
      EXPECT_TRUE(listTree(other.work()) ==
                  (Tree{{"d/", ""}, {"d/ok", ok}, {"d/f", f_bytes}, {"d/big", big_bytes}}));
    }
  }
}

// Where later entries at a path fail, by their checksum or their stream,
// the one before is written: cat writes what extract leaves, and both name
// the ones passed over alike, from the last back.
TEST(CliTest, EntriesPassedOverAreNamedAlikeByCatAndExtract) {
  const std::string data = repeat("a later copy of the file, ", 30);
  FixtureEntry broken = fileEntry("f", data);
  broken.stored = std::string("\xff\xff", 2);
  Sandbox box;
  const std::string archive = box.writeArchive(archiveBytes(
      {fileEntry("f", "the earlier copy"), broken, flippedPayload("f", data)}, SOUND_BLOCK));
  const std::string named = "pak: " + archive + ": f: checksum mismatch\n" + "pak: " + archive +
                            ": f: does not inflate within its declared size\n";
  ToolRun extract = pak({"extract", "-C", box.work(), archive}, box.root());
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(extract.err, named);
  EXPECT_EQ(listTree(box.work()), (Tree{{"f", "the earlier copy"}}));
  ToolRun cat = pak({"cat", archive, "f"}, box.root());
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.err, named);
  EXPECT_EQ(cat.out, "the earlier copy");
  ToolRun test = pak({"test", archive}, box.root());
  EXPECT_EQ(test.status, 1);
  EXPECT_EQ(test.out,
            "f: does not inflate within its declared size\nf: checksum mismatch\n"
            "3 files tested, checksums verified: 2 failed, 0 short, 0 truncated\n");
}

TEST(CliTest, ListLongFormShowsTheBlocksColumns) {
  FixtureArchive a;
  const std::vector<FixtureEntry> entries = {
      dirEntry("d"), sized(fileEntry("f", "abcd"), 8, std::nullopt),
      sized(fileEntry("z", ""), 0, std::string()), fileEntry("late", "9999")};
  const std::vector<PakMetadataEntry> attributes = {
      {0, 0750, 951782400, 0},             // 2000-02-29, a leap day
      {0, 0600, 1700000000, 999999999},    // nanoseconds are not shown
      {0, 0644, -1, 0},                    // before 1970
      {0, 0755, 253402300799, 0},          // the last second of 9999
  };
  Sandbox box;
  const std::string with = box.writeArchive(archiveBytes(entries, SOUND_BLOCK, attributes), "with.pak");
  const std::string without = box.writeArchive(archiveBytes(entries, NO_BLOCK), "without.pak");
  const uint32_t f_stored = uint32_t(rawDeflate("abcd").size());
  const uint32_t late_stored = uint32_t(rawDeflate("9999").size());
  auto crc = [](const std::string& bytes, size_t zeros) {
    uint32_t c = crc32_pak(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    char text[16];
    snprintf(text, sizeof text, "%08x", unsigned(crc32Zeros_pak(c, zeros)));
    return std::string(text);
  };
  char f_line[160], late_line[160];
  snprintf(f_line, sizeof f_line, "%10u %10u %5.1f%%  %s 0600 2023-11-14 22:13:20  d/f\n", 8u,
           f_stored, 100.0 - 100.0 * f_stored / 8, crc("abcd", 4).c_str());
  snprintf(late_line, sizeof late_line, "%10u %10u %6s  %s 0755 9999-12-31 23:59:59  d/late\n",
           4u, late_stored, ("-" + std::to_string(25 * (late_stored - 4)) + ".0%").c_str(),
           crc("9999", 0).c_str());
  const std::string totals = "4 entries: 3 files, 1 directory, 12 bytes (" +
                             std::to_string(f_stored + late_stored) + " stored)\n";
  ToolRun run = pak({"list", "-l", with}, box.root());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            std::string("      Size     Stored  Ratio  CRC-32   Mode Modified             Path\n") +
                "         -          -      -  -        0750 2000-02-29 00:00:00  d/\n" + f_line +
                "         0          0      -  00000000 0644 1969-12-31 23:59:59  d/z\n" +
                late_line + totals);
  // Without the block the columns are the ones of every archive; the names
  // alone are the same either way.
  ToolRun plain = pak({"list", "-l", without}, box.root());
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "      Size     Stored  Ratio  Path");
  EXPECT_NE(plain.out.find("\n" + std::string(f_line).substr(0, 30) + "d/f\n"), std::string::npos)
      << plain.out;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list"}, {"list", "-0"}, {"list", "-l", "-0"}}) {
    std::vector<std::string> a = args, b = args;
    a.push_back(with);
    b.push_back(without);
    EXPECT_EQ(pak(a, box.root()).out, pak(b, box.root()).out) << args.back();
  }
}

#ifndef _WIN32
// pak extract gives files and directories the block's modes, under the
// umask, and its times, to the nanosecond; -m leaves the times and
// --no-same-permissions the modes to what making them gives. Without a
// block both are what making them gives.
TEST(CliTest, ExtractRestoresModesAndTimesUnlessTold) {
  const std::vector<FixtureEntry> entries = {dirEntry("d"), fileEntry("run", "#!/bin/sh\n"),
                                             fileEntry("secret", "s"), dirEntry("inner"),
                                             fileEntry("deep", "deep")};
  const std::vector<PakMetadataEntry> attributes = {
      {0, 0700, 1000000000, 5},
      {0, 0777, 1234567890, 123456789},
      {0, 0400, 1500000000, 0},
      {0, 0751, 1600000000, 42},
      {0, 0604, -86400, 0},
  };
  struct Want {
    const char* path;
    mode_t mode;  // under the umask 022
    int64_t sec;
    long nsec;
  };
  const Want restored[] = {{"d", 0700, 1000000000, 5},
                           {"d/run", 0755, 1234567890, 123456789},
                           {"d/secret", 0400, 1500000000, 0},
                           {"d/inner", 0751, 1600000000, 42},
                           {"d/inner/deep", 0604, -86400, 0}};
  const struct {
    const char* what;
    BlockKind block;
    std::vector<std::string> options;
    bool modes, times;
  } cases[] = {
      {"by default", SOUND_BLOCK, {}, true, true},
      {"-m", SOUND_BLOCK, {"-m"}, true, false},
      {"--no-same-permissions", SOUND_BLOCK, {"--no-same-permissions"}, false, true},
      {"both, among the operands", SOUND_BLOCK, {"-qm", "--no-same-permissions"}, false, false},
      {"no block", NO_BLOCK, {}, false, false},
      {"a damaged block", DAMAGED_BLOCK, {}, false, false},
  };
  const mode_t old_umask = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string archive = box.writeArchive(archiveBytes(entries, c.block, attributes));
    const time_t before = time(nullptr);
    std::vector<std::string> args = {"extract", "-C", box.work()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(archive);
    ToolRun run = pak(args, box.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const Want& w : restored) {
      SCOPED_TRACE(w.path);
      struct stat st;
      ASSERT_EQ(lstat((box.work() + "/" + w.path).c_str(), &st), 0);
      const mode_t made = S_ISDIR(st.st_mode) ? 0755 : 0644;
      EXPECT_EQ(st.st_mode & 07777, c.modes ? w.mode : made);
      if (c.times) {
        EXPECT_EQ(int64_t(st.st_mtim.tv_sec), w.sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, w.nsec);
      } else {
        EXPECT_GE(st.st_mtim.tv_sec, before - 1);
      }
    }
  }
  umask(old_umask);
}
#endif
