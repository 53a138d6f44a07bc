// SPDX-License-Identifier: MIT
// The C API's writer (pak_writer_*): the entries added come back through the
// reading API, with the bytes pakcreate makes of the same tree; each refusal
// names its path and leaves the writer as it was; a writer that cannot
// write, or is freed unfinished, leaves nothing; the thread count never
// changes a byte.
#include <pak/pak.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// Drives the writer through the C API inside a Sandbox directory and judges it by statuses,
// messages and what ends up on disk. Calls that add entries are held as Add values, which apply
// turns into the matching pak_writer call. pack runs the full sequence of settings, open, adds,
// attributes and finish, and readBack turns the resulting archive into a map to compare with an
// expected one. Tests about refusals, failures or call order step the writer by hand, so that they
// can look at its state between calls. The deleters free a writer or archive even when an ASSERT
// leaves the function early.
struct WriterFree {
  void operator()(pak_writer* w) const { pak_writer_free(w); }
};
using Writer = std::unique_ptr<pak_writer, WriterFree>;

struct ArchiveFree {
  void operator()(pak_archive* a) const { pak_archive_free(a); }
};

// One call that adds an entry.
struct Add {
  enum Kind { BYTES, FILE, DIRECTORY } kind;
  std::string path;   // in the archive
  std::string bytes;  // BYTES: the bytes; FILE: the source, below the sandbox
};

// Hands the status back unchecked, since the same helper serves adds that must succeed and adds
// that must be refused.
pak_status apply(pak_writer* w, const Add& add, const std::string& root) {
  switch (add.kind) {
    case Add::BYTES:
      // The length is passed apart from the pointer, so the bytes may hold NULs; the path goes as
      // a C string and may not.
      return pak_writer_add_bytes(w, add.path.c_str(), add.bytes.data(), add.bytes.size());
    case Add::FILE:
      return pak_writer_add_file(w, add.path.c_str(), (root + "/" + add.bytes).c_str());
    case Add::DIRECTORY:
      return pak_writer_add_directory(w, add.path.c_str());
  }
  return PAK_ERR_INVALID;
}

// What an archive gives back through the reading API: every file's bytes by
// its path, and every directory as "DIR/" mapped to "".
std::map<std::string, std::string> readBack(const std::string& archive) {
  std::map<std::string, std::string> out;
  std::unique_ptr<pak_archive, ArchiveFree> a(pak_archive_new());
  // EXPECT and not ASSERT: the fatal macros return without a value, which a function returning a
  // map does not allow.
  EXPECT_EQ(pak_open_path(a.get(), archive.c_str()), PAK_OK) << pak_archive_error(a.get());
  size_t count = 0;
  EXPECT_EQ(pak_entry_count(a.get(), &count), PAK_OK);
  for (size_t i = 0; i < count; i++) {
    const pak_entry* e = pak_entry_at(a.get(), i);
    EXPECT_EQ(e->stop, PAK_STOP_NONE);
    // Built from pointer and length, so the path is compared whole and not up to a first NUL.
    std::string path(e->path, e->path_len);
    if (e->kind == PAK_ENTRY_DIRECTORY) {
      // The trailing slash keeps a directory "d" and a file "d" apart in the map, so a mix-up of
      // kinds shows as a difference.
      out[path + "/"] = "";
      continue;
    }
    pak_reader* r = nullptr;
    EXPECT_EQ(pak_reader_open(a.get(), i, 0, &r), PAK_OK);
    std::string bytes;
    char buf[65536];
    // Ends at 0, the end of the entry, and at a negative count, a failure. The cast to size_t is
    // reached with positive counts alone.
    for (int64_t n; (n = pak_read(r, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    pak_reader_close(r);
    // Has to come before the assignment below, which would make the count 1 in every case.
    EXPECT_EQ(out.count(path), 0u) << path << " twice";
    out[path] = bytes;
  }
  return out;
}

// About one byte in seven is random and the rest are one of four letters, so the data compress,
// but not to almost nothing. The standard fixes the output of mt19937, so a seed gives the same
// bytes on each run.
std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

// The mode and time pakcreate takes from what stands at path, for an entry
// at archive_path.
struct Attributes {
  std::string archive_path;
  uint32_t mode;
  int64_t sec;
  uint32_t nsec;
};

Attributes attributesOf(const std::string& archive_path, const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission bits and drops the file type: st_mode 0100644 becomes 0644.
  return {archive_path, uint32_t(st.st_mode & 0777), int64_t(st.st_mtim.tv_sec),
          uint32_t(st.st_mtim.tv_nsec)};
}

// Makes a writer at level and threads, adds every entry (each must be
// taken), sets the attributes given and finishes into archive.
void pack(const std::string& archive, const std::vector<Add>& adds, const std::string& root,
          int threads = 0, int level = 6, const std::vector<Attributes>& attributes = {}) {
  // Local to pack, so the writer is freed before the caller reads the archive. A failed ASSERT
  // leaves pack but not the test that called it.
  Writer w(pak_writer_new());
  ASSERT_TRUE(w);
  ASSERT_EQ(pak_writer_set_threads(w.get(), threads), PAK_OK);
  ASSERT_EQ(pak_writer_set_level(w.get(), level), PAK_OK);
  ASSERT_EQ(pak_writer_open_path(w.get(), archive.c_str()), PAK_OK) << pak_writer_error(w.get());
  for (const Add& add : adds)
    ASSERT_EQ(apply(w.get(), add, root), PAK_OK) << add.path << ": " << pak_writer_error(w.get());
  // Comes after the adds because a path may name a directory that no Add names: adding "z/y/x"
  // makes "z" and "z/y", and both can be given attributes here.
  for (const Attributes& a : attributes)
    ASSERT_EQ(pak_writer_set_attributes(w.get(), a.archive_path.c_str(), a.mode, a.sec, a.nsec),
              PAK_OK)
        << a.archive_path << ": " << pak_writer_error(w.get());
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
}

TEST(ApiWriterTest, AddedEntriesComeBackAsPakcreateWritesThem) {
  // tree and adds are written out separately and have to describe the same content; a new case
  // must keep the two in step by hand.
  struct Case {
    const char* what;
    std::map<std::string, std::string> tree;  // on disk for pakcreate: "DIR/" is a directory
    std::vector<Add> adds;                    // the same tree through the writer
  };
  // 3 << 20 is 3,145,728 bytes.
  const std::string big = noise(3 << 20, 1);  // past the whole-file limit: in pieces
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one file of bytes", {{"a", "alpha"}}, {{Add::BYTES, "a", "alpha"}}},
      {"an empty file and an empty directory",
       {{"e", ""}, {"d/", ""}},
       {{Add::DIRECTORY, "d", ""}, {Add::BYTES, "e", ""}}},
      {"levels made by the files' paths, added out of order",
       {{"z/y/x", "deep"}, {"b/c", "c"}, {"a", "a"}, {"b/a", "ba"}},
       {{Add::BYTES, "z/y/x", "deep"}, {Add::BYTES, "b/c", "c"}, {Add::BYTES, "a", "a"},
        {Add::BYTES, "b/a", "ba"}}},
      {"a directory named after its files were added",
       {{"d/f", "f"}, {"d/e/", ""}},
       {{Add::BYTES, "d/f", "f"}, {Add::DIRECTORY, "d", ""}, {Add::DIRECTORY, "d/e", ""}}},
      {"names sorted by their bytes, high bytes last",
       {{"\xc3\xa9", "e"}, {"B", "B"}, {"a", "a"}, {"_/x", "x"}, {"empty/", ""}},
       {{Add::BYTES, "a", "a"}, {Add::BYTES, "\xc3\xa9", "e"}, {Add::BYTES, "B", "B"},
        {Add::DIRECTORY, "empty", ""}, {Add::BYTES, "_/x", "x"}}},
      {"files from disk beside bytes, a large one in pieces",
       {{"big", big}, {"s/small", "small"}},
       {{Add::FILE, "big", "in/big"}, {Add::BYTES, "s/small", "small"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    mkdir((box.root() + "/src").c_str(), 0755);
    mkdir((box.root() + "/in").c_str(), 0755);
    // Written for every case though one case reads it. It lies beside src, not in it, so pakcreate
    // does not pack it.
    writeFile(box.root() + "/in/big", big);
    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : c.tree) {
      std::string at = box.root() + "/src/" + path;
      // Makes each level that ends in a slash, from the top down: "z/y/x" makes "z" and then
      // "z/y", and "d/" makes just "d". Each level also enters the expected map, since the archive
      // lists directories that were only implied by a path.
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        // The result is left unchecked because levels are shared: "b/c" and "b/a" both ask for
        // "b", and the second mkdir fails with EEXIST.
        mkdir((box.root() + "/src/" + path.substr(0, slash)).c_str(), 0755);
        expected[path.substr(0, slash + 1)] = "";
      }
      // The comma joins both steps under the one condition; a path ending in a slash was fully
      // handled by the loop above.
      if (path.back() != '/') writeFile(at, bytes), expected[path] = bytes;
    }
    // Run from the sandbox root with the relative name src, so the archive's paths start below src
    // and match those in adds.
    ToolRun made = runProgram(PAKCREATE_PATH, {"pakcreate", "-q", "made.pak", "src"}, box.root());
    ASSERT_EQ(made.status, 0) << made.err;

    // pakcreate's modes and times, from the tree on disk, for every entry,
    // the directories made as levels of a file's path too.
    std::vector<Attributes> attributes;
    // The attributes are read once the whole tree stands. Creating a file changes its directory's
    // modification time, so reading them while the tree is being built would give times that
    // pakcreate did not see.
    for (const auto& [path, bytes] : expected) {
      // Directories carry a slash in the map but not in the archive's paths: "d/" is looked up and
      // set as "d".
      std::string at = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
      attributes.push_back(attributesOf(at, box.root() + "/src/" + at));
    }
    pack(box.root() + "/api.pak", c.adds, box.root(), 0, 6, attributes);
    EXPECT_EQ(readBack(box.root() + "/api.pak"), expected);
    // The strict check, after readBack has compared the content entry by entry. EXPECT_TRUE on a
    // comparison keeps megabytes of binary data out of the failure message.
    EXPECT_TRUE(readFile(box.root() + "/api.pak") == readFile(box.root() + "/made.pak"))
        << "not the bytes pakcreate writes";
  }
}

TEST(ApiWriterTest, TheSameEntriesGiveTheSameBytesOnAnyThreads) {
  Sandbox box;
  std::vector<Add> adds;
  // Sizes run from 0 to 199 * 97 = 19,303 bytes over the directories d0 to d6. Entry 10, for
  // example, is d3/f10 with 970 bytes. Neighbouring adds go to different directories, and f0 is an
  // empty file.
  for (int i = 0; i < 200; i++)
    adds.push_back({Add::BYTES, "d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                    noise(size_t(i) * 97, uint32_t(i))});
  adds.push_back({Add::BYTES, "large", noise(3 << 20, 9)});
  // Names the lower directory alone, so "empty" has to be made as a level of its path.
  adds.push_back({Add::DIRECTORY, "empty/below", ""});
  std::string first;
  for (int level : {0, 6, PAK_LEVEL_BEST}) {
    // 1 has to come first: its archive becomes the reference for the other thread count at the
    // same level.
    for (int threads : {1, 4}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", threads " + std::to_string(threads));
      std::string archive = box.root() + "/t" + std::to_string(level) + "-" +
                            std::to_string(threads) + ".pak";
      pack(archive, adds, box.root(), threads, level);
      // Replaced at every level, because archives of different levels are not expected to be
      // equal.
      if (threads == 1) first = readFile(archive);
      EXPECT_TRUE(readFile(archive) == first) << "the bytes depend on the number of threads";
    }
  }
  // The archive made at level 6 with four threads, so content is checked on a run that used
  // several threads.
  std::map<std::string, std::string> back = readBack(box.root() + "/t6-4.pak");
  for (const Add& add : adds) {
    if (add.kind == Add::BYTES) {
      EXPECT_TRUE(back[add.path] == add.bytes) << add.path;
    }
  }
  EXPECT_EQ(back.count("empty/below/"), 1u);
}

// Each refused call names its path, takes nothing, and leaves the writer
// able to finish with what was added before.
TEST(ApiWriterTest, RefusedAddsNameThePathAndTakeNothing) {
  struct Case {
    const char* what;
    std::vector<Add> before;
    // Applied once everything in before was taken; a refusal that depends on earlier entries gets
    // them from there.
    Add refused;
    pak_status status;
    std::string message;  // after the sandbox's path where it starts with "@"
    // The errno expected with the refusal: 0 where the writer itself objects, a system code where
    // a system call failed.
    int error;
  };
  // Messages start with the path as it was given, then ": ". With an empty path the message
  // therefore begins with the colon.
  const Case cases[] = {
      {"a file added twice", {{Add::BYTES, "a", "1"}}, {Add::BYTES, "a", "2"}, PAK_ERR_REFUSED,
       "a: added twice", 0},
      {"a directory added twice", {{Add::DIRECTORY, "d", ""}}, {Add::DIRECTORY, "d", ""},
       PAK_ERR_REFUSED, "d: added twice", 0},
      {"no path", {}, {Add::BYTES, "", "x"}, PAK_ERR_REFUSED,
       ": is no archive path: levels joined by \"/\", none empty, \".\" or \"..\"", 0},
      {"an empty level", {}, {Add::BYTES, "a//b", "x"}, PAK_ERR_REFUSED,
       "a//b: is no archive path: levels joined by \"/\", none empty, \".\" or \"..\"", 0},
      {"a level \"..\"", {}, {Add::DIRECTORY, "..", ""}, PAK_ERR_REFUSED,
       "..: is no archive path: levels joined by \"/\", none empty, \".\" or \"..\"", 0},
      {"a level \".\"", {}, {Add::BYTES, "a/./b", "x"}, PAK_ERR_REFUSED,
       "a/./b: is no archive path: levels joined by \"/\", none empty, \".\" or \"..\"", 0},
      {"a leading \"/\"", {}, {Add::BYTES, "/a", "x"}, PAK_ERR_REFUSED,
       "/a: is no archive path: levels joined by \"/\", none empty, \".\" or \"..\"", 0},
      {"a file where a directory is", {{Add::BYTES, "d/x", "x"}}, {Add::BYTES, "d", "d"},
       PAK_ERR_REFUSED, "d: is a directory of the archive", 0},
      {"a directory where a file is", {{Add::BYTES, "f", "f"}}, {Add::DIRECTORY, "f", ""},
       PAK_ERR_REFUSED, "f: is a file of the archive", 0},
      {"a file below a file", {{Add::BYTES, "f", "f"}}, {Add::BYTES, "f/x/y", "x"},
       PAK_ERR_REFUSED, "f/x/y: lies below the file f", 0},
      // Where the last path went is where the next one in that directory starts.
      {"a file added twice in the directory added to last",
       {{Add::BYTES, "d/a", "1"}, {Add::BYTES, "d/b", "2"}}, {Add::BYTES, "d/a", "3"},
       PAK_ERR_REFUSED, "d/a: added twice", 0},
      {"a directory where a file of the directory added to last is",
       {{Add::BYTES, "d/a", "1"}, {Add::BYTES, "d/b", "2"}}, {Add::DIRECTORY, "d/a", ""},
       PAK_ERR_REFUSED, "d/a: is a file of the archive", 0},
      {"a file below a file of the directory added to last",
       {{Add::BYTES, "d/a", "1"}, {Add::BYTES, "d/b", "2"}}, {Add::BYTES, "d/a/x", "x"},
       PAK_ERR_REFUSED, "d/a/x: lies below the file d/a", 0},
      {"a missing source", {}, {Add::FILE, "m", "missing"}, PAK_ERR_READ,
       "@/missing: cannot read: No such file or directory", ENOENT},
      {"a source that is a directory", {}, {Add::FILE, "m", "dir"}, PAK_ERR_REFUSED,
       "@/dir: not a regular file", 0},
      {"a symbolic link, not followed", {}, {Add::FILE, "m", "link"}, PAK_ERR_REFUSED,
       "@/link: a symbolic link (links are not followed)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // All sources are set up for every case, whichever one it uses. Nothing creates "missing",
    // which is what the ENOENT case relies on.
    mkdir((box.root() + "/dir").c_str(), 0755);
    writeFile(box.root() + "/target", "t");
    // The link's target is relative, so it resolves within the sandbox, and only the setting for
    // following links decides whether it can be packed.
    ASSERT_EQ(symlink("target", (box.root() + "/link").c_str()), 0);
    Writer w(pak_writer_new());
    ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
    std::map<std::string, std::string> expected;
    for (const Add& add : c.before) {
      ASSERT_EQ(apply(w.get(), add, box.root()), PAK_OK) << pak_writer_error(w.get());
      // A directory Add has empty bytes, which is also the value readBack gives a directory, so
      // one assignment serves both kinds.
      expected[add.kind == Add::DIRECTORY ? add.path + "/" : add.path] = add.bytes;
      // Adds the directory implied by the path: "d/x" also expects "d/". Looking at the first
      // slash is enough while the paths in before have at most two levels.
      size_t slash = add.path.find('/');
      if (slash != std::string::npos) expected[add.path.substr(0, slash + 1)] = "";
    }
    EXPECT_EQ(apply(w.get(), c.refused, box.root()), c.status);
    // The refusal stays readable after the call returns, as status, message and errno, until a
    // later call replaces it.
    EXPECT_EQ(pak_writer_status(w.get()), c.status);
    // "@/missing" becomes the sandbox's root followed by "/missing"; the root differs from run to
    // run and cannot stand in the table.
    std::string message = c.message[0] == '@' ? box.root() + c.message.substr(1) : c.message;
    EXPECT_EQ(pak_writer_error(w.get()), message);
    EXPECT_EQ(pak_writer_errno(w.get()), c.error);
    // A refused add does not spoil the writer: finish succeeds, and the next line checks that it
    // also clears the old message.
    ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
    EXPECT_STREQ(pak_writer_error(w.get()), "");
    // Also catches levels left over from a refused path: after "f/x/y" is refused below the file
    // f, there must be no "f/x/" in the archive.
    EXPECT_EQ(readBack(box.root() + "/out.pak"), expected);
  }
}

TEST(ApiWriterTest, FollowedLinksArePackedUnderTheirNames) {
  Sandbox box;
  writeFile(box.root() + "/target", "the target");
  ASSERT_EQ(symlink("target", (box.root() + "/link").c_str()), 0);
  Writer w(pak_writer_new());
  // Without this setting the same kind of link is refused, as the table in the test before shows.
  ASSERT_EQ(pak_writer_set_follow_links(w.get(), 1), PAK_OK);
  ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
  // The entry's name comes from the argument "l", not from the link or its target, while the bytes
  // are the target's.
  ASSERT_EQ(pak_writer_add_file(w.get(), "l", (box.root() + "/link").c_str()), PAK_OK)
      << pak_writer_error(w.get());
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
  // The parentheses around the map keep the preprocessor from splitting the macro's arguments at
  // the commas inside it.
  EXPECT_EQ(readBack(box.root() + "/out.pak"), (std::map<std::string, std::string>{{"l", "the target"}}));
}

// Where the archive cannot go, or the run cannot complete, nothing is left
// behind and an archive that stood there stays as it was.
TEST(ApiWriterTest, AWriterThatCannotWriteLeavesNothing) {
  const std::string old_archive = "an older archive";
  struct Case {
    const char* what;
    std::string archive;  // below the sandbox
    pak_status open_status;
    std::string message;  // "@" stands for the sandbox
    int error;
  };
  // The path named in the message depends on the failure: the folder when it does not exist, the
  // whole archive path when a parent is a file. The directory case has errno 0, since the writer
  // itself refuses it.
  const Case cases[] = {
      {"a missing folder", "missing/out.pak", PAK_ERR_OPEN,
       "@/missing: cannot create the archive in this folder: No such file or directory", ENOENT},
      {"a directory", "dir", PAK_ERR_OPEN, "@/dir: is a directory", 0},
      {"a file as the folder", "old.pak/out.pak", PAK_ERR_OPEN,
       "@/old.pak/out.pak: cannot create: Not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    mkdir((box.root() + "/dir").c_str(), 0755);
    writeFile(box.root() + "/old.pak", old_archive);
    // Taken after the setup and before the writer exists, so anything the writer leaves behind
    // shows as a difference.
    auto before = listTree(box.root());
    Writer w(pak_writer_new());
    EXPECT_EQ(pak_writer_open_path(w.get(), (box.root() + "/" + c.archive).c_str()),
              c.open_status);
    EXPECT_EQ(pak_writer_error(w.get()), c.message[0] == '@' ? box.root() + c.message.substr(1)
                                                             : c.message);
    EXPECT_EQ(pak_writer_errno(w.get()), c.error);
    // Adding needs no open destination and succeeds after the failed open; it is finish that
    // insists on one.
    EXPECT_EQ(pak_writer_add_bytes(w.get(), "a", "a", 1), PAK_OK);
    EXPECT_EQ(pak_writer_finish(w.get()), PAK_ERR_INVALID) << "finished a writer never opened";
    // The writer is freed before the tree is listed, so the comparison covers what its cleanup
    // leaves too.
    w.reset();
    EXPECT_EQ(listTree(box.root()), before);
  }

  // A file that changes between add_file and finish fails the archive, and
  // the older one stays.
  Sandbox box;
  writeFile(box.root() + "/old.pak", old_archive);
  writeFile(box.root() + "/f", "before");
  Writer w(pak_writer_new());
  ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/old.pak").c_str()), PAK_OK);
  ASSERT_EQ(pak_writer_add_file(w.get(), "f", (box.root() + "/f").c_str()), PAK_OK);
  // The text grows from 6 to 13 bytes, so the change shows in the size even if both writes fall
  // within one tick of the file system's clock.
  writeFile(box.root() + "/f", "after, longer");
  // Taken after f was rewritten, so the test's own change does not count as a difference.
  auto before = listTree(box.root());
  // The add succeeded, so this failure surfaces in finish, with the source's path in the message
  // and not the archive's.
  EXPECT_EQ(pak_writer_finish(w.get()), PAK_ERR_READ);
  EXPECT_EQ(pak_writer_error(w.get()), box.root() + "/f: changed while being packed");
  uint64_t files = 0;
  // Totals are refused after a failed finish, as they are before any finish; they can be read once
  // one has succeeded.
  EXPECT_EQ(pak_writer_totals(w.get(), &files, nullptr, nullptr), PAK_ERR_INVALID);
  w.reset();
  EXPECT_EQ(listTree(box.root()), before);
  EXPECT_EQ(readFile(box.root() + "/old.pak"), old_archive);
}

TEST(ApiWriterTest, FreeingAnUnfinishedWriterLeavesNothing) {
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "over an older archive" : "a new archive");
    Sandbox box;
    if (old) writeFile(box.root() + "/out.pak", "older");
    // Taken before the open, so a file created by opening or adding would count as left behind.
    auto before = listTree(box.root());
    Writer w(pak_writer_new());
    ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
    ASSERT_EQ(pak_writer_add_bytes(w.get(), "a", "abc", 3), PAK_OK);
    ASSERT_EQ(pak_writer_add_directory(w.get(), "d"), PAK_OK);
    // Freeing without finish abandons the archive: the entries taken so far are dropped and the
    // destination is not replaced.
    w.reset();
    EXPECT_EQ(listTree(box.root()), before);
  }
}

// Where the archive goes, for a caller that scans a tree; a descriptor is
// written straight, with the bytes a path gets.
TEST(ApiWriterTest, TheDestinationIsKnownAndADescriptorGetsTheSameBytes) {
  Sandbox box;
  const std::vector<Add> adds = {{Add::BYTES, "x/y", "why"}, {Add::BYTES, "z", "zed"}};
  pack(box.root() + "/by-path.pak", adds, box.root());

  Writer w(pak_writer_new());
  uint64_t dev = 1, ino = 1;
  const char* name = nullptr;
  // There is no destination to report until an open has succeeded.
  EXPECT_EQ(pak_writer_destination(w.get(), &dev, &ino, &name), PAK_ERR_INVALID);
  ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/by-path.pak").c_str()), PAK_OK);
  ASSERT_EQ(pak_writer_destination(w.get(), &dev, &ino, &name), PAK_OK);
  struct stat folder;
  ASSERT_EQ(stat(box.root().c_str(), &folder), 0);
  // For a path, the device and inode are those of the folder, and name is the last component
  // within it. A scanner can compare the pair with each directory it visits to spot the archive's
  // place.
  EXPECT_EQ(dev, uint64_t(folder.st_dev));
  EXPECT_EQ(ino, uint64_t(folder.st_ino));
  EXPECT_STREQ(name, "by-path.pak");
  // Dropped without finish, so by-path.pak keeps the bytes pack wrote, which the last line of this
  // test compares against.
  w.reset();

  int fd = open((box.root() + "/by-fd.pak").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  struct stat file;
  ASSERT_EQ(fstat(fd, &file), 0);
  w.reset(pak_writer_new());
  ASSERT_EQ(pak_writer_open_fd(w.get(), fd), PAK_OK) << pak_writer_error(w.get());
  ASSERT_EQ(pak_writer_destination(w.get(), &dev, &ino, &name), PAK_OK);
  // For a descriptor, the numbers are those of the file itself, and the name is empty because no
  // folder is involved.
  EXPECT_EQ(dev, uint64_t(file.st_dev));
  EXPECT_EQ(ino, uint64_t(file.st_ino));
  EXPECT_STREQ(name, "");
  for (const Add& add : adds) ASSERT_EQ(apply(w.get(), add, box.root()), PAK_OK);
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
  uint64_t files = 0, bytes = 0, archive_bytes = 0;
  ASSERT_EQ(pak_writer_totals(w.get(), &files, &bytes, &archive_bytes), PAK_OK);
  // "why" and "zed" make two files of 3 + 3 = 6 bytes; the directory x, made for "x/y", is not
  // counted as a file.
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(bytes, 6u);
  w.reset();
  // Checked after the free, when the writer has had its last chance to close it. F_GETFD fails on
  // a closed descriptor, so any other result means the caller still owns an open one.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the writer closed the caller's descriptor";
  close(fd);
  EXPECT_EQ(archive_bytes, readFile(box.root() + "/by-fd.pak").size());
  EXPECT_TRUE(readFile(box.root() + "/by-fd.pak") == readFile(box.root() + "/by-path.pak"));
}

// Calls out of turn and arguments out of range change nothing.
TEST(ApiWriterTest, CallsOutOfTurnAreInvalid) {
  Sandbox box;
  Writer w(pak_writer_new());
  // The values just outside the range: 0 and PAK_LEVEL_BEST are accepted as levels by the thread
  // test above, and pack passes 0 threads by default.
  EXPECT_EQ(pak_writer_set_level(w.get(), -1), PAK_ERR_INVALID);
  EXPECT_EQ(pak_writer_set_level(w.get(), PAK_LEVEL_BEST + 1), PAK_ERR_INVALID);
  EXPECT_EQ(pak_writer_set_threads(w.get(), -1), PAK_ERR_INVALID);
  EXPECT_EQ(pak_writer_set_threads(w.get(), 257), PAK_ERR_INVALID);
  // Finishing before an open is refused but does not use the writer up: the open that follows
  // succeeds.
  EXPECT_EQ(pak_writer_finish(w.get()), PAK_ERR_INVALID);
  ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
  // The second open is refused and the first stays in force; the archive is read from out.pak at
  // the end.
  EXPECT_EQ(pak_writer_open_path(w.get(), (box.root() + "/other.pak").c_str()), PAK_ERR_INVALID);
  EXPECT_EQ(pak_writer_totals(w.get(), nullptr, nullptr, nullptr), PAK_ERR_INVALID);
  uint64_t calls = 0, last_files = 0, last_total = 0;
  // A lambda without captures converts to the plain function pointer a C API takes, so the
  // counters are reached through the context pointer. They and seen have to outlive finish.
  struct Seen {
    uint64_t *calls, *files, *total;
  } seen{&calls, &last_files, &last_total};
  ASSERT_EQ(pak_writer_set_progress(
                w.get(),
                [](void* c, uint64_t files, uint64_t files_total, uint64_t, uint64_t) {
                  Seen* s = static_cast<Seen*>(c);
                  (*s->calls)++;
                  *s->files = files;
                  *s->total = files_total;
                },
                &seen),
            PAK_OK);
  ASSERT_EQ(pak_writer_add_bytes(w.get(), "a", "a", 1), PAK_OK);
  ASSERT_EQ(pak_writer_add_bytes(w.get(), "b", "b", 1), PAK_OK);
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK);
  // How often progress is reported is left open; what counts is that the last report has both
  // files done out of two.
  EXPECT_GE(calls, 1u);
  EXPECT_EQ(last_files, 2u);
  EXPECT_EQ(last_total, 2u);
  // A finished writer takes neither another finish nor another entry, and the archive read below
  // holds no "c".
  EXPECT_EQ(pak_writer_finish(w.get()), PAK_ERR_INVALID);
  EXPECT_EQ(pak_writer_add_bytes(w.get(), "c", "c", 1), PAK_ERR_INVALID);
  EXPECT_EQ(readBack(box.root() + "/out.pak"),
            (std::map<std::string, std::string>{{"a", "a"}, {"b", "b"}}));
}

}  // namespace
