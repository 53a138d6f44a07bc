// SPDX-License-Identifier: MIT
// windows_names_test: with Windows' rules for names, pakextract and pak
// extract refuse every name Windows cannot hold and make nothing for it, at
// one thread and at four, and write the names that only look like one.
//
// A Windows build has the rules on by default: there the table drives the
// programs themselves. Elsewhere it drives the same engines in this process
// with the rules turned on: pakextract's run sequence, and the plan and
// engine that pak extract runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "archive.h"
#include "engine.h"
#include "escape.h"
#include "extract.h"
#include "messages.h"
#include "format.h"
#include "pak_builder.h"
#include "plan.h"
#include "platform.h"
#include "tool_runner.h"
#include "winnames.h"

namespace {

// pak test's closing line ends so for an archive without a metadata block.
constexpr char kNoChecksums[] =
    " (the archive carries no checksums: only the streams were checked)";

using Tree = std::map<std::string, std::string>;

struct NameCase {
  const char* what;
  std::string level;
  bool refused;
};

const std::vector<NameCase>& nameCases() {
  static const std::vector<NameCase> cases = {
      {"a backslash, a separator there", "..\\..\\x", true},
      {"a drive", "C:x", true},
      {"a stream", "a:stream", true},
      {"<", "a<b", true},
      {">", "a>b", true},
      {"a double quote", "a\"b", true},
      {"|", "a|b", true},
      {"?", "a?b", true},
      {"*", "a*b", true},
      {"byte 0x01", "\x01x", true},
      {"a tab", "a\tb", true},
      {"byte 0x1F", "x\x1f", true},
      {"CON", "CON", true},
      {"prn in lower case", "prn", true},
      {"Aux in mixed case", "Aux", true},
      {"NUL", "NUL", true},
      {"COM0", "COM0", true},
      {"com9", "com9", true},
      {"LPT0", "LPT0", true},
      {"Lpt9", "Lpt9", true},
      {"COM with superscript one", "COM\xC2\xB9", true},
      {"lpt with superscript two", "lpt\xC2\xB2", true},
      {"LPT with superscript three", "LPT\xC2\xB3", true},
      {"COM with superscript one in Windows-1252", "COM\xB9", true},
      {"CONIN$", "CONIN$", true},
      {"conout$", "conout$", true},
      {"a device with an extension", "nul.txt", true},
      {"a device with two extensions", "aux.tar.gz", true},
      {"a device with spaces before its extension", "COM1  .log", true},
      {"CONOUT$ with an extension", "CONOUT$.dat", true},
      {"a device with a trailing space", "COM1 ", true},
      {"a device with a trailing dot", "CON.", true},
      {"a trailing dot", "a.", true},
      {"a trailing space", "a ", true},
      {"dots and spaces at the end", "a. .", true},
      {"only dots", "...", true},
      {"CONSOLE", "CONSOLE", false},
      {"COM10", "COM10", false},
      {"nul_", "nul_", false},
      {"a space before a dot", "a .b", false},
      {"lpt alone", "lpt", false},
      {"COM without a digit", "COM", false},
      {"CONIN without $", "CONIN", false},
      {"a device name inside a longer one", "xAUX.txt", false},
      {"COM with two superscripts", "COM\xC2\xB9\xC2\xB9", false},
      {"COM with an acute accent", "COM\xC2\xB4", false},
      {"a leading dot", ".hidden", false},
      {"a leading space", " lead", false},
      {"two dots inside", "a..b", false},
      {"a letter beyond ASCII", "\xC3\xA4", false},
  };
  return cases;
}

std::string escapedName(const std::string& s) {
  std::string out;
  appendEscaped_pak(&out, s);
  return out;
}

// A name as pak shows it: a backslash doubled besides the report's escapes.
std::string shownByPak(const std::string& s) {
  std::string out;
  appendShownName_pak(&out, s);
  return out;
}

std::string archiveOf(const std::vector<FixtureEntry>& entries) {
  FixtureArchive a;
  a.entries = entries;
  return buildArchive(a);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The level once as a file between two others, once as a directory that
// holds a file, climbed out of again.
struct Layout {
  const char* what;
  bool directory;
};
const Layout kLayouts[] = {{"as a file", false}, {"as a directory", true}};

std::vector<FixtureEntry> archiveFor(const std::string& level, bool directory) {
  if (!directory) return {fileEntry("before", "B"), fileEntry(level, "X"), fileEntry("after", "A")};
  // After a file at depth 1 a directory does not climb: "level/../after".
  return {fileEntry("before", "B"), dirEntry(level), fileEntry("inside", "I"), dirEntry("../after"),
          fileEntry("a", "A")};
}

// What pak extract leaves: everything but what the refused level holds.
Tree planTree(const std::string& level, bool directory, bool refused) {
  Tree tree = {{"before", "B"}};
  if (!directory) {
    if (!refused) tree[level] = "X";
    tree["after"] = "A";
    return tree;
  }
  if (!refused) {
    tree[level + "/"] = "";
    tree[level + "/inside"] = "I";
  }
  tree["after/"] = "";
  tree["after/a"] = "A";
  return tree;
}

// What pakextract leaves: the same up to the refused level, nothing after it.
Tree indexTree(const std::string& level, bool directory, bool refused) {
  if (refused) return {{"before", "B"}};
  return planTree(level, directory, false);
}

struct Outcome {
  int status = 0;
  std::string err;
};

// pakextract ARCHIVE in cwd on threads threads, as the program (status 0 or
// 255) or, with the rules turned on, as its run sequence in this process
// (0 or -1, given as 255).
Outcome pakextract(const std::string& archive, const std::string& cwd, const char* threads) {
  setenv("PAKEXTRACT_THREADS", threads, 1);
  Outcome o;
  if (kPakWindowsNames) {
    ToolRun run = runProgram(PAKEXTRACT_PATH, {"pakextract", archive}, cwd);
    o.status = run.status;
    o.err = run.err;
  } else {
    char here[PATH_MAX];
    EXPECT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    FILE* err = tmpfile();
    setMessageFd(fileno(err));
    std::string name = "pakextract", path = archive;
    char* argv[] = {&name[0], &path[0], nullptr};
    o.status = runPakextract(2, argv, true) == 0 ? 0 : 255;
    setMessageFd(2);
    rewind(err);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, err)) > 0;) o.err.append(buffer, n);
    fclose(err);
    EXPECT_EQ(chdir(here), 0);
  }
  unsetenv("PAKEXTRACT_THREADS");
  return o;
}

// Records what the engine says of each entry pak extract would name.
class Recorder : public PakEngineObserver {
 public:
  int file(const PakPlacedEntry& entry, const PakFileResult& r) override {
    if (r.outcome != PAK_FILE_DONE) names.push_back(std::string(entry.path()) + " " + std::to_string(r.outcome));
    return 0;
  }
  int directory(const PakPlacedEntry& entry, const PakFileResult& r) override {
    if (r.outcome != PAK_FILE_DONE) names.push_back(std::string(entry.path()) + "/ " + std::to_string(r.outcome));
    return 0;
  }
  void blocked(const PakPlacedEntry& entry, int error) override {
    names.push_back(std::string(entry.path()) + " blocked " + std::to_string(error));
  }
  std::vector<std::string> names;
};

// pak extract -j threads -C work ARCHIVE, as the program or, with the rules
// turned on, as its plan and engine in this process. Gives what it named:
// the program's messages after "ARCHIVE: ", or the engine's outcomes.
Outcome pakExtract(const std::string& archive, const Sandbox& box, const char* threads) {
  Outcome o;
  if (kPakWindowsNames) {
    ToolRun run = runProgram(PAK_PATH, {"pak", "extract", "-j", threads, "-C", box.work(), archive},
                             box.root());
    o.status = run.status;
    o.err = run.err;
    return o;
  }
  PakArchive a;
  PakError error;
  EXPECT_EQ(openArchive_pak(archive.c_str(), &a, &error), 0);
  PakPlan plan;
  EXPECT_EQ(planIndex_pak(a.index, a.index_size, 0, &plan, true), 0);
  int dir = openDirPath_pak(box.work().c_str());
  EXPECT_GE(dir, 0);
  PakSource source;
  source.fd = a.fd;
  source.header = a.header;
  PakEngineOptions options;
  options.threads = atoi(threads);
  Recorder recorder;
  extractPlan_pak(source, plan, nullptr, dir, options, &recorder);
  closeFd_pak(dir);
  closeArchive_pak(&a);
  o.status = recorder.names.empty() ? 0 : 1;
  for (const std::string& n : recorder.names) o.err += n + "\n";
  return o;
}

// What pak extract names for the refused level.
std::string namedByPak(const std::string& level, bool directory) {
  const std::string name = std::to_string(PAK_FILE_NAME);
  if (kPakWindowsNames) {
    const std::string what = ": a name Windows cannot hold\n";
    if (!directory) return ": " + shownByPak(level) + what;
    return ": " + shownByPak(level) + "/" + what;  // the first of the two
  }
  if (!directory) return level + " " + name + "\n";
  return level + "/ " + name + "\n" + level + "/inside " + name + "\n";
}

TEST(WindowsNamesTest, EveryRuleRefusesTheNameAndLookalikesPass) {
  for (const NameCase& c : nameCases()) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(c.what) + ", " + layout.what);
      const std::string archive = archiveOf(archiveFor(c.level, layout.directory));
      std::string one_err;
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("pakextract on ") + threads);
        Sandbox box;
        Outcome run = pakextract(box.writeArchive(archive), box.work(), threads);
        EXPECT_EQ(listTree(box.work()), indexTree(c.level, layout.directory, c.refused));
        if (c.refused) {
          EXPECT_EQ(run.status, 255);
          std::string shown = escapedName(c.level) + (layout.directory ? "/" : "");
          EXPECT_TRUE(endsWith(run.err, "Refused a name Windows cannot hold: " + shown + "\n"))
              << run.err;
        } else {
          EXPECT_EQ(run.status, 0) << run.err;
          EXPECT_EQ(run.err.find("Refused"), std::string::npos) << run.err;
        }
        if (one_err.empty())
          one_err = run.err;
        else
          EXPECT_EQ(run.err, one_err) << "one thread against four";
      }
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("pak extract -j ") + threads);
        Sandbox box;
        Outcome run = pakExtract(box.writeArchive(archive), box, threads);
        EXPECT_EQ(listTree(box.work()), planTree(c.level, layout.directory, c.refused));
        if (c.refused) {
          EXPECT_EQ(run.status, 1);
          EXPECT_NE(run.err.find(namedByPak(c.level, layout.directory)), std::string::npos)
              << run.err;
        } else {
          EXPECT_EQ(run.status, 0);
          EXPECT_EQ(run.err, "");
        }
      }
      // pak list and pak test run only as the programs, so only where the
      // rules are on by default.
      if (kPakWindowsNames) {
        Sandbox box;
        const std::string path = box.writeArchive(archive);
        const std::string shown = shownByPak(c.level);
        const std::string what = ": a name Windows cannot hold\n";
        ToolRun list = runProgram(PAK_PATH, {"pak", "list", path}, box.root());
        std::string listed = "before\n";
        if (!c.refused)
          listed += layout.directory ? shown + "/\n" + shown + "/inside\n" : shown + "\n";
        listed += layout.directory ? "after/\nafter/a\n" : "after\n";
        EXPECT_EQ(list.out, listed);
        ToolRun test = runProgram(PAK_PATH, {"pak", "test", path}, box.root());
        if (c.refused) {
          EXPECT_EQ(list.status, 1);
          EXPECT_NE(list.err.find(": " + shown + (layout.directory ? "/" : "") + what),
                    std::string::npos)
              << list.err;
          EXPECT_EQ(test.status, 1);
          EXPECT_EQ(test.out, shown + (layout.directory ? "/inside" : "") + what +
                                  "3 files tested: 1 failed, 0 short, 0 truncated" +
                                  kNoChecksums + "\n");
        } else {
          EXPECT_EQ(list.status, 0);
          EXPECT_EQ(list.err, "");
          EXPECT_EQ(test.status, 0);
          EXPECT_EQ(test.out, std::string("3 files tested: 0 failed, 0 short, 0 truncated") +
                                  kNoChecksums + "\n");
        }
      }
    }
  }
}

// Two files whose paths differ only in case are one path: pak extract writes
// the later one, once, at its own name; pak on Windows names both and ends
// with status 1.
TEST(WindowsNamesTest, PathsThatDifferInCaseAreOneForPakExtract) {
  const std::string archive = archiveOf({dirEntry("Data"), fileEntry("Read.Me", "first"),
                                         fileEntry("x", "X"), fileEntry("READ.ME", "last")});
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("pak extract -j ") + threads);
    Sandbox box;
    Outcome run = pakExtract(box.writeArchive(archive), box, threads);
    if (kPakWindowsNames) {
      // The program itself, whose rules these are.
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(": Data/Read.Me: the same name as Data/READ.ME on Windows; the "
                             "later entry wins\n"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(listTree(box.work()),
              (Tree{{"Data/", ""}, {"Data/READ.ME", "last"}, {"Data/x", "X"}}));
  }
}

}  // namespace
