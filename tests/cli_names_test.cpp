// SPDX-License-Identifier: MIT
// cli_names_test: how pak shows names and takes them back (a backslash as
// "\\", so that no name reads as another), what it says of two paths that
// are one on Windows, and its rough edges: a terminal as standard input or
// output, usage errors in one line, and pak cat of a large item in one pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "cli.h"
#include "pak_builder.h"
#include "tool_runner.h"

namespace {

ToolRun pak(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> all = {"pak"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(PAK_PATH, all, cwd);
}

// Runs a shell command line, for pak's output through a pipe.
ToolRun shell(const std::string& line, const std::string& cwd) {
  return runProgram("/bin/sh", {"sh", "-c", line}, cwd);
}

// A name with a newline, one that spells that newline's escape, and one with
// the backslashes of a Windows path.
const std::string kNewline = "a\nb";
const std::string kSpelled = "a\\x0ab";
const std::string kWindows = "dir\\sub.txt";

FixtureArchive namesArchive() {
  FixtureArchive a;
  a.entries = {fileEntry(kNewline, "newline"), fileEntry(kSpelled, "spelled"),
               fileEntry(kWindows, "windows")};
  return a;
}

TEST(CliNamesTest, ABackslashIsShownDoubledSoNoNameReadsAsAnother) {
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(namesArchive()));
  ToolRun list = pak({"list", archive}, box.root());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "a\\x0ab\na\\\\x0ab\ndir\\\\sub.txt\n");
  // -0 gives the bytes as they are.
  ToolRun raw = pak({"list", "-0", archive}, box.root());
  EXPECT_EQ(raw.out, kNewline + '\0' + kSpelled + '\0' + kWindows + '\0');
  // pakextract's report keeps a backslash as it is.
  ToolRun report = runExtractor(archive, box.work());
  EXPECT_NE(report.err.find("ITEM FILENAME        : a\\x0ab\n"), std::string::npos);
  EXPECT_NE(report.err.find("ITEM FILENAME        : dir\\sub.txt\n"), std::string::npos);
  EXPECT_EQ(report.err.find("\\\\"), std::string::npos) << report.err;
}

// Each operand names the entry it shows; raw bytes name a path that no
// shown form matches.
TEST(CliNamesTest, AnOperandAsShownNamesTheEntryShown) {
  const struct {
    const char* what;
    std::string operand;
    std::string bytes;  // what pak cat writes
    std::string listed; // what pak list lists
  } cases[] = {
      {"the newline's escape", "a\\x0ab", "newline", "a\\x0ab\n"},
      {"the name that spells it, shown", "a\\\\x0ab", "spelled", "a\\\\x0ab\n"},
      {"the newline as it is", kNewline, "newline", "a\\x0ab\n"},
      {"a Windows path, shown", "dir\\\\sub.txt", "windows", "dir\\\\sub.txt\n"},
      {"a Windows path as it is", kWindows, "windows", "dir\\\\sub.txt\n"},
  };
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(namesArchive()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRun cat = pak({"cat", archive, c.operand}, box.root());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, c.bytes);
    ToolRun list = pak({"list", archive, c.operand}, box.root());
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, c.listed);
    const std::string into = box.work() + "/" + std::to_string(&c - cases);
    ToolRun extract = pak({"extract", "-q", "-C", into, archive, c.operand}, box.root());
    EXPECT_EQ(extract.status, 0) << extract.err;
    const auto tree = listTree(into);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.begin()->second, c.bytes);
  }
}

// Messages name entries as list shows them: test and cat of a damaged item,
// extract of one; an operand that names nothing is echoed as typed.
TEST(CliNamesTest, MessagesNameEntriesAsListShowsThem) {
  FixtureArchive a;
  a.entries = {fileEntry("bad\\name", "xxxx")};
  a.entries[0].stored = std::string("\xff\xff\xff\xff", 4);
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(a));
  const std::string want = "bad\\\\name: does not inflate within its declared size";
  const std::vector<std::vector<std::string>> runs = {
      {"test", archive},
      {"cat", archive, "bad\\\\name"},
      {"extract", "-q", "-C", box.work() + "/x", archive}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    ToolRun run = pak(args, box.root());
    EXPECT_EQ(run.status, 1);
    // pak test names its items on standard output, the others on standard
    // error.
    EXPECT_NE((run.out + run.err).find(want), std::string::npos) << run.out << run.err;
  }
  // An operand is echoed as it was typed.
  ToolRun none = pak({"list", archive, "no\\\\such"}, box.root());
  EXPECT_NE(none.err.find(": no\\\\such: not in the archive"), std::string::npos) << none.err;
}

// pakcreate names what it cannot pack as pak shows names.
TEST(CliNamesTest, PakcreateShowsABackslashDoubled) {
  Sandbox box;
  makeTree(box.work() + "/tree", {{"f", "x"}});
  writeFile(box.root() + "/list", "no\\such\n");
  ToolRun run = runProgram(PAKCREATE_PATH,
                           {"pakcreate", "-q", "-T", box.root() + "/list", box.root() + "/o.pak",
                            box.work() + "/tree"},
                           box.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("/no\\\\such: "), std::string::npos) << run.err;
}

// The routine pak list and pak extract name two paths that are one on
// Windows by, through the library's Windows rules.
TEST(CliNamesTest, PathsThatAreOneOnWindowsAreNamed) {
  const struct {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> said;
  } cases[] = {
      {"different cases", {"Readme.txt", "readme.txt"},
       {"Readme.txt: the same name as readme.txt on Windows; the later entry wins"}},
      {"three spellings", {"A/x", "a/X", "A/X"},
       {"A/x: the same name as A/X on Windows; the later entry wins",
        "a/X: the same name as A/X on Windows; the later entry wins"}},
      {"the same bytes twice say nothing", {"same", "same"}, {}},
      {"a spelling twice is named once", {"Same", "Same", "same"},
       {"Same: the same name as same on Windows; the later entry wins"}},
      {"letters beyond ASCII", {"Caf\xc3\xa9", "CAF\xc3\x89"},
       {"Caf\xc3\xa9: the same name as CAF\xc3\x89 on Windows; the later entry wins"}},
      {"different names", {"one", "two"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    for (const std::string& f : c.files) a.entries.push_back(fileEntry(f, f));
    const std::string bytes = buildArchive(a);
    Sandbox box;
    const std::string path = box.writeArchive(bytes);
    for (int windows : {1, 0}) {
      OpenArchive archive;
      *archive.put() = pak_archive_new();
      ASSERT_EQ(pak_set_windows_names(archive.get(), windows), PAK_OK);
      ASSERT_EQ(pak_open_path(archive.get(), path.c_str()), PAK_OK);
      size_t count = 0;
      ASSERT_EQ(pak_entry_count(archive.get(), &count), PAK_OK);
      OwnedSelection all;
      const auto said = windowsCollisions(archive.get(), count, all);
      EXPECT_EQ(said, windows ? c.said : std::vector<std::string>()) << windows;
    }
  }
}

// A program run with a terminal as standard input (which = 0), standard
// output (1) or standard error (2), the rest going to files; gives up after
// ten seconds, so a program that waits fails the test rather than hanging.
struct TerminalRun {
  int status = -1;
  std::string terminal;  // what reached the terminal
  std::string err;       // standard error, when it is not the terminal
};
TerminalRun onTerminal(int which, const std::vector<std::string>& args, const std::string& cwd) {
  TerminalRun got;
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return got;
  FILE* err = tmpfile();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(which == 0 ? slave : null_fd, 0);
    dup2(which == 1 ? slave : null_fd, 1);
    dup2(which == 2 ? slave : fileno(err), 2);
    close(master);
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<std::string> all = {"pak"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(PAK_PATH, argv.data());
    _exit(127);
  }
  close(slave);
  fcntl(master, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int wstatus = 0;
  bool ended = false;
  char buf[4096];
  while (!ended) {
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) got.terminal.append(buf, size_t(n));
    ended = waitpid(pid, &wstatus, WNOHANG) == pid;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "still running after ten seconds";
      ended = true;
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) got.terminal.append(buf, size_t(n));
  close(master);
  got.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  rewind(err);
  while (size_t r = fread(buf, 1, sizeof buf, err)) got.err.append(buf, r);
  fclose(err);
  return got;
}

TEST(CliNamesTest, ATerminalAsStandardInputIsRefusedAtOnce) {
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(namesArchive()));
  const std::vector<std::vector<std::string>> cases = {
      {"list", "-"},
      {"list", "-l", "-"},
      {"test", "-"},
      {"cat", "-", "x"},
      {"extract", "-C", box.work() + "/out", "-"},
      {"diff", "-", archive},
      {"diff", archive, "-"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    TerminalRun run = onTerminal(0, args, box.root());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "pak: standard input is a terminal\n");
  }
  EXPECT_FALSE(listTree(box.work()).count("out/"));
}

TEST(CliNamesTest, CatToATerminalRefusesWhatIsNotText) {
  const struct {
    const char* what;
    std::string bytes;
    bool text;
  } cases[] = {
      {"plain text", "hello, world\n", true},
      {"tab, newline, carriage return", "a\tb\r\nc\n", true},
      {"UTF-8 with a C1 control's bytes", "caf\xc3\xa9 \xc2\x85\n", true},
      {"empty", "", true},
      {"a NUL", std::string("a\0b", 3), false},
      {"an escape", "\x1b[2J", false},
      {"a bell", "ding\x07", false},
      {"DEL", "x\x7f", false},
      {"a PNG's signature", "\x89PNG\r\n\x1a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    a.entries = {fileEntry("f", c.bytes), fileEntry("after", "after\n")};
    Sandbox box;
    const std::string archive = box.writeArchive(buildArchive(a));
    TerminalRun run = onTerminal(1, {"cat", archive, "f", "after"}, box.root());
    if (c.text) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.terminal.find("after"), std::string::npos);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "pak: " + archive +
                             ": f: not text; not written to a terminal (pak cat -f writes it)\n");
      // The files after it are written.
      EXPECT_EQ(run.terminal, "after\r\n");
    }
    // -f writes it; so does anything that is not a terminal.
    TerminalRun forced = onTerminal(1, {"cat", "-f", archive, "f"}, box.root());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(pak({"cat", archive, "f"}, box.root()).out, c.bytes);
  }
}

TEST(CliNamesTest, AUsageErrorIsOneLineAndWhereToReadMore) {
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{}, "pak: no subcommand given\nTry 'pak help'.\n"},
      {{"frobnicate"}, "pak: unknown subcommand frobnicate\nTry 'pak help'.\n"},
      {{"help", "nothing"}, "pak: help: unknown subcommand nothing\nTry 'pak help'.\n"},
      {{"list"}, "pak: list: no archive given\nTry 'pak help list'.\n"},
      {{"list", "-x", "a.pak"}, "pak: list: unknown option -x\nTry 'pak help list'.\n"},
      {{"test", "-j"}, "pak: test: option -j needs an argument\nTry 'pak help test'.\n"},
      {{"cat", "a.pak"}, "pak: cat: no path given\nTry 'pak help cat'.\n"},
      {{"cat", "--verify", "a.pak", "x"},
       "pak: cat: unknown option --verify\nTry 'pak help cat'.\n"},
      {{"extract", "-j", "x", "a.pak"},
       "pak: extract: -j takes a number of threads from 1 to 256\nTry 'pak help extract'.\n"},
      {{"diff", "a.pak"},
       "pak: diff: two archives are compared, A and B\nTry 'pak help diff'.\n"},
  };
  Sandbox box;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    ToolRun run = pak(c.args, box.work());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.said);
  }
}

TEST(CliNamesTest, ExtractsClosingLineIsPaks) {
  FixtureArchive a;
  a.entries = {fileEntry("f", "12345")};
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(a));
  TerminalRun run = onTerminal(2, {"extract", "-C", "out", archive}, box.root());
  EXPECT_EQ(run.status, 0);
  const size_t line = run.terminal.rfind("pak: 1 files, 5 bytes in ");
  ASSERT_NE(line, std::string::npos) << run.terminal;
  EXPECT_TRUE(line == 0 || run.terminal[line - 1] == '\r') << run.terminal;
}

// A deflate stream of data that ends in a block of the reserved type: zlib
// gives every byte of data, then refuses it.
std::string damagedAfter(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FULL_FLUSH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out + '\x07';  // final, type 3
}

// Bytes that deflate to about two thirds of their size.
std::string looseBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char('a' + (seed >> 16) % 40);
  }
  return s;
}

// A large item written in one pass, sequentially (a small stored size) or
// in parallel chunks (a large one), to a file or a pipe: the bytes zlib
// makes before it refuses the stream are written, all of them, and named,
// and nothing after; --verify-first writes nothing of it and names it as
// any damaged item. A stream that runs past the declared size is refused
// once that size is written.
TEST(CliNamesTest, CatWritesALargeItemInOnePassUpToItsDamage) {
  const std::string in_order = std::string(size_t(12) << 20, 'z') + "tail";
  const std::string in_chunks = looseBytes(size_t(20) << 20, 7);
  const struct {
    const char* what;
    std::string data;     // what zlib makes before it refuses
    std::string stored;
    uint32_t size;        // the declared size
  } cases[] = {
      {"inflated in order", in_order, damagedAfter(in_order), uint32_t(in_order.size() + 1000)},
      {"inflated in chunks", in_chunks, damagedAfter(in_chunks),
       uint32_t(in_chunks.size() + 1000)},
      {"in order, past its size", in_order.substr(0, in_order.size() - 2), rawDeflate(in_order),
       uint32_t(in_order.size() - 2)},
      {"in chunks, past its size", in_chunks.substr(0, in_chunks.size() - 70000),
       rawDeflate(in_chunks), uint32_t(in_chunks.size() - 70000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    a.entries = {fileEntry("big", c.data), fileEntry("after", "after")};
    a.entries[0].stored = c.stored;
    a.entries[0].extracted_size = c.size;
    Sandbox box;
    const std::string archive = box.writeArchive(buildArchive(a));
    const std::string quoted = "'" + std::string(PAK_PATH) + "' cat '" + archive + "' big after";
    for (const std::string& line : {quoted, quoted + " | cat"}) {
      SCOPED_TRACE(line);
      ToolRun run = shell(line, box.root());
      EXPECT_EQ(run.status, line == quoted ? 1 : 0);  // a pipe's status is cat's
      EXPECT_EQ(run.out.size(), c.data.size());
      EXPECT_TRUE(run.out == c.data);
      EXPECT_EQ(run.err, "pak: " + archive + ": big: damaged after " +
                             std::to_string(c.data.size()) + " bytes\n");
    }
    ToolRun verified = pak({"cat", "--verify-first", archive, "big", "after"}, box.root());
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out, "after");
    EXPECT_EQ(verified.err,
              "pak: " + archive + ": big: does not inflate within its declared size\n");
  }
}

// One pass and verify-first give the same bytes of a sound large item, and
// both fall back to nothing less than the last entry.
TEST(CliNamesTest, CatOfASoundLargeItemIsTheSameEitherWay) {
  const std::string data = looseBytes(size_t(20) << 20, 11);
  FixtureArchive a;
  a.entries = {fileEntry("big", "old"), fileEntry("big", data)};
  Sandbox box;
  const std::string archive = box.writeArchive(buildArchive(a));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cat", archive, "big"},
        std::vector<std::string>{"cat", "--verify-first", archive, "big"}}) {
    ToolRun run = pak(args, box.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == data) << run.out.size();
  }
}

}  // namespace
