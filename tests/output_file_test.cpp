// SPDX-License-Identifier: MIT
// output_file_test: an output file has no name until it is committed, then
// takes its name in one step (replacing or keeping what stood there), and a
// file that is dropped leaves no name behind, temporary or final.
#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Each test gets its own sandbox and a descriptor open on its work directory, and output paths are
// resolved against that descriptor. The tests that loop over cases open a further sandbox for each
// case, so that what one case leaves cannot show up in the next one's listing.
class OutputFileTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs; that is why TearDown
  // looks at dir_ before closing it.
  void SetUp() override {
    dir_ = open(box_.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  // The count takes no file or directory, so it also covers names from the sandboxes a test opened
  // for itself.
  void TearDown() override {
    if (dir_ >= 0) close(dir_);
    EXPECT_EQ(tempFileCount_pak(), 0u) << "a temporary name is still listed";
  }
  // The length comes from the string, not from a terminator, so zero bytes would be written too.
  int write(PakOutputFile* out, const std::string& bytes) {
    return writeOutputFile_pak(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  Tree tree() const { return listTree(box_.work()); }

  Sandbox box_;
  int dir_ = -1;
};

TEST_F(OutputFileTest, CommitNamesTheFileOnlyOnceItIsComplete) {
  // In a Tree, a key ending in a slash is a directory with empty contents; other keys are files
  // with their bytes.
  const struct {
    const char* what;
    Tree before;
    std::string path;
    bool park;     // parked under a temporary name before the commit
    bool replace;  // commit's replace
    int committed;
    Tree after;
  } cases[] = {
      {"a new file", {}, "f", false, true, PAK_OUTPUT_OK, {{"f", "new"}}},
      {"a new file below a directory",
       {{"sub/", ""}},
       "sub/f",
       false,
       true,
       PAK_OUTPUT_OK,
       {{"sub/", ""}, {"sub/f", "new"}}},
      {"a new file, kept or not", {}, "f", false, false, PAK_OUTPUT_OK, {{"f", "new"}}},
      {"an existing file replaced", {{"f", "old"}}, "f", false, true, PAK_OUTPUT_OK, {{"f", "new"}}},
      {"an existing file kept", {{"f", "old"}}, "f", false, false, PAK_OUTPUT_KEPT, {{"f", "old"}}},
      {"a directory at the path", {{"f/", ""}}, "f", false, true, PAK_OUTPUT_OPEN_FAILED, {{"f/", ""}}},
      {"a new file, parked first", {}, "f", true, true, PAK_OUTPUT_OK, {{"f", "new"}}},
      {"an existing file replaced, parked first",
       {{"f", "old"}},
       "f",
       true,
       true,
       PAK_OUTPUT_OK,
       {{"f", "new"}}},
      {"an existing file kept, parked first",
       {{"f", "old"}},
       "f",
       true,
       false,
       PAK_OUTPUT_KEPT,
       {{"f", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    int dir = open(box.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    makeTree(box.work(), c.before);
    PakOutputFile out;
    ASSERT_EQ(openOutputFile_pak(&out, dir, c.path), PAK_OUTPUT_OK);
    // Two writes show that data is appended: 2 bytes and then 1 make the size of 3 checked below.
    ASSERT_EQ(write(&out, "ne"), PAK_OUTPUT_OK);
    ASSERT_EQ(write(&out, "w"), PAK_OUTPUT_OK);
    EXPECT_EQ(out.size, 3u);
    if (c.park) {
      ASSERT_EQ(parkOutputFile_pak(&out), PAK_OUTPUT_OK);
      EXPECT_EQ(out.fd, -1) << "a parked file holds no descriptor";
      EXPECT_FALSE(out.temp_path.empty());
      EXPECT_EQ(tempFileCount_pak(), 1u);
      // The parked file must be the one addition to the listing. With "f" already there, the tree
      // holds "f" as "old" and the temporary path as "new", so parking has not touched the final
      // name.
      Tree parked = c.before;
      parked[out.temp_path] = "new";
      EXPECT_EQ(listTree(box.work()), parked);
    } else {
      EXPECT_EQ(listTree(box.work()), c.before) << "the file has a name before its commit";
    }
    // The descriptor, tree and count checks below hold for every result, so a commit that keeps
    // the old file or fails on a directory must also close the file and drop its temporary name.
    EXPECT_EQ(commitOutputFile_pak(&out, c.replace), c.committed);
    EXPECT_EQ(out.fd, -1) << "the commit closes the file";
    EXPECT_EQ(listTree(box.work()), c.after);
    EXPECT_EQ(tempFileCount_pak(), 0u);
    close(dir);
  }
}

TEST_F(OutputFileTest, ZerosPastTheDataAreAddedWithoutWritingThem) {
  PakOutputFile out;
  ASSERT_EQ(openOutputFile_pak(&out, dir_, "f"), PAK_OUTPUT_OK);
  ASSERT_EQ(write(&out, "ab"), PAK_OUTPUT_OK);
  // The argument is the total size, not the number of zeros to add: 2 bytes extended to 6 gain
  // four zeros, and the later 4 is below 6 and cuts nothing off.
  ASSERT_EQ(extendOutputFile_pak(&out, 6), PAK_OUTPUT_OK);
  ASSERT_EQ(extendOutputFile_pak(&out, 4), PAK_OUTPUT_OK) << "a shorter size changes nothing";
  EXPECT_EQ(out.size, 6u);
  ASSERT_EQ(commitOutputFile_pak(&out, true), PAK_OUTPUT_OK);
  // The explicit length is needed because the literal holds zero bytes; without it the expected
  // string would end after "ab".
  EXPECT_EQ(readFile(box_.work() + "/f"), std::string("ab\0\0\0\0", 6));
}

TEST_F(OutputFileTest, ADiscardedFileLeavesNothing) {
  const struct {
    const char* what;
    bool park;
    Tree before;
  } cases[] = {
      {"unnamed", false, {}},
      {"unnamed, beside an existing file", false, {{"f", "old"}}},
      {"parked", true, {}},
      {"parked, beside an existing file", true, {{"f", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    int dir = open(box.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    makeTree(box.work(), c.before);
    PakOutputFile out;
    ASSERT_EQ(openOutputFile_pak(&out, dir, "f"), PAK_OUTPUT_OK);
    ASSERT_EQ(write(&out, "new"), PAK_OUTPUT_OK);
    if (c.park) {
      ASSERT_EQ(parkOutputFile_pak(&out), PAK_OUTPUT_OK);
    }
    discardOutputFile_pak(&out);
    discardOutputFile_pak(&out);  // twice is harmless
    EXPECT_EQ(listTree(box.work()), c.before);
    EXPECT_EQ(tempFileCount_pak(), 0u);
    // The commit asks to replace, so if the discarded file could still be named, an existing "f"
    // would lose its "old" contents.
    EXPECT_EQ(commitOutputFile_pak(&out, true), PAK_OUTPUT_OPEN_FAILED)
        << "a dropped file cannot be named";
    EXPECT_EQ(listTree(box.work()), c.before);
    close(dir);
  }
  // A default-constructed file must already be in a state that discard accepts, so callers can
  // discard on any path without tracking whether the open happened.
  PakOutputFile never;
  discardOutputFile_pak(&never);  // never opened
}

// Unlike a commit that keeps the existing file, which closes the output, a name already taken
// leaves the output open, and the caller can still decide to replace.
TEST_F(OutputFileTest, NamingANewFileStopsWhereTheNameIsTaken) {
  makeTree(box_.work(), {{"taken", "old"}});
  PakOutputFile free_out, taken_out;
  ASSERT_EQ(openOutputFile_pak(&free_out, dir_, "free"), PAK_OUTPUT_OK);
  ASSERT_EQ(write(&free_out, "A"), PAK_OUTPUT_OK);
  EXPECT_EQ(nameNewOutputFile_pak(&free_out), PAK_OUTPUT_OK);
  EXPECT_EQ(free_out.fd, -1);

  ASSERT_EQ(openOutputFile_pak(&taken_out, dir_, "taken"), PAK_OUTPUT_OK);
  ASSERT_EQ(write(&taken_out, "B"), PAK_OUTPUT_OK);
  EXPECT_EQ(nameNewOutputFile_pak(&taken_out), PAK_OUTPUT_TAKEN);
  EXPECT_EQ(tree(), (Tree{{"free", "A"}, {"taken", "old"}}));
  // Still open and unnamed: it can replace the file after all.
  EXPECT_EQ(commitOutputFile_pak(&taken_out, true), PAK_OUTPUT_OK);
  EXPECT_EQ(tree(), (Tree{{"free", "A"}, {"taken", "B"}}));
}

// The parent directory is checked at open, although the file itself gets no name until later, so a
// bad path is reported before any data is written.
TEST_F(OutputFileTest, AFileThatCannotBeCreatedFailsToOpen) {
  makeTree(box_.work(), {{"plain", "x"}});
  // The first path has no parent directory; the second has a regular file where the directory
  // should be.
  for (const char* path : {"missing/f", "plain/f"}) {
    SCOPED_TRACE(path);
    PakOutputFile out;
    EXPECT_EQ(openOutputFile_pak(&out, dir_, path), PAK_OUTPUT_OPEN_FAILED);
    discardOutputFile_pak(&out);
    EXPECT_EQ(tree(), (Tree{{"plain", "x"}}));
  }
}

}  // namespace
