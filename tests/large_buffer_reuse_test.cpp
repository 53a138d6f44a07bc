// large_buffer_reuse_test: large items in a row each come back exactly; the
// memory one item used reads as zeros wherever the next one writes nothing.
#include <gtest/gtest.h>

#include "pak_builder.h"
#include "tool_runner.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Bytes with no zero among them, so that any left over from an earlier item
// would show in a later item's zero tail.
std::string noZeros(size_t len, uint32_t seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; i++) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = char((seed >> 24) | 1);
  }
  return s;
}

struct Item {
  std::string data;
  size_t declared;  // the extracted size; more than data leaves a zero tail
};

struct ReuseCase {
  const char* what;
  std::vector<Item> items;
};

TEST(LargeBufferReuseTest, EachItemReadsAsZerosBeyondItsData) {
  const std::string full = noZeros(3 * kMiB, 1);
  const std::string zero_end = noZeros(kMiB, 2) + std::string(2 * kMiB, '\0');
  const std::string short_zero_end = noZeros(3 * kMiB - 1000, 3) + std::string(1000, '\0');
  const ReuseCase cases[] = {
      {"a shorter stream in a buffer as large as the last",
       {{full, full.size()}, {noZeros(kMiB, 4), full.size()}}},
      {"a smaller item in a larger buffer, then a larger one",
       {{full, full.size()}, {noZeros(kMiB + 5, 5), 2 * kMiB}, {full, 4 * kMiB}}},
      {"after an item that ends in a long run of zeros",
       {{zero_end, zero_end.size()}, {noZeros(10, 6), zero_end.size()}}},
      {"after an item that ends in a short run of zeros",
       {{short_zero_end, short_zero_end.size()}, {noZeros(10, 7), short_zero_end.size()}}},
      {"nothing stored after a full item",
       {{full, full.size()}, {"", full.size()}, {noZeros(2 * kMiB, 8), 3 * kMiB}}},
      {"a smaller item in a kept buffer, then a short stream in a larger one",
       {{full, full.size()},
        {noZeros(3 * kMiB / 2, 13), 3 * kMiB / 2},
        {"ten bytes!", full.size()}}},
      {"three sizes over two kept buffers",
       {{noZeros(2 * kMiB, 9), 2 * kMiB},
        {noZeros(5 * kMiB, 10), 5 * kMiB},
        {noZeros(kMiB + 1, 11), 3 * kMiB},
        {noZeros(7, 12), 5 * kMiB}}},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureArchive a;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < c.items.size(); i++) {
      const Item& item = c.items[i];
      std::string name = "f" + std::to_string(i);
      FixtureEntry e = fileEntry(name, item.data);
      e.extracted_size = uint32_t(item.declared);
      if (item.data.empty()) e.stored = std::string();
      a.entries.push_back(e);
      expected[name] = item.data + std::string(item.declared - item.data.size(), '\0');
    }
    Sandbox box;
    ToolRun run = runExtractor(box.writeArchive(buildArchive(a)), box.work());
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> tree = listTree(box.work());
    ASSERT_EQ(tree.size(), expected.size());
    for (const auto& [name, content] : expected) {
      SCOPED_TRACE(name);
      ASSERT_EQ(tree[name].size(), content.size());
      EXPECT_TRUE(tree[name] == content) << "contents differ";
    }
  }
}

}  // namespace
