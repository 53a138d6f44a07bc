// SPDX-License-Identifier: MIT
// create_own_archive_test: an archive written inside the tree being packed is
// left out of it, with one line saying so, whether an older archive stands
// there yet or not; everything else in the tree is packed as always.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

const char kOldArchive[] = "an older archive, left out of the new one";

struct OwnArchiveCase {
  const char* what;
  std::vector<std::string> args;  // after the program name; run in the sandbox root
  std::string archive;            // where the archive lands, from the root
  std::string packed;             // the packed directory, from the root
  std::string message;            // all of standard error
  // More than the common tree, and what that adds to or takes from the tree
  // that comes back.
  std::function<void(const std::string& root, Tree* expected)> setup;
};

void makeCommon(const std::string& root) {
  for (const char* d : {"/src", "/src/a", "/src/a/b", "/dest"}) mkdir((root + d).c_str(), 0755);
  writeFile(root + "/src/top", "top");
  writeFile(root + "/src/a/b/deep", std::string(300000, 'd'));
  writeFile(root + "/dest/beside", "beside the archive");
  // Names that only resemble the archive's are packed.
  writeFile(root + "/src/out.pak.old", "o");
  writeFile(root + "/src/.out.pak.pakcreate-AAAAAA", "not this run's");
}

TEST(CreateOwnArchiveTest, TheArchiveIsLeftOutOfItsOwnTree) {
  const OwnArchiveCase cases[] = {
      {"ARCHIVE right inside DIRECTORY",
       {"src/out.pak", "src"},
       "src/out.pak",
       "src",
       "pakcreate: src/out.pak: the archive itself is not packed\n",
       nullptr},
      {"deep inside, named through ..",
       {"src/a/b/../b/x.pak", "src"},
       "src/a/b/x.pak",
       "src",
       "pakcreate: src/a/b/x.pak: the archive itself is not packed\n",
       nullptr},
      {"the working directory into a file in it",
       {"-j", "16", "out.pak", "."},
       "out.pak",
       ".",
       "pakcreate: ./out.pak: the archive itself is not packed\n",
       nullptr},
      {"DIRECTORY named by its absolute path",
       {"-j", "1", "src/out.pak", "@/src"},
       "src/out.pak",
       "src",
       "pakcreate: @/src/out.pak: the archive itself is not packed\n",
       nullptr},
      {"-L, a link to the archive's folder",
       {"-L", "dest/out.pak", "src"},
       "dest/out.pak",
       "src",
       "pakcreate: src/to-dest/out.pak: the archive itself is not packed\n",
       [](const std::string& root, Tree* expected) {
         ASSERT_EQ(symlink("../dest", (root + "/src/to-dest").c_str()), 0);
         expected->erase("to-dest");
         (*expected)["to-dest/"] = "";
         (*expected)["to-dest/beside"] = "beside the archive";
       }},
      {"-L, a link to the archive itself",
       {"-L", "dest/out.pak", "src"},
       "dest/out.pak",
       "src",
       "pakcreate: src/a/archive: the archive itself is not packed\n",
       [](const std::string& root, Tree* expected) {
         ASSERT_EQ(symlink("../../dest/out.pak", (root + "/src/a/archive").c_str()), 0);
         expected->erase("a/archive");
       }},
  };
  for (const OwnArchiveCase& c : cases) {
    std::string first;
    for (bool old_archive : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (old_archive ? ", over an older archive" : ""));
      Sandbox box;
      makeCommon(box.root());
      // What is expected back: the packed tree as it is before the run.
      Tree expected = listTree(box.root() + "/" + c.packed);
      if (c.setup) c.setup(box.root(), &expected);
      if (old_archive) writeFile(box.root() + "/" + c.archive, kOldArchive);

      // An older archive written into a folder of the tree changes that
      // folder's time, which the metadata block would hold: what is packed
      // is compared without it.
      std::vector<std::string> args = {"pakcreate", "-q", "--no-metadata"};
      std::string message = c.message;
      for (std::string a : c.args) {
        if (a[0] == '@') a = box.root() + a.substr(1);
        args.push_back(a);
      }
      if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, box.root());
      ToolRun run = runProgram(PAKCREATE_PATH, args, box.root());
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, message);
      EXPECT_EQ(run.out, "");

      std::string archive = readFile(box.root() + "/" + c.archive);
      ASSERT_NE(archive, kOldArchive);
      if (first.empty()) first = archive;
      EXPECT_TRUE(archive == first) << "an older archive changed what was packed";

      ToolRun extracted = runExtractor(box.root() + "/" + c.archive, box.work());
      EXPECT_EQ(extracted.status, 0) << extracted.err;
      EXPECT_EQ(listTree(box.work()), expected);
    }
  }
}

}  // namespace
