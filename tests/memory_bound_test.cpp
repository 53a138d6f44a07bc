// SPDX-License-Identifier: MIT
// memory_bound_test: pak's plan and listing of an archive of 2,000,000 empty
// files fit in twice the inflated index and 32 MiB of address space.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

constexpr size_t kDirectories = 2000;
constexpr size_t kPerDirectory = 1000;

void putU32(std::string* out, uint32_t v) {
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out->append(bytes, 4);
}

// The inflated index: directories d0000 .. d1999, each followed by its
// 1,000 empty files f000000 .. f000999, every field not named zero.
std::string manyEmptyFiles() {
  std::string index;
  index.reserve(kDirectories * (kPerDirectory * 60 + 60));
  char name[16];
  for (size_t d = 0; d < kDirectories; d++) {
    for (int k = 0; k < 13; k++) putU32(&index, k == 6 ? ITEM_TYPE_DIRECTORY : 0);
    snprintf(name, sizeof name, "d%04zu", d);
    index.append(name, strlen(name) + 1);
    for (size_t f = 0; f < kPerDirectory; f++) {
      index.append(PAK_ITEM_SIZE, '\0');
      snprintf(name, sizeof name, "f%06zu", f);
      index.append(name, strlen(name) + 1);
    }
  }
  return index;
}

TEST(MemoryBoundTest, TestAndLongListingOfTwoMillionEntriesFitTwiceTheIndex) {
  POSIX_ONLY("limits on a program's address space");
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory admits no address-space limit";
#endif
  const std::string index = manyEmptyFiles();
  const std::string stored = rawDeflate(index, 1);
  Sandbox box;
  const std::string archive = box.writeArchive(
      headerBytes(uint32_t(index.size()), uint32_t(stored.size())) + stored);
  RunLimits limits;
  limits.address_space = 2 * (long long)index.size() + (32ll << 20);

  ToolRun test = runProgram(PAK_PATH, {"pak", "test", archive}, box.root(), limits);
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out.rfind("2000000 files tested: 0 failed", 0), 0u) << test.out;

  ToolRun list = runProgram(PAK_PATH, {"pak", "list", "-l", archive}, box.root(), limits);
  EXPECT_EQ(list.status, 0) << list.err;
  const std::string tail =
      "         0          0      -  d0000/d1999/f000999\n"
      "2002000 entries: 2000000 files, 2000 directories, 0 bytes (0 stored)\n";
  ASSERT_GE(list.out.size(), tail.size());
  EXPECT_EQ(list.out.substr(list.out.size() - tail.size()), tail);
}

}  // namespace
