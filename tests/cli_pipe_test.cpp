// SPDX-License-Identifier: MIT
// cli_pipe_test: every subcommand that reads an archive takes "-" and
// /dev/stdin for an archive from a pipe and does with it what it does with
// the same archive as a file; pak mount says it needs a file.
#include <gtest/gtest.h>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

// Messages with the archive's name replaced, so that runs on a file
// and on a pipe compare.
std::string named(std::string text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 7))
    text.replace(at, name.size(), "ARCHIVE");
  return text;
}

FixtureArchive sample(bool damaged) {
  FixtureArchive a;
  a.entries = {fileEntry("top", "at the top"),
               dirEntry("data"),
               dirEntry("maps"),
               fileEntry("a", std::string(300000, 'a')),
               fileEntry("empty", ""),
               dirEntry("sound"),
               fileEntry("b", "bee")};
  if (damaged) a.entries[3].stored = std::string("\xff\xff", 2);
  return a;
}

TEST(CliPipeTest, SubcommandsReadArchivesFromAPipe) {
  const std::vector<std::vector<std::string>> commands = {
      {"list", "-l", "ARCHIVE"},
      {"list", "ARCHIVE", "data/maps"},
      {"test", "ARCHIVE"},
      {"cat", "ARCHIVE", "data/sound/b", "top"},
      {"extract", "-q", "-C", "out", "ARCHIVE"}};
  for (bool damaged : {false, true}) {
    std::string bytes = buildArchive(sample(damaged));
    for (const auto& command : commands) {
      for (const char* via : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(command[0] + " " + via + (damaged ? " damaged" : ""));
        Sandbox as_file, as_pipe;
        std::string path = as_file.writeArchive(bytes);
        std::vector<std::string> on_file = {"pak"}, on_pipe = {"pak"};
        for (const std::string& word : command) {
          on_file.push_back(word == "ARCHIVE" ? path : word);
          on_pipe.push_back(word == "ARCHIVE" ? via : word);
        }
        ToolRun file = runProgram(PAK_PATH, on_file, as_file.work());
        ToolRun pipe = runWithInput(PAK_PATH, on_pipe, as_pipe.work(), bytes, 4096);
        EXPECT_EQ(pipe.status, file.status);
        EXPECT_EQ(pipe.out, file.out);
        EXPECT_EQ(named(pipe.err, via), named(file.err, path));
        EXPECT_EQ(listTree(as_pipe.work()), listTree(as_file.work()));
      }
    }
  }
}

// An archive that ends inside its header or its stored index is named as
// truncated from a pipe just as from a file.
TEST(CliPipeTest, ArchivesCutShortAreNamedAsFromAFile) {
  FixtureArchive long_index = sample(false);
  long_index.entries.push_back(fileEntry(std::string(200, 'n'), "y"));
  const std::string whole = buildArchive(long_index);
  const size_t stored_index = rawDeflate(buildIndex(long_index)).size();
  for (const std::string& bytes : {std::string("PAK"), whole.substr(0, 40 + stored_index / 2)}) {
    SCOPED_TRACE(bytes.size());
    Sandbox as_file, as_pipe;
    std::string path = as_file.writeArchive(bytes);
    ToolRun file = runProgram(PAK_PATH, {"pak", "list", path}, as_file.work());
    ToolRun pipe = runWithInput(PAK_PATH, {"pak", "list", "-"}, as_pipe.work(), bytes, 4096);
    EXPECT_NE(file.err.find(": truncated: "), std::string::npos) << file.err;
    EXPECT_EQ(pipe.status, file.status);
    EXPECT_EQ(named(pipe.err, "-"), named(file.err, path));
  }
}

TEST(CliPipeTest, MountNeedsAFile) {
  Sandbox box;
  mkdir((box.root() + "/mnt").c_str(), 0755);
  ToolRun run = runWithInput(PAK_PATH, {"pak", "mount", "-f", "-", box.root() + "/mnt"}, box.work(),
                             buildArchive(sample(false)), 4096);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a file"), std::string::npos) << run.err;
}

}  // namespace
