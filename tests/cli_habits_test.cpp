// SPDX-License-Identifier: MIT
// cli_habits_test: pak names items, headers and indexes that the end of the
// archive cuts short; takes shell patterns for its PATH operands and options
// anywhere among them; keeps standard output of `list -0` to names alone;
// names a directory it cannot make once, with the entries below it counted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// What the closing line of `pak test` adds for an archive without the
// metadata block.
constexpr char kNoChecksums[] =
    " (the archive carries no checksums: only the streams were checked)";

// Puts "pak" ahead of the arguments, so callers give only the subcommand, options and operands.
// Relative paths in them depend on cwd, which is why the tests build absolute-looking operands
// from the sandbox's own paths.
ToolRun pak(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all = {"pak"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(PAK_PATH, all, cwd);
}

// Bytes that deflate to about as many: every stored byte counts.
std::string noise(size_t n, unsigned seed) {
  // The bytes depend only on n and seed, so a size worked out from one call holds for every later
  // use of the same data. Unsigned overflow wraps by definition, and the shift skips the low bits
  // of the generator, which repeat after short periods and would compress.
  std::string s;
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    s += char(seed >> 16);
  }
  return s;
}

// For ("d/b", 3, 205) this gives "d/b: truncated: 3 of its 205 stored bytes are missing". There is
// no newline and no "pak: " prefix, because standard output, standard error and the listing each
// wrap the text differently.
std::string truncatedLine(const std::string& path, size_t missing, size_t stored) {
  return path + ": truncated: " + std::to_string(missing) + " of its " + std::to_string(stored) +
         " stored bytes are missing";
}

TEST(CliHabitsTest, ItemsCutShortAreNamedByEverySubcommand) {
  const std::string a_data = noise(300, 1), b_data = noise(200, 2);
  // The expected counts below are built from these sizes, so they hold only while fileEntry stores
  // the same stream that rawDeflate returns here.
  const size_t a_stored = rawDeflate(a_data).size(), b_stored = rawDeflate(b_data).size();
  // b's stream ends before its stored bytes do: the cut takes only bytes the
  // stream does not need, and b still inflates.
  FixtureEntry padded = fileEntry("b", b_data);
  // The four extra bytes belong to the stored data but not to the stream. Cutting 2 leaves "JU"
  // after a complete stream, and the message must still count against b_stored + 4.
  padded.stored = rawDeflate(b_data) + "JUNK";
  const struct {
    const char* what;
    FixtureEntry last;
    // Counted from the end of the archive, where the last item's data lies. A cut of b_stored + 5
    // therefore takes all of b and then the last 5 bytes of a, the item before it.
    size_t cut;
    // path, missing, stored
    std::vector<std::tuple<std::string, size_t, size_t>> truncated;
  } cases[] = {
      {"the last 3 bytes", fileEntry("b", b_data), 3, {{"d/b", 3, b_stored}}},
      {"all of the last item and some of the one before",
       fileEntry("b", b_data),
       b_stored + 5,
       {{"d/a", 5, a_stored}, {"d/b", b_stored, b_stored}}},
      {"bytes after the end of a stream", padded, 2, {{"d/b", 2, b_stored + 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive fa;
    // top comes before any directory entry and so lies at the top of the folder; a and the last
    // item follow d and become d/a and d/b.
    fa.entries = {fileEntry("top", "whole"), dirEntry("d"), fileEntry("a", a_data), c.last};
    std::string whole = buildArchive(fa);
    Sandbox box;
    std::string archive = box.writeArchive(whole.substr(0, whole.size() - c.cut));
    runExtractor(archive, box.work());
    // What the extractor leaves for the cut archive is the standard for pak: extract must give the
    // same tree, and cat the same bytes for each item.
    const Tree reference = listTree(box.work());

    // The same lines in two forms: test reports items on standard output without a prefix, while
    // extract and cat name them on standard error after "pak: " and the archive's path.
    std::string test_out, named;
    for (const auto& [path, missing, stored] : c.truncated) {
      test_out += truncatedLine(path, missing, stored) + "\n";
      named += "pak: " + archive + ": " + truncatedLine(path, missing, stored) + "\n";
    }
    ToolRun test = pak({"test", archive}, box.root());
    EXPECT_EQ(test.status, 1);
    // The three files are top, d/a and d/b; the directory is not counted. A truncated item is
    // counted apart from failed ones, yet it alone is enough for status 1.
    EXPECT_EQ(test.out, test_out + "3 files tested: 0 failed, 0 short, " +
                            std::to_string(c.truncated.size()) + " truncated" +
                            kNoChecksums + "\n");

    // extract writes what pakextract writes and names the same items.
    Sandbox out;
    // Extraction goes to a second sandbox, so that files left by the reference run cannot hide
    // something pak fails to write.
    ToolRun extract = pak({"extract", "-C", out.work(), archive}, box.root());
    EXPECT_EQ(extract.status, 1);
    EXPECT_EQ(extract.err, named);
    EXPECT_EQ(listTree(out.work()), reference);

    for (const auto& [path, missing, stored] : c.truncated) {
      ToolRun cat = pak({"cat", archive, path}, box.root());
      EXPECT_EQ(cat.status, 1);
      auto written = reference.find(path);
      // An item with no file in the reference tree must give no output at all; otherwise cat has
      // to write exactly what the file holds, even though its status is 1.
      EXPECT_EQ(cat.out, written == reference.end() ? "" : written->second);
      EXPECT_EQ(cat.err, "pak: " + archive + ": " + truncatedLine(path, missing, stored) + "\n");
      ToolRun list = pak({"list", "-l", archive, path}, box.root());
      // Listing reads a truncated item as information, not as a failure, so the status stays 0
      // where test, extract and cat give 1.
      EXPECT_EQ(list.status, 0);
      // With an empty path the line starts with ": "; dropping those two characters leaves
      // "truncated: ..." to go inside the parentheses after the name.
      EXPECT_NE(list.out.find(path + "  (" + truncatedLine("", missing, stored).substr(2) + ")\n"),
                std::string::npos)
          << list.out;
    }
    // Damage elsewhere in the archive must not affect an item whose bytes are all there: no
    // message and status 0.
    ToolRun whole_file = pak({"cat", archive, "top"}, box.root());
    EXPECT_EQ(whole_file.status, 0);
    EXPECT_EQ(whole_file.out, "whole");
    EXPECT_EQ(whole_file.err, "");
  }
}

// The paths the tests expect show the nesting: maps, sound, text and sub each lie directly in
// data, and a file belongs to the nearest directory entry before it. The pair star* and starx
// tells a literal name from a pattern, since the pattern star* would match both.
FixtureArchive patternArchive() {
  FixtureArchive a;
  a.entries = {fileEntry("top", "t"),     dirEntry("data"),        dirEntry("maps"),
               fileEntry("a.bin", "a"),   fileEntry("b.txt", "b"), dirEntry("sound"),
               fileEntry("c.wav", "c"),   dirEntry("text"),        fileEntry("d.txt", "d"),
               fileEntry("star*", "lit"), fileEntry("starx", "x"), dirEntry("sub"),
               fileEntry("e.txt", "e")};
  return a;
}

// Operands as patterns: list, test and cat take the same files, extract
// makes them with the directories above them.
TEST(CliHabitsTest, PatternsSelectWhatTheyMatchAndWhatLiesBelow) {
  POSIX_ONLY("the archive holds a name with *, which Windows cannot hold");
  const struct {
    std::vector<std::string> operands;
    // The order matters: list and cat are compared in this order, while the extracted tree needs a
    // sorted copy.
    std::vector<std::string> files;  // in index order
  } cases[] = {
      {{"*.txt"}, {"data/maps/b.txt", "data/text/d.txt", "data/sub/e.txt"}},
      {{"data/*/*.txt"}, {"data/maps/b.txt", "data/text/d.txt", "data/sub/e.txt"}},
      {{"?op"}, {"top"}},
      {{"data/[ms]*"},
       {"data/maps/a.bin", "data/maps/b.txt", "data/sound/c.wav", "data/sub/e.txt"}},
      {{"data/[!ms]*"}, {"data/text/d.txt", "data/text/star*", "data/text/starx"}},
      {{"*/sub"}, {"data/sub/e.txt"}},
      {{"data/s?b/"}, {"data/sub/e.txt"}},
      {{"top", "*.wav"}, {"top", "data/sound/c.wav"}},
      // A path of the archive is itself, whatever bytes it holds.
      {{"data/text/star*"}, {"data/text/star*"}},
      {{"data/text/sta?\\*"}, {"data/text/star*"}},
      {{"data/text/s*x"}, {"data/text/starx"}},
  };
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(patternArchive()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operands[0]);
    std::vector<std::string> operands = {archive};
    operands.insert(operands.end(), c.operands.begin(), c.operands.end());
    // Takes args by value so that it can append the archive and the patterns after the subcommand
    // and its options; each subcommand thus gets identical operands.
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), operands.begin(), operands.end());
      return pak(args, box.root());
    };
    ToolRun list = run({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::string files_listed;
    size_t at = 0;
    // Walks the output a line at a time, with at on the start of a line and nl on its newline.
    // Directory lines end in "/" and are dropped, because the table names only files.
    for (size_t nl; (nl = list.out.find('\n', at)) != std::string::npos; at = nl + 1)
      if (list.out[nl - 1] != '/') files_listed += list.out.substr(at, nl + 1 - at);
    std::string want;
    for (const std::string& f : c.files) want += f + "\n";
    EXPECT_EQ(files_listed, want);
    ToolRun test = run({"test"});
    EXPECT_EQ(test.status, 0);
    // Directories selected by a pattern do not add to the count, and "?op" checks the singular, "1
    // file tested".
    EXPECT_EQ(test.out, std::to_string(c.files.size()) +
                            (c.files.size() == 1 ? " file" : " files") +
                            " tested: 0 failed, 0 short, 0 truncated" + kNoChecksums +
                            "\n");
    Sandbox out;
    ToolRun extract = run({"extract", "-C", out.work()});
    EXPECT_EQ(extract.status, 0) << extract.err;
    Tree made = listTree(out.work());
    std::string made_files, contents;
    for (const auto& [path, data] : made)
      if (path.back() != '/') made_files += path + "\n";
    // The tree is a map and comes out in byte order, not index order: for "*.txt" the index has
    // text before sub, but data/sub/e.txt sorts before data/text/d.txt.
    std::vector<std::string> sorted = c.files;
    std::sort(sorted.begin(), sorted.end());
    std::string want_sorted;
    for (const std::string& f : sorted) want_sorted += f + "\n";
    EXPECT_EQ(made_files, want_sorted);
    // Every directory made holds something selected.
    for (const auto& [path, data] : made)
      if (path.back() == '/') {
        bool holds = false;
        // A prefix test. The path ends in "/", so data/sub/ cannot be satisfied by a file in a
        // directory whose name merely starts with sub.
        for (const std::string& f : c.files) holds |= f.compare(0, path.size(), path) == 0;
        EXPECT_TRUE(holds) << path;
      }
    // Joined in index order, as cat must write them: for "*.txt" that is "bde".
    for (const std::string& f : c.files) contents += made[f];
    ToolRun cat = run({"cat"});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, contents);
  }
}

TEST(CliHabitsTest, OperandsThatMatchNothingAreNamed) {
  POSIX_ONLY("a name holding *, which Windows cannot hold");
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(patternArchive()));
  for (const char* sub : {"list", "test", "cat"}) {
    SCOPED_TRACE(sub);
    // "*.wav" does match, so the run shows that one good operand does not hide the others. The
    // unmatched ones are named as typed and in the order given.
    ToolRun run = pak({sub, archive, "*.wav", "*.none", "[x]"}, box.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pak: " + archive + ": *.none: not in the archive\n" + "pak: " + archive +
                           ": [x]: not in the archive\n");
  }
  // Many operands at once, each named when it matches nothing.
  std::vector<std::string> many = {"list", archive};
  std::string named;
  // The one operand that matches comes after all 70 that do not, so it is reached only if the
  // earlier misses do not stop the run.
  for (int i = 0; i < 70; i++) {
    many.push_back("*.none" + std::to_string(i));
    named += "pak: " + archive + ": *.none" + std::to_string(i) + ": not in the archive\n";
  }
  many.push_back("data/text/star*");
  ToolRun run = pak(many, box.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "data/text/star*\n");
  EXPECT_EQ(run.err, named);

  // extract makes no folder when nothing matches.
  ToolRun none = pak({"extract", "-C", box.work() + "/new", archive, "*.none"}, box.root());
  // The target folder may be made only once something is selected; a mistyped pattern must leave
  // no empty folder behind.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "pak: " + archive + ": *.none: not in the archive\n");
  EXPECT_FALSE(pathExists(box.work() + "/new"));
}

TEST(CliHabitsTest, OptionsStandAnywhereAndDashDashEndsThem) {
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(patternArchive()));
  ToolRun before = pak({"list", "-l", archive, "top"}, box.root());
  // Later runs are compared with this output, so the test stops here if the plain order of
  // arguments already fails.
  ASSERT_EQ(before.status, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", archive, "-l", "top"}, {"list", archive, "top", "-l"}}) {
    ToolRun run = pak(args, box.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, before.out);
  }
  // After "--" the text -l is looked up as a path. The status is therefore 1, for a missing item,
  // and not 2, for a usage error.
  ToolRun ended = pak({"list", archive, "--", "-l"}, box.root());
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "pak: " + archive + ": -l: not in the archive\n");
  // -C still takes the argument after it when it follows the operands. The folder o does not exist
  // beforehand, so extract has to make it.
  ToolRun extract = pak({"extract", archive, "top", "-C", box.work() + "/o", "-q"}, box.root());
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(listTree(box.work() + "/o"), (Tree{{"top", "t"}}));

  // Usage on standard output, status 0, however it is asked for.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help"},
                                             {"-h"},
                                             {"help", "list"},
                                             {"list", "-h"},
                                             {"list", archive, "--help"},
                                             {"help", "test"},
                                             {"test", "-h"},
                                             {"help", "cat"},
                                             {"cat", "-h"},
                                             {"help", "extract"},
                                             {"extract", "-qh"}}) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    ToolRun run = pak(args, box.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The expected start follows the way help was asked for: "help" or "-h" alone gives "usage:
    // pak ", while "help list", "list -h" and "list ARCHIVE --help" all give "usage: pak list".
    // "-qh" checks that h is also seen inside a group of short options.
    std::string usage = "usage: pak ";
    if (args[0] != "-h" && args.size() > 1 && args[0] == "help") usage += args[1];
    if (args[0] != "help" && args[0] != "-h") usage += args[0];
    // Searching backwards from position 0 can match only at position 0, so this is a test that the
    // output starts with usage.
    EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status: 0 success, 1 a failure or a damaged or truncated item,\n"
                           "2 a usage error or a damaged header or index.\n"),
              std::string::npos);
  }
  // Help on an unknown subcommand is a usage error, and standard output stays empty so that no
  // caller takes it for help.
  ToolRun bad_help = pak({"help", "frobnicate"}, box.root());
  EXPECT_EQ(bad_help.status, 2);
  EXPECT_EQ(bad_help.out, "");
  ToolRun version = pak({"--version"}, box.root());
  EXPECT_EQ(version.status, 0);
  // The newline before each name requires it to begin a line after the first; the version numbers
  // are left open, since they depend on the libraries built in.
  EXPECT_NE(version.out.find("\nzlib "), std::string::npos);
  EXPECT_NE(version.out.find("\nlibdeflate"), std::string::npos);
}

TEST(CliHabitsTest, ListWithNulWritesOnlyNames) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("f", "x")};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  ToolRun run = pak({"list", "-l", "-0", archive}, box.root());
  EXPECT_EQ(run.status, 0);
  // The explicit length is needed because the literal holds NUL bytes and would otherwise end at
  // the first. It is 3 bytes for "d/" and its NUL plus 4 for "d/f" and its NUL. The -l given
  // beside -0 adds nothing here.
  EXPECT_EQ(run.out, std::string("d/\0d/f\0", 7));
  // The summary moves to standard error, so a reader that splits standard output at NUL bytes gets
  // no stray text.
  EXPECT_EQ(run.err, "2 entries: 1 file, 1 directory, 1 byte (" +
                         std::to_string(rawDeflate("x").size()) + " stored)\n");
}

// A file where the archive makes a directory: the directory is named once,
// with the system's reason, and what lies below it is counted.
TEST(CliHabitsTest, ADirectoryThatCannotBeMadeIsNamedOnce) {
  FixtureArchive a;
  a.entries = {fileEntry("top", "t"), dirEntry("d"), fileEntry("f1", "1"),
               fileEntry("f2", "2"),  dirEntry("e"), fileEntry("g", "g")};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  writeFile(box.work() + "/d", "in the way");
  ToolRun run = pak({"extract", "-C", box.work(), archive}, box.root());
  EXPECT_EQ(run.status, 1);
  // The 4 entries are f1, f2, e and g: the count goes all the way down, including the directory e
  // and the file inside it, and none of them gets a line of its own.
  EXPECT_EQ(run.err, "pak: " + archive + ": d/: cannot create: Not a directory\n" +
                         "pak: " + archive + ": d/: 4 entries below it not extracted\n");
  // The file in the way keeps its contents, and top, which does not depend on d, is still
  // extracted.
  EXPECT_EQ(listTree(box.work()), (Tree{{"d", "in the way"}, {"top", "t"}}));
}

// Items large enough to be decided on every thread in chunks: pak test
// names the same items the same way on one thread as on eight, and pak cat
// writes a sound one whole and nothing of a damaged one.
TEST(CliHabitsTest, LargeItemsAreDecidedAlikeOnOneThreadAndOnEight) {
  const std::string data = noise(size_t(5) << 20, 7);
  // A stream whose last blocks are gone: it ends before its final block.
  const std::string stream = rawDeflate(data);
  FixtureEntry bad = fileEntry("bad", data);
  // The archive is built from the shortened stream and is itself complete, so this item counts as
  // failed and not as truncated.
  bad.stored = stream.substr(0, stream.size() - 1000);
  FixtureEntry short_one = fileEntry("short", data);
  // The data is 5242880 bytes and the declared size 5242980. The stream is sound but ends 100
  // bytes early, which is the short case.
  short_one.extracted_size = uint32_t(data.size() + 100);
  FixtureArchive a;
  a.entries = {fileEntry("sound", data), bad, short_one, fileEntry("small", "s")};
  Sandbox box;
  std::string archive = box.writeArchive(buildArchive(a));
  // Lines stand in index order, bad before short, and sound items get none. One exact string
  // serves both thread counts, so the order may not depend on which thread finishes first.
  const std::string want =
      "bad: does not inflate within its declared size\n"
      "short: its data ends 100 bytes short of its declared " +
      std::to_string(data.size() + 100) +
      "; extraction adds zeros\n"
      "4 files tested: 1 failed, 1 short, 0 truncated" +
      std::string(kNoChecksums) + "\n";
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    ToolRun test = pak({"test", "-j", threads, archive}, box.root());
    EXPECT_EQ(test.status, 1);
    EXPECT_EQ(test.out, want);
    EXPECT_EQ(test.err, "");
  }
  ToolRun sound = pak({"cat", archive, "sound", "small"}, box.root());
  EXPECT_EQ(sound.status, 0) << sound.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints a length and not megabytes of noise.
  EXPECT_TRUE(sound.out == data + "s") << sound.out.size();
  ToolRun failed = pak({"cat", archive, "bad"}, box.root());
  EXPECT_EQ(failed.status, 1);
  // Most of the stream is intact, yet nothing may reach standard output, so cat has to decide on
  // the item before writing its first byte.
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "pak: " + archive + ": bad: does not inflate within its declared size\n");
  ToolRun padded = pak({"cat", archive, "short"}, box.root());
  // A short item is status 0 for cat although test gives 1 for it: the output is filled up with
  // 100 zero bytes to the declared size, as extraction does.
  EXPECT_EQ(padded.status, 0) << padded.err;
  EXPECT_TRUE(padded.out == data + std::string(100, '\0')) << padded.out.size();
}

// The top of the folder is made by no entry: an operand that names only it
// selects nothing, for every subcommand; a file path with "/" after it names
// no file.
TEST(CliHabitsTest, TheTopAndAFileWithASlashNameNothing) {
  FixtureArchive only_top;
  // "a/.." leads back to the top of the folder, so the archive has an entry but no path of its own
  // that "*" could match.
  only_top.entries = {dirEntry("a/..")};
  FixtureArchive with_file;
  with_file.entries = {fileEntry("top", "t")};
  Sandbox box;
  std::string top = box.writeArchive(buildArchive(only_top), "top.pak");
  std::string file = box.writeArchive(buildArchive(with_file), "file.pak");
  for (const char* sub : {"list", "test", "extract"}) {
    SCOPED_TRACE(sub);
    ToolRun run = pak({sub, top, "*"}, box.work());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pak: " + top + ": *: not in the archive\n");
  }
  // extract ran in this directory without -C, so an empty tree shows that it made nothing, not
  // even a.
  EXPECT_EQ(listTree(box.work()), Tree());
  // The operand that fails comes first; top is still written after it, and the status of 1 records
  // the miss.
  ToolRun slash = pak({"cat", file, "top/", "top"}, box.work());
  EXPECT_EQ(slash.status, 1);
  EXPECT_EQ(slash.out, "t");
  EXPECT_EQ(slash.err, "pak: " + file + ": top/: not in the archive\n");
}

}  // namespace
