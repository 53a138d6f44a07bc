// SPDX-License-Identifier: MIT
// create_links_test: with -L a symbolic link packs what it leads to under the
// link's name, the same bytes as a tree of copies, and a file reached twice is
// packed at each path; a link loop, a directory reached twice or a dangling
// link is refused, naming the link, and leaves no archive behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "create_times.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Not a valid archive, just bytes to compare: a refused run must leave them exactly as they were.
const char kOldArchive[] = "an older archive that must survive";

// Arguments go in symlink's order, what is led to first. A relative target is stored as given and
// resolved from the directory holding the link, not from the working directory. A failed ASSERT_EQ
// leaves only this helper, so the caller runs on with the test marked failed.
void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// Every path below dir with its kind and size, reading no file: a tree here
// holds a FIFO.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Only the file type bits and the size are kept, so a change of permissions, times or same-sized
  // contents goes unseen here.
  return describeTree(dir, [](const std::string&, const struct stat& st) {
    return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_size);
  });
}

// Runs in root, so the cases can name the archive and tree relatively and the messages read
// "src/..." whatever the sandbox's own path is.
ToolRun pack(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), "pakcreate");
  return runProgram(PAKCREATE_PATH, args, root);
}

// A name ending in "/" is a directory and its value stays empty; other names are files with their
// contents.
const Tree kShared = {{"data/", ""},
                      {"data/a", "file a"},
                      {"data/sub/", ""},
                      {"data/sub/b", std::string(400000, 'b')},
                      {"data/sub/empty/", ""}};

// The file "plain" is in every source tree, so copies leaves it out and the test adds it.
struct LinkCase {
  const char* what;
  // Adds links below root/src (kShared lies at root/shared).
  std::function<void(const std::string& root)> links;
  // The same tree with copies where the links are.
  Tree copies;
};

// Packs src with -L and a tree of real copies without it, then wants identical archives.
// Extracting the result checks separately that the shared outcome is also the right one.
TEST(CreateLinksTest, LinksPackWhatTheyLeadTo) {
  const std::string big(3 << 20, 'x');  // compressed in pieces
  const LinkCase cases[] = {
      {"a relative link to a file",
       [](const std::string& r) { link("plain", r + "/src/to-plain"); },
       {{"to-plain", "plain bytes"}}},
      {"an absolute link to a file outside the tree",
       [](const std::string& r) { link(r + "/shared/data/a", r + "/src/abs"); },
       {{"abs", "file a"}}},
      {"a link to a link to a file",
       [](const std::string& r) {
         // two leads to one, which leads to plain, so two links must be followed to reach the
         // bytes, and the file is still packed under all three names.
         link("plain", r + "/src/one");
         link("one", r + "/src/two");
       },
       {{"one", "plain bytes"}, {"two", "plain bytes"}}},
      {"a link to a large file",
       [big](const std::string& r) {
         // The lambda holds its own copy of big. The file is written beside src, so only the link
         // brings it into the archive.
         writeFile(r + "/shared/big", big);
         link("../shared/big", r + "/src/big");
       },
       {{"big", big}}},
      {"a link to a directory outside the tree, empty directories kept",
       [](const std::string& r) { link("../shared/data", r + "/src/linked"); },
       {{"linked/", ""},
        {"linked/a", "file a"},
        {"linked/sub/", ""},
        {"linked/sub/b", std::string(400000, 'b')},
        {"linked/sub/empty/", ""}}},
      {"a file reached twice, through a link to a directory and a link inside it",
       [](const std::string& r) {
         link("../shared/data", r + "/src/x");
         // Made in the real directory shared/data/sub, so "../a" is shared/data/a. Through x that
         // one file is reached as x/a and again as x/sub/to-a.
         link("../a", r + "/shared/data/sub/to-a");
       },
       {{"x/", ""},
        {"x/a", "file a"},
        {"x/sub/", ""},
        {"x/sub/b", std::string(400000, 'b')},
        {"x/sub/empty/", ""},
        {"x/sub/to-a", "file a"}}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    makeTree(box.root() + "/shared", kShared);
    makeTree(box.root() + "/src", {{"plain", "plain bytes"}});
    Tree copies = c.copies;
    copies["plain"] = "plain bytes";
    // Must follow the making of shared and src, since cases add files and links inside both.
    c.links(box.root());
    makeTree(box.root() + "/copies", copies);
    // The block holds the times of what the links lead to: the same as the
    // copies' here.
    setTreeTimes(box.root() + "/copies");
    // Has to come after the links are made, as creating an entry changes the time of the directory
    // that holds it.
    setTreeTimes(box.root() + "/src");

    ASSERT_EQ(pack(box.root(), {"copies.pak", "copies"}).status, 0);
    const std::string expected = readFile(box.root() + "/copies.pak");
    // The bytes must not depend on the thread count; each round packs to out.pak again.
    for (const char* threads : {"1", "4", "16"}) {
      SCOPED_TRACE(std::string("-j ") + threads);
      ToolRun run = pack(box.root(), {"-L", "-j", threads, "out.pak", "src"});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of archive.
      EXPECT_TRUE(readFile(box.root() + "/out.pak") == expected)
          << "not the archive of the same tree made of copies";
    }
    // Extracts the archive left by the last round, the one made with 16 threads.
    ToolRun extracted = runExtractor(box.root() + "/out.pak", box.work());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(listTree(box.work()), copies);
  }
}

// Here links is given root/src itself, where LinkCase passes root.
struct RefusedLinkCase {
  const char* what;
  std::function<void(const std::string& src)> links;
  std::string message;  // all of standard error
};

TEST(CreateLinksTest, LoopsAndDanglingLinksAreRefused) {
  const RefusedLinkCase cases[] = {
      {"a link to the directory it is in", [](const std::string& s) { link(".", s + "/a/self"); },
       "pakcreate: src/a/self: symbolic link loop: leads back to the directory above it at "
       "src/a\n"},
      {"a link two levels up", [](const std::string& s) { link("../..", s + "/a/b/up"); },
       "pakcreate: src/a/b/up: symbolic link loop: leads back to the directory above it at src\n"},
      {"an absolute link to the top", [](const std::string& s) { link(s, s + "/a/b/top"); },
       "pakcreate: src/a/b/top: symbolic link loop: leads back to the directory above it at src\n"},
      {"a loop through a link outside the tree",
       [](const std::string& s) {
         link(s + "/a", s + "/../outside");
         // From src/a/b three levels up is the sandbox root, so out leads to outside and from
         // there back to src/a, a directory that holds it.
         link("../../../outside", s + "/a/b/out");
       },
       "pakcreate: src/a/b/out: symbolic link loop: leads back to the directory above it at "
       "src/a\n"},
      {"a dangling link", [](const std::string& s) { link("nowhere", s + "/a/gone"); },
       "pakcreate: src/a/gone: cannot follow symbolic link: No such file or directory\n"},
      {"a link to a dangling link",
       [](const std::string& s) {
         link("nowhere", s + "/a/gone");
         link("gone", s + "/a/b-to-gone");
       },
       // Both are named, b-to-gone first as it sorts first.
       "pakcreate: src/a/b-to-gone: cannot follow symbolic link: No such file or directory\n"
       "pakcreate: src/a/gone: cannot follow symbolic link: No such file or directory\n"},
      {"two links that lead to each other",
       [](const std::string& s) {
         // Neither name ever resolves, so the system's own error is reported for both rather than
         // the packer's loop message.
         link("pong", s + "/ping");
         link("ping", s + "/pong");
       },
       "pakcreate: src/ping: cannot follow symbolic link: Too many levels of symbolic links\n"
       "pakcreate: src/pong: cannot follow symbolic link: Too many levels of symbolic links\n"},
      {"the same directory through two links",
       [](const std::string& s) {
         link("a/b", s + "/x");
         link("a/b", s + "/y");
       },
       // a/b is met first, as a directory of its own.
       "pakcreate: src/x: a directory reached a second time through links, first at src/a/b\n"
       "pakcreate: src/y: a directory reached a second time through links, first at src/a/b\n"},
      {"a link to a directory of the tree's own", [](const std::string& s) { link("a", s + "/e"); },
       "pakcreate: src/e: a directory reached a second time through links, first at src/a\n"},
      {"links that double at every level: each directory is read once",
       [](const std::string& s) {
         // d0 .. d11 beside the tree, each linking twice to the next.
         for (int i = 0; i < 12; i++) {
           std::string d = s + "/../d" + std::to_string(i);
           ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
           // d11 is the end of the chain: it has no next directory, and links made in it would
           // dangle.
           if (i == 11) continue;
           link("../d" + std::to_string(i + 1), d + "/l");
           link("../d" + std::to_string(i + 1), d + "/r");
         }
         link("../d0", s + "/chain");
       },
       [] {
         std::string all, left = "src/chain";
         for (int i = 0; i < 11; i++) left += "/l";
         // The deepest refusal comes first: the scan reads depth first.
         for (int depth = 10; depth >= 0; depth--) {
           // At depth 0 the refused path is src/chain/r, first met at src/chain/l. Depth 10 puts
           // ten "/l" before the "/r". That gives 11 messages, although 2048 different paths lead
           // to d11.
           std::string at = "src/chain";
           for (int i = 0; i < depth; i++) at += "/l";
           all += "pakcreate: " + at + "/r: a directory reached a second time through links, " +
                  "first at " + at + "/l\n";
         }
         return all;
       }()},
      {"a link to a FIFO",
       [](const std::string& s) {
         // Opening a FIFO for reading waits for a writer, so the packer has to refuse it by its
         // type instead of trying to read it.
         ASSERT_EQ(mkfifo((s + "/../fifo").c_str(), 0644), 0);
         link("../../fifo", s + "/a/to-fifo");
       },
       "pakcreate: src/a/to-fifo: FIFO: only regular files and directories can be packed\n"},
  };
  for (const RefusedLinkCase& c : cases) {
    for (bool old_archive : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (old_archive ? ", over an older archive" : ""));
      Sandbox box;
      // Everything here can be packed by itself, so a refusal comes from the links the case adds.
      makeTree(box.root() + "/src",
               {{"a/", ""}, {"a/b/", ""}, {"a/first", std::string(500000, 'f')}, {"z", "z"}});
      c.links(box.root() + "/src");
      if (old_archive) writeFile(box.root() + "/out.pak", kOldArchive);
      // Taken once the links and any older archive are in place, so the comparison after the run
      // also shows a leftover temporary file under another name.
      auto before = snapshot(box.root());
      ToolRun run = pack(box.root(), {"-L", "-j", "4", "out.pak", "src"});
      EXPECT_EQ(run.status, 1);
      // The whole of standard error is compared, so an extra, missing or reordered message fails
      // the case.
      EXPECT_EQ(run.err, c.message);
      EXPECT_EQ(snapshot(box.root()), before);
      if (old_archive) {
        // The snapshot holds only type and size, so the contents need their own check.
        EXPECT_EQ(readFile(box.root() + "/out.pak"), kOldArchive);
      } else {
        EXPECT_FALSE(pathExists(box.root() + "/out.pak"));
      }
    }
  }
}

}  // namespace
