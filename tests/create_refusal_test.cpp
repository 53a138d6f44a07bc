// SPDX-License-Identifier: MIT
// create_refusal_test: a run that cannot pack the tree exactly says why,
// naming the path, and leaves no archive behind; an older archive stays as
// it was.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <random>

#include "create.h"
#include "format.h"
#include "packer.h"
#include "tool_runner.h"

namespace {

// Runs pakcreate, or createArchive in-process, on small trees built in a fresh sandbox, and checks
// the exit status or return value, the error text and what is left on disk. A snapshot taken just
// before a run must equal the one taken after it, which shows a leftover file as well as a lost
// one. Since a snapshot holds no contents, an older archive is also read back and compared with
// this text. Most tests walk a table of cases, so a new case is usually a new row.
const char kOldArchive[] = "an older archive that must survive";

// Every path below dir with its kind and size, without reading any file: the
// trees here hold FIFOs and files of 4 GiB.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // The value is the file type bits and the size, so on Linux an older archive of 34 bytes gives
  // "32768:34". Modes, times and contents are left out: a file rewritten at the same length looks
  // unchanged here.
  return describeTree(dir, [](const std::string&, const struct stat& st) {
    return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size);
  });
}

// Keeps the low eight bits of each generator output. The same seed gives the same bytes on every
// run, and deflate finds next to nothing to shorten in them, so the packed size stays close to n.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// Makes one level per name, so a parent must be listed before what lies in it. The result of mkdir
// is not looked at.
void makeDirs(const std::string& root, std::initializer_list<const char*> dirs) {
  for (const char* d : dirs) mkdir((root + "/" + d).c_str(), 0755);
}

// It is bind that creates the file. The path must fit sun_path together with its terminating zero,
// so a path of exactly that array's size is turned down too, and the case then counts as one that
// cannot be set up.
bool makeSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool made = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);  // the socket file stays
  return made;
}

// One row of the table, filled in by position, so the order of the fields matters. The message is
// searched for within standard error: a row may give just its beginning, while one that ends in a
// newline also pins the end of that line.
struct RefusalCase {
  const char* what;
  // Builds what the run meets below root; false when this machine cannot.
  std::function<bool(const std::string& root)> setup;
  std::vector<std::string> args;  // after the program name; run in root
  // Used to plant the older archive and to read it back; pakcreate itself learns the place from
  // args, so the two must agree.
  std::string archive;            // where the archive would go, from root
  // In the rows below, 2 goes with a command line that is wrong in itself and 1 with a tree or an
  // archive path that cannot be used.
  int status;
  std::string message;  // what standard error must hold
  // Run as a user without the rights the test took away. Root reads
  // everything, so root runs it as nobody.
  bool unprivileged = false;
};

// An ordinary user, or a case that needs no lost rights, runs the program directly. Root passes
// permission checks whatever the mode says, so for an unprivileged case it goes through setpriv,
// which changes the user and then executes pakcreate.
ToolRun runCreate(const Sandbox& box, const RefusalCase& c) {
  std::vector<std::string> args = {"pakcreate"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (!c.unprivileged || geteuid() != 0) return runProgram(PAKCREATE_PATH, args, box.root());
  // The other user must be able to create the archive in the sandbox; otherwise the run could fail
  // over the folder rather than over the entry the case is about.
  chmod(box.root().c_str(), 0777);
  // setpriv takes the program to execute from its own arguments, so the bare name has to become
  // the full path before the options are put in front of it.
  args[0] = PAKCREATE_PATH;
  // Changing the user and group alone would leave root's supplementary groups in place, and with
  // them possibly some access.
  args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return runProgram("/usr/bin/setpriv", args, box.root());
}

TEST(CreateRefusalTest, RefusalsLeaveNothingBehind) {
  // The tree most cases start from. It is sound by itself, so a refusal comes from what the case
  // adds to it or from the arguments.
  auto src = [](const std::string& root) {
    makeDirs(root, {"src", "src/a", "src/a/b"});
    writeFile(root + "/src/a/first", noise(700000, 1));  // packed before the refusal
    writeFile(root + "/src/a/b/ok", "fine");
    return true;
  };
  // Builds the common tree first, because the additions go into its folders, and skips them if
  // that fails. Both functions are captured by value, since the returned one is called long after
  // with() has ended.
  auto with = [src](std::function<bool(const std::string&)> more) {
    return [src, more](const std::string& root) { return src(root) && more(root); };
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold, and the size that the
  // case with src/a/huge gives its file.
  const std::string too_large = "file of 4294967296 bytes is too large for the archive";
  const RefusalCase cases[] = {
      {"DIRECTORY missing",
       src,
       {"out.pak", "missing"},
       "out.pak",
       1,
       "pakcreate: missing: cannot open: No such file or directory\n"},
      {"DIRECTORY missing, its name with a C1 control",
       src,
       {"out.pak", "missing\xc2\x9b"},
       "out.pak",
       1,
       "pakcreate: missing\\xc2\\x9b: cannot open: No such file or directory\n"},
      {"DIRECTORY is a file",
       with([](const std::string& r) {
         writeFile(r + "/plain", "p");
         return true;
       }),
       {"out.pak", "plain"},
       "out.pak",
       1,
       "pakcreate: plain: not a directory\n"},
      {"a symbolic link to a file",
       with([](const std::string& r) { return symlink("ok", (r + "/src/a/b/link").c_str()) == 0; }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/a/b/link: a symbolic link (-L follows links)\n"},
      {"a symbolic link to a directory",
       with([](const std::string& r) { return symlink("..", (r + "/src/a/up").c_str()) == 0; }),
       {"out.pak", "src/"},
       "out.pak",
       1,
       "pakcreate: src/a/up: a symbolic link (-L follows links)\n"},
      {"a dangling symbolic link",
       with(
           [](const std::string& r) { return symlink("nowhere", (r + "/src/gone").c_str()) == 0; }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/gone: a symbolic link (-L follows links)\n"},
      {"a FIFO",
       with([](const std::string& r) { return mkfifo((r + "/src/a/fifo").c_str(), 0644) == 0; }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/a/fifo: FIFO: only regular files"},
      {"a socket",
       with([](const std::string& r) { return makeSocket(r + "/src/sock"); }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/sock: socket: only regular files"},
      {"a character device",
       with([](const std::string& r) {
         // Linux lets only a privileged process make a device node. Elsewhere mknod fails, setup
         // returns false and the loop below reports the case as a failure.
         return mknod((r + "/src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/null: character device"},
      {"a file that cannot be read, met after others were packed",
       with([](const std::string& r) {
         // The content is written before the mode is taken away, as an ordinary user could not
         // open the file afterwards. Its size can still be had from stat, so the scan accepts the
         // file and the refusal comes when it is read.
         writeFile(r + "/src/a/secret", "s");
         return chmod((r + "/src/a/secret").c_str(), 0) == 0;
       }),
       {"-j", "4", "out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/a/secret: cannot read: Permission denied\n",
       true},
      {"two files that cannot be read: the first in the archive's order is named",
       with([](const std::string& r) {
         // The top's files come before those of its directories, so src/z precedes src/a/b/y in
         // the archive although "a" sorts before "z". With eight threads y may well fail first,
         // yet z must be the one named.
         writeFile(r + "/src/z", "z");
         writeFile(r + "/src/a/b/y", "y");
         return chmod((r + "/src/z").c_str(), 0) == 0 && chmod((r + "/src/a/b/y").c_str(), 0) == 0;
       }),
       {"-j", "8", "out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/z: cannot read: Permission denied\n",
       true},
      {"a directory that cannot be read",
       with([](const std::string& r) {
         // The order matters here as well: once the directory has mode 0, an ordinary user can put
         // nothing into it.
         makeDirs(r, {"src/locked"});
         writeFile(r + "/src/locked/in", "i");
         return chmod((r + "/src/locked").c_str(), 0) == 0;
       }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/locked: cannot read directory: Permission denied\n",
       true},
      {"a file larger than the format's 32-bit sizes",
       with([](const std::string& r) {
         writeFile(r + "/src/a/huge", "");
         // The cast comes before the shift because shifting a 32-bit int by 32 places is
         // undefined.
         return truncate((r + "/src/a/huge").c_str(), off_t(1) << 32) == 0;  // sparse
       }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: src/a/huge: " + too_large},
      {"a FIFO in the tree that holds ARCHIVE",
       with([](const std::string& r) { return mkfifo((r + "/src/a/fifo").c_str(), 0644) == 0; }),
       {"src/out.pak", "src"},
       "src/out.pak",
       1,
       "pakcreate: src/a/fifo: FIFO: only regular files and directories can be packed\n"},
      {"ARCHIVE is a directory",
       with([](const std::string& r) {
         makeDirs(r, {"out.pak"});
         return true;
       }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: out.pak: is a directory\n"},
      {"ARCHIVE's folder missing",
       src,
       {"nowhere/out.pak", "src"},
       "nowhere/out.pak",
       1,
       "pakcreate: nowhere: cannot create the archive in this folder: No such file or "
       "directory\n"},
      {"ARCHIVE a link to a directory",
       with([](const std::string& r) {
         makeDirs(r, {"dir"});
         return symlink("dir", (r + "/out.pak").c_str()) == 0;
       }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: out.pak: is a directory\n"},
      {"ARCHIVE a dangling link into a missing folder",
       with([](const std::string& r) {
         // The message expected below names "gone", the folder of the link's target, so the run
         // has to follow the link to find where the archive would go.
         return symlink("gone/x.pak", (r + "/out.pak").c_str()) == 0;
       }),
       {"out.pak", "src"},
       "out.pak",
       1,
       "pakcreate: gone: cannot create the archive in this folder: No such file or "
       "directory\n"},
      {"no arguments", src, {}, "out.pak", 2,
       "pakcreate: too few arguments\nTry 'pakcreate --help'.\n"},
      {"one argument", src, {"out.pak"}, "out.pak", 2,
       "pakcreate: too few arguments\nTry 'pakcreate --help'.\n"},
      {"a second DIRECTORY that is missing",
       src,
       {"out.pak", "src", "more"},
       "out.pak",
       1,
       "pakcreate: more: cannot open: No such file or directory"},
      {"a list with two DIRECTORY operands",
       src,
       {"-T", "-", "out.pak", "src", "more"},
       "out.pak",
       2,
       "too many arguments: a list's paths lie below one DIRECTORY"},
      {"--null without a list", src, {"--null", "out.pak", "src"}, "out.pak", 2, "--null reads a list"},
      {"a prefix that leads out", src, {"--prefix", "../up", "out.pak", "src"}, "out.pak", 2,
       "pakcreate: --prefix ../up: a path of the archive"},
      {"an unknown option",
       src,
       {"-x", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: unknown option -x\nTry 'pakcreate --help'.\n"},
      {"an unknown long option",
       src,
       {"--fast", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: unknown option --fast\nTry 'pakcreate --help'.\n"},
      {"an unknown long option with control bytes",
       src,
       {"--\x1b[2J\xe2\x80\xae", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: unknown option --\\x1b[2J\\xe2\\x80\\xae\nTry 'pakcreate --help'.\n"},
      {"-j 0",
       src,
       {"-j", "0", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -j 0: the number of threads is 1 to 256\nTry 'pakcreate --help'.\n"},
      {"-j past the most threads",
       src,
       {"-j", "1000", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -j 1000: the number of threads is 1 to 256\nTry 'pakcreate --help'.\n"},
      {"-j not a number",
       src,
       {"-j", "4x", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -j 4x: the number of threads is 1 to 256\nTry 'pakcreate --help'.\n"},
      {"-j glued to a word",
       src,
       {"-jx", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -j x: the number of threads is 1 to 256\nTry 'pakcreate --help'.\n"},
      // A level is one digit: getopt alone would read "-10" as -1 -0.
      {"a level of two digits",
       src,
       {"-10", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -10: a level is one digit, -0 to -9, or --best\nTry 'pakcreate --help'.\n"},
      {"a level with a letter after it",
       src,
       {"-1x", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -1x: a level is one digit, -0 to -9, or --best\nTry 'pakcreate --help'.\n"},
      {"a level in a cluster",
       src,
       {"-q6", "out.pak", "src"},
       "out.pak",
       2,
       "pakcreate: -q6: a level is one digit"},
      {"a level after the operands",
       src,
       {"out.pak", "src", "-99"},
       "out.pak",
       2,
       "pakcreate: -99: a level is one digit"},
      {"-j without its number",
       src,
       {"out.pak", "src", "-j"},
       "out.pak",
       2,
       "pakcreate: -j needs a value\nTry 'pakcreate --help'.\n"},
  };
  for (const RefusalCase& c : cases) {
    // The first pass has no archive beforehand and must leave none; the second puts one there and
    // must find it untouched.
    for (bool old_archive : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (old_archive ? ", over an older archive" : ""));
      Sandbox box;
      if (!c.setup(box.root())) {
        ADD_FAILURE() << "cannot set the case up here";
        continue;
      }
      std::string archive = box.root() + "/" + c.archive;
      struct stat st;
      if (old_archive) {
        // lstat does not follow links, so this also passes over the rows whose archive name is a
        // link to a directory or a dangling link. Writing the older archive there would change
        // what the case sets up.
        if (lstat(archive.c_str(), &st) == 0) continue;  // a directory stands there
        // For "nowhere/out.pak" the part before the last slash is a folder that does not exist, so
        // there is no place for an older archive.
        if (stat(archive.substr(0, archive.rfind('/')).c_str(), &st) != 0) continue;
        writeFile(archive, kOldArchive);
      }
      // Taken after the older archive is written, so that it belongs to the state that must be
      // preserved.
      auto before = snapshot(box.root());
      ToolRun run = runCreate(box, c);
      EXPECT_EQ(run.status, c.status);
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(snapshot(box.root()), before);
      if (old_archive) {
        EXPECT_EQ(readFile(archive), kOldArchive);
      }
    }
  }
}

// Limits of the format's 32-bit fields, checked in-process with a lower
// limit, so that crossing one needs kilobytes rather than gigabytes.
struct LimitCase {
  const char* what;
  std::function<void(const std::string& src)> tree;
  // At level 0 deflate stores its input with block headers around it, which is how a compressed
  // size can exceed the original.
  int level;
  // The value the limit guards, read from the archive packed without one.
  std::function<uint64_t(const std::string& archive)> measure;
  // Starts with a slash, as it is appended directly to the sandbox's root.
  std::string path;         // what the failure names, below the sandbox
  std::string what_failed;  // the start of the failure's text
};

// The string must hold at least four bytes from offset on; nothing here checks that. The callers
// use 28 for the size of the inflated index and 32 for its compressed size.
uint32_t field(const std::string& bytes, size_t offset) {
  return getU32_pak(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}

// The record of entry number n, counted from 0 in the inflated index.
PakItem itemOf(const std::string& archive, int n) {
  // The extra byte keeps the buffer from being empty, so data() points at real storage even for an
  // index of 0 bytes.
  std::vector<uint8_t> index(field(archive, 28) + 1);
  inflate_pak(reinterpret_cast<const uint8_t*>(archive.data()) + PAK_HEADER_SIZE,
              field(archive, 32), index.data(), field(archive, 28));
  const uint8_t* cursor = index.data();
  uint32_t plen = field(archive, 28);
  PakItem item{};
  std::string name;
  // Entries are reached by reading through those before them. For n = 2 the loop reads entries 0,
  // 1 and 2 into the same item, and the last one read is returned.
  for (int i = 0; i <= n; i++) EXPECT_EQ(readItem_pak(&cursor, &plen, &item, &name), 0);
  return item;
}

// Packs each tree three times: without a lowered limit to measure the guarded value, with exactly
// that value as the limit, and with one less. For the file of 1000 bytes, a limit of 1000 must
// pass and 999 must be refused.
TEST(CreateRefusalTest, FieldLimitsHoldUpToTheirLastValue) {
  const LimitCase cases[] = {
      {"a file's size", [](const std::string& s) { writeFile(s + "/f", std::string(1000, 'x')); },
       6, [](const std::string&) { return uint64_t(1000); }, "/src/f",
       "file of 1000 bytes is too large for the archive (at most 999)"},
      {"a file's position in the data area",
       [](const std::string& s) {
         // The two noisy files push the start of c to about 40000, while their own sizes stay near
         // 20000. So the position of c, entry number 2, is the first value to cross the limit.
         writeFile(s + "/a", noise(20000, 2));
         writeFile(s + "/b", noise(20000, 3));
         writeFile(s + "/c", "c");
       },
       6, [](const std::string& a) { return uint64_t(itemOf(a, 2).position); }, "/src/c",
       "starts past the"},
      {"a file's compressed size, larger than the file at level 0",
       [](const std::string& s) { writeFile(s + "/f", noise(20000, 4)); }, 0,
       [](const std::string& a) { return uint64_t(itemOf(a, 0).compressed_size); }, "/src/f",
       "compresses to"},
      {"the index's size",
       [](const std::string& s) {
         // With directories alone, no file can reach the limit before the index does, and the
         // failure names the archive because no path of the tree is at fault.
         makeDirs(s, {"a", "b", "c"});
       },
       6, [](const std::string& a) { return uint64_t(field(a, 28)); }, "/out.pak",
       "index of 168 bytes is too large for the archive (at most 167)"},
      {"the stored index's size, larger than the index at level 0",
       [](const std::string& s) {
         // A stored deflate block adds at least five bytes, so the 168 bytes of this index take
         // 173 or more. One less than that still admits the inflated index, and the refusal falls
         // on the compressed size.
         makeDirs(s, {"a", "b", "c"});
       },
       0, [](const std::string& a) { return uint64_t(field(a, 32)); }, "/out.pak",
       "index compresses to"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    makeDirs(box.root(), {"src"});
    c.tree(box.root() + "/src");
    CreateOptions options;
    options.archive = box.root() + "/out.pak";
    options.sources.directories = {box.root() + "/src"};
    options.level = c.level;
    options.threads = 2;
    Failure failure;
    ASSERT_EQ(createArchive(options, &failure), 0) << failureText(failure);
    const std::string unlimited = readFile(options.archive);
    // Measured from the first archive, before the later runs replace that file.
    const uint64_t limit = c.measure(unlimited);

    // The last value that fits gives the same archive.
    options.configure = [limit](pak_writer* w) {
      setWriterLimits_pak(w, limit, PAK_WHOLE_FILE_MAX);
    };
    ASSERT_EQ(createArchive(options, &failure), 0) << failureText(failure);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary archives.
    EXPECT_TRUE(readFile(options.archive) == unlimited);

    // One less is refused, and the archive from before stays.
    writeFile(options.archive, kOldArchive);
    auto before = snapshot(box.root());
    options.configure = [limit](pak_writer* w) {
      setWriterLimits_pak(w, limit - 1, PAK_WHOLE_FILE_MAX);
    };
    // Cleared so that the text checked below can come from this run alone.
    failure = Failure();
    EXPECT_EQ(createArchive(options, &failure), -1);
    // The writer's message names the path, then what failed there.
    const std::string expected = box.root() + c.path + ": " + c.what_failed;
    EXPECT_EQ(failureText(failure).compare(0, expected.size(), expected), 0)
        << failureText(failure);
    EXPECT_EQ(snapshot(box.root()), before);
    EXPECT_EQ(readFile(options.archive), kOldArchive);
  }
}

// A disk that fills up: the data area, or the archive put together from it,
// cannot be written whole. File size limits stand in for the full disk. A
// data area of more than 16 MiB goes into the archive on threads, each
// writing stretches of it where they belong: a write that fails there is
// told as one copied in order.
TEST(CreateRefusalTest, WriteFailuresLeaveNothingBehind) {
  Sandbox box;
  makeDirs(box.root(), {"small", "small/d", "large", "large/d"});
  writeFile(box.root() + "/small/d/data", noise(300000, 5));
  writeFile(box.root() + "/small/small", "s");
  // 20 MiB, above the 16 MiB from which the data area is copied on threads.
  std::string random(size_t(20) << 20, '\0');
  uint32_t seed = 9;
  for (char& c : random) {
    // Unsigned arithmetic wraps modulo 2^32, as this generator needs. The byte is taken from the
    // top of the seed because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 24);
  }
  writeFile(box.root() + "/large/d/data", random);
  writeFile(box.root() + "/large/small", "s");
  struct Case {
    const char* what;
    const char* tree;
    long long limit;  // below 0: the whole archive's size less its magnitude
  };
  const Case cases[] = {
      {"the data area does not fit", "small", 100000},
      {"the data area fits, the whole archive does not", "small", -1},
      {"on threads, the archive stops short of its last byte", "large", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> args = {"pakcreate", "-0", "-j", "4", "out.pak", c.tree};
    // A run without a limit comes first, since the size of the complete archive has to be known
    // before a limit can be set one byte below it.
    ASSERT_EQ(runProgram(PAKCREATE_PATH, args, box.root()).status, 0);
    const long long whole = (long long)readFile(box.root() + "/out.pak").size();
    writeFile(box.root() + "/out.pak", kOldArchive);
    auto before = snapshot(box.root());
    RunLimits run_limits;
    // A limit of -1 becomes whole - 1, one byte too few; 100000 is used as it is, well below the
    // 300000 bytes of noise that level 0 cannot shrink.
    run_limits.file_size = c.limit < 0 ? whole + c.limit : c.limit;
    ToolRun run = runProgram(PAKCREATE_PATH, args, box.root(), run_limits);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pakcreate: out.pak: cannot write: File too large\n");
    EXPECT_EQ(snapshot(box.root()), before);
    EXPECT_EQ(readFile(box.root() + "/out.pak"), kOldArchive);
    RunLimits enough;
    // The counterpart of the failure: with room for exactly the archive's size the same run
    // succeeds, so the missing byte was the cause, and no file the run writes grows larger than
    // the archive.
    enough.file_size = whole;
    EXPECT_EQ(runProgram(PAKCREATE_PATH, args, box.root(), enough).status, 0);
  }
}

// A run ended by a signal while it packs leaves nothing either: the data
// area waits in a file that has no name.
TEST(CreateRefusalTest, InterruptedRunLeavesNothingBehind) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox box;
    makeDirs(box.root(), {"src"});
    std::string huge = box.root() + "/src/huge";
    writeFile(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), off_t(1) << 30), 0);  // seconds of work on one thread
    writeFile(box.root() + "/out.pak", kOldArchive);
    auto before = snapshot(box.root());

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test. Either code is a normal exit, so a failed chdir or execl is caught
    // by the WIFSIGNALED check below.
    if (pid == 0) {
      if (chdir(box.root().c_str()) != 0) _exit(120);
      execl(PAKCREATE_PATH, "pakcreate", "-q", "-j", "1", "out.pak", "src", (char*)nullptr);
      _exit(121);
    }
    // Gives the child time to start and get into packing. The signal has to arrive while it still
    // works, hence the 1 GiB file and the single thread.
    usleep(300 * 1000);
    kill(pid, sig);
    int wstatus;
    // Waiting first makes sure that the process is gone before the folder is looked at.
    waitpid(pid, &wstatus, 0);
    // The run must die of the signal itself; catching it and exiting with some status would not
    // pass.
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << "ended otherwise";
    EXPECT_EQ(snapshot(box.root()), before);
    EXPECT_EQ(readFile(box.root() + "/out.pak"), kOldArchive);
  }
}

// The scan goes on past a refusal: every refused entry of the tree is named
// in one run, up to 100, and then how many more there were.
TEST(CreateRefusalTest, EveryRefusalOfTheScanIsNamed) {
  struct Case {
    int links;  // symbolic links in the tree, besides a FIFO and a huge file
    int named;  // refusals named
    int more;   // refusals counted
  };
  // Each tree has two refusals besides its links. 98 links make 100, all named with no closing
  // line; 99 make 101, so one is merely counted; 140 make 142, which leaves 42.
  const Case cases[] = {{3, 5, 0}, {98, 100, 0}, {99, 100, 1}, {140, 100, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.links) + " links");
    Sandbox box;
    makeDirs(box.root(), {"src", "src/d"});
    writeFile(box.root() + "/src/d/fine", "packed, were it not for the rest");
    ASSERT_EQ(mkfifo((box.root() + "/src/d/fifo").c_str(), 0644), 0);
    writeFile(box.root() + "/src/huge", "");
    ASSERT_EQ(truncate((box.root() + "/src/huge").c_str(), off_t(1) << 32), 0);
    for (int i = 0; i < c.links; i++) {
      char name[16];
      // Three digits with leading zeros make the order by name the order of i, so l000 is the
      // first link. The links lead to a directory that exists and are refused all the same.
      snprintf(name, sizeof name, "l%03d", i);
      ASSERT_EQ(symlink("d", (box.root() + "/src/" + name).c_str()), 0);
    }
    ToolRun run = runProgram(PAKCREATE_PATH, {"pakcreate", "out.pak", "src"}, box.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(pathExists(box.root() + "/out.pak"));
    std::vector<std::string> lines;
    // Splits at newlines; text after the last newline would not be counted as a line.
    for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(run.err.substr(at, end - at));
    // One line for each named refusal, and one more for the count when some were left unnamed.
    ASSERT_EQ(lines.size(), size_t(c.named + (c.more != 0 ? 1 : 0))) << run.err;
    // In the scan's order: the top's entries by name, then those below.
    EXPECT_EQ(lines[0],
              "pakcreate: src/huge: file of 4294967296 bytes is too large for the "
              "archive (at most 4294967295)");
    if (c.links > 0) {
      EXPECT_EQ(lines[1], "pakcreate: src/l000: a symbolic link (-L follows links)");
    }
    // The FIFO lies in src/d, below the top, so it is the last refusal met. With 99 links, the
    // huge file and the links already fill the 100 lines, and the FIFO is the one that is counted.
    const std::string last =
        c.more == 0
            ? "pakcreate: src/d/fifo: FIFO: only regular files and directories can be packed"
            : "pakcreate: and " + std::to_string(c.more) + " more refused; no archive was written";
    EXPECT_EQ(lines.back(), last);
  }
}

// Asking for help or the version is a success: status 0, and nothing on standard error. Comparing
// find with 0 requires the text to stand at the very beginning of the output.
TEST(CreateOptionsTest, HelpAndVersionGoToStandardOutput) {
  Sandbox box;
  for (const char* option : {"-h", "--help"}) {
    ToolRun run = runProgram(PAKCREATE_PATH, {"pakcreate", option}, box.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("Usage: pakcreate [-0 ... -9 | --best]"), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  ToolRun run = runProgram(PAKCREATE_PATH, {"pakcreate", "--version"}, box.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The program, then the libraries it was built with.
  EXPECT_EQ(run.out.find("pakcreate "), 0u) << run.out;
  // The leading newline ties the name to the start of a line, so a mention in the middle of
  // another line does not count.
  EXPECT_NE(run.out.find("\nzlib "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nlibdeflate "), std::string::npos) << run.out;
  // And that its archives carry the metadata block, as the help says too.
  const std::string block =
      "\nArchives carry a metadata block: CRC-32s, modes and times (--no-metadata leaves it "
      "out).\n";
  EXPECT_NE(run.out.find(block), std::string::npos) << run.out;
  ToolRun help = runProgram(PAKCREATE_PATH, {"pakcreate", "--help"}, box.root());
  EXPECT_NE(help.out.find(block), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  --no-metadata "), std::string::npos) << help.out;
}

}  // namespace
