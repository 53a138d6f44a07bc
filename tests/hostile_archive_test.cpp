// SPDX-License-Identifier: MIT
// hostile_archive_test: whatever bytes an archive holds, the extractor ends
// with status 0 or 255 and a known message or a whole report, writes nothing
// outside its folder and leaves no file for an item that failed.
//
// The sweeps start from one valid archive and change it one way at a time:
// cut at every length, every stored byte changed, every byte of the inflated
// index changed (and the index deflated again), every size and position made
// huge. Each variant runs as the real program in a fresh folder. Each sweep
// is split into shards, one gtest case each, so that ctest spreads them over
// the cores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "format.h"
#include "pak_builder.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

constexpr int kShards = 8;

// Every variant runs under these limits: an item that declares gigabytes then
// fails to allocate or to write instead of filling the disk.
RunLimits sweepLimits() {
  RunLimits limits;
  limits.file_size = 1 << 20;
  limits.address_space = 1ll << 30;
  return limits;
}

// PAK_SWEEP_STRIDE=N keeps every Nth variant only, for runs under a slow
// wrapper such as valgrind.
size_t sweepStride() {
  const char* env = getenv("PAK_SWEEP_STRIDE");
  long n = env != nullptr ? strtol(env, nullptr, 10) : 1;
  return n > 1 ? size_t(n) : 1;
}

// Calls f(i) for this shard's share of the variants 0 .. count-1, up to the
// first that fails, so that one fault does not fill the log.
template <typename F>
void forShare(int shard, size_t count, F f) {
  size_t step = sweepStride();
  for (size_t i = size_t(shard) * step; i < count && !::testing::Test::HasFailure();
       i += kShards * step)
    f(i);
}

// The archive every sweep starts from. Names are chosen so that one changed
// byte can climb: ".d" becomes "..", "x." becomes "..", a first byte "/"
// makes a path absolute. One item is stored, so that changes to its data
// still inflate; the directory "snd" after a file climbs one level.
FixtureArchive baseArchive() {
  std::string text;
  for (int i = 0; i < 8; i++) text += "line " + std::to_string(i) + " of some text to deflate\n";
  std::string binary;
  for (int i = 0; i < 48; i++) binary += char(i * 37 + 11);
  FixtureEntry stored = fileEntry("raw", binary);
  stored.stored = rawDeflate(binary, 0);
  FixtureArchive a;
  a.entries = {
      fileEntry("top", "at the top"), dirEntry(".d"), dirEntry("maps"), fileEntry("x.", text),
      fileEntry("empty", ""),         stored,         dirEntry("snd"),  fileEntry("fx", "boom")};
  return a;
}

const Tree& baseTree() {
  static const Tree tree = [] {
    const FixtureArchive a = baseArchive();
    Tree t = {{"top", "at the top"}, {".d/", ""},     {".d/maps/", ""},
              {".d/maps/empty", ""}, {".d/snd/", ""}, {".d/snd/fx", "boom"}};
    t[".d/maps/x."] = a.entries[3].data;
    t[".d/maps/raw"] = a.entries[5].data;
    return t;
  }();
  return tree;
}

const char* const kMessages[] = {
    "Failed to open PAK file.\n",
    "Failed to readHeader_pak().\n",
    "Failed to allocate extracted_data.\n",
    "Failed to allocate compressed_data.\n",
    "Failed to inflate.\n",
    "Failed to allocate extracted_item.\n",
    "Failed to allocate compressed_item.\n",
    "Failed to open file.\n",
    "Failed to write file.\n",
    "Failed to allocate memory.\n",
};
const char kRefusal[] = "Refused to write outside the working directory: ";

// The lines of one item's report, in order; each is followed by a value.
const char* const kReportLabels[] = {
    "ITEM POSITION        : ", "ITEM EXTRACTED SIZE  : ", "ITEM COMPRESSED SIZE : ",
    "ITEM TYPE            : ", "ITEM V0              : ", "ITEM V1              : ",
    "ITEM V2              : ", "ITEM V3              : ", "ITEM V4              : ",
    "ITEM V5              : ", "ITEM V6              : ", "ITEM V7              : ",
    "ITEM V8              : ", "ITEM FILENAME        : ", "PLEN                 : ",
};
constexpr int kFilenameLine = 13;

bool isHexLine(const std::string& s) {
  if (s.size() != 11 || s.compare(0, 2, "0x") != 0 || s[10] != '\n') return false;
  for (int i = 2; i < 10; i++)
    if (!isdigit(uint8_t(s[i])) && !(s[i] >= 'a' && s[i] <= 'f')) return false;
  return true;
}

// What standard error said, once read as the size lines, whole reports and
// at most one last message.
struct Outcome {
  std::vector<std::string> reported;  // ITEM FILENAME of each report
  std::string message;                // the last message, "" for none
};

::testing::AssertionResult readErr(const std::string& err, Outcome* out) {
  if (err == "Failed to readHeader_pak().\n") {
    out->message = err;
    return ::testing::AssertionSuccess();
  }
  size_t pos = 0;
  // Takes the next line, "\n" included; false when no whole line is left.
  auto line = [&](std::string* text) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) return false;
    *text = err.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    return true;
  };
  std::string l;
  for (const char* label : {"EXTRACTED SIZE  : ", "COMPRESSED SIZE : "}) {
    if (!line(&l) || l.compare(0, strlen(label), label) != 0 || !isHexLine(l.substr(strlen(label))))
      return ::testing::AssertionFailure() << "no size line at " << pos;
  }
  while (pos < err.size()) {
    if (err[pos] != '\n') break;
    pos++;
    for (int i = 0; i < int(std::size(kReportLabels)); i++) {
      const char* label = kReportLabels[i];
      if (!line(&l) || l.compare(0, strlen(label), label) != 0)
        return ::testing::AssertionFailure() << "report cut short before " << label;
      std::string value = l.substr(strlen(label));
      if (i == kFilenameLine) {
        out->reported.push_back(value.substr(0, value.size() - 1));
      } else if (!isHexLine(value)) {
        return ::testing::AssertionFailure() << "bad value in " << l;
      }
    }
  }
  if (pos == err.size()) return ::testing::AssertionSuccess();
  out->message = err.substr(pos);
  for (const char* m : kMessages)
    if (out->message == m) return ::testing::AssertionSuccess();
  if (out->message.compare(0, strlen(kRefusal), kRefusal) == 0 &&
      out->message.find('\n') == out->message.size() - 1)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unknown ending: " << out->message;
}

// Where a reported file name lands below the working directory, or nothing
// when it cannot be told (escaped bytes) or lies outside.
std::optional<std::string> landsAt(const std::string& shown) {
  if (shown.find('\\') != std::string::npos) return std::nullopt;
  std::vector<std::string> levels;
  size_t start = 0;
  while (start <= shown.size()) {
    size_t slash = shown.find('/', start);
    if (slash == std::string::npos) slash = shown.size();
    std::string level = shown.substr(start, slash - start);
    if (level == "..") {
      if (levels.empty()) return std::nullopt;
      levels.pop_back();
    } else if (!level.empty() && level != ".") {
      levels.push_back(level);
    }
    start = slash + 1;
  }
  std::string path;
  for (const std::string& level : levels) path += (path.empty() ? "" : "/") + level;
  return path;
}

// A sanitized build reports each allocation its allocator refuses on
// standard output (see the runner); those lines are not the program's.
std::string withoutAllocationWarnings(const std::string& out) {
  std::string kept;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string line = out.substr(start, end - start);
    if (line.find("==WARNING: AddressSanitizer failed to allocate") == std::string::npos)
      kept += line;
    start = end;
  }
  return kept;
}

struct Checked {
  ToolRun run;
  Outcome outcome;
  Tree tree;  // the working directory afterwards
};

// Runs archive in a fresh folder two levels below the sandbox's working
// directory, so that climbs of up to three levels still land where the
// check below sees them, and checks what holds for every archive.
Checked runChecked(const std::string& archive, const RunLimits& limits = sweepLimits()) {
  Checked c;
  Sandbox box;
  std::string path = box.writeArchive(archive);
  const std::string inner = "work/in/side";
  mkdir((box.work() + "/in").c_str(), 0755);
  mkdir((box.root() + "/" + inner).c_str(), 0755);
  Tree root_before = listTree(box.root());
  c.run = runExtractor(path, box.root() + "/" + inner, limits);
  c.tree = listTree(box.root() + "/" + inner);

  EXPECT_EQ(c.run.signal, 0);
  EXPECT_TRUE(c.run.status == 0 || c.run.status == 255) << c.run.status;
  EXPECT_EQ(withoutAllocationWarnings(c.run.out), "");
  EXPECT_TRUE(readErr(c.run.err, &c.outcome)) << c.run.err;
  EXPECT_EQ(c.run.status == 0, c.outcome.message.empty()) << c.run.err;

  Tree root_after = listTree(box.root());
  for (auto it = root_after.begin(); it != root_after.end();) {
    bool below = it->first.size() > inner.size() + 1 && it->first.rfind(inner + "/", 0) == 0;
    it = below ? root_after.erase(it) : std::next(it);
  }
  EXPECT_TRUE(root_after["a.pak"] == archive) << "the archive changed";
  root_after.erase("a.pak");
  root_before.erase("a.pak");
  EXPECT_EQ(root_after, root_before) << "written outside the working directory";

  // The last report names the item that failed; it left no file, unless an
  // earlier item of the same name made one.
  const std::string& m = c.outcome.message;
  if ((m == "Failed to inflate.\n" || m == "Failed to write file.\n") &&
      !c.outcome.reported.empty()) {
    std::optional<std::string> failed = landsAt(c.outcome.reported.back());
    bool earlier = false;
    for (size_t i = 0; i + 1 < c.outcome.reported.size(); i++)
      earlier = earlier || landsAt(c.outcome.reported[i]) == failed;
    if (failed && !failed->empty() && !earlier) {
      EXPECT_EQ(c.tree.count(*failed), 0u) << *failed;
    }
  }
  return c;
}

// Where each part of the base archive lies.
struct Layout {
  std::string archive;
  std::string index;      // inflated
  size_t data_start = 0;  // offset of the data area in the archive
  // Per file item, in index order: where its stored data ends in the archive
  // and the path it lands at.
  std::vector<std::pair<size_t, std::string>> files;
};

const Layout& baseLayout() {
  static const Layout layout = [] {
    Layout l;
    FixtureArchive a = baseArchive();
    l.archive = buildArchive(a);
    l.index = buildIndex(a);
    l.data_start = PAK_HEADER_SIZE + rawDeflate(l.index).size();
    size_t end = l.data_start;
    const char* paths[] = {"top", ".d/maps/x.", ".d/maps/empty", ".d/maps/raw", ".d/snd/fx"};
    size_t n = 0;
    for (const FixtureEntry& e : a.entries) {
      if (e.directory) continue;
      end += (e.stored ? *e.stored : rawDeflate(e.data)).size();
      l.files.push_back({end, paths[n++]});
    }
    return l;
  }();
  return layout;
}

const Checked& baseRun() {
  static const Checked base = runChecked(baseLayout().archive);
  return base;
}

// The files of the base archive before its index-th file item are all there,
// whole.
void expectFilesBefore(const Tree& tree, size_t index) {
  const Layout& l = baseLayout();
  for (size_t i = 0; i < index && i < l.files.size(); i++) {
    const std::string& path = l.files[i].second;
    ASSERT_TRUE(tree.count(path)) << path;
    EXPECT_EQ(tree.at(path), baseTree().at(path)) << path;
  }
}

TEST(HostileArchiveTest, BaseArchiveExtractsWhole) {
  // Every sweep compares against this run.
  EXPECT_EQ(baseRun().run.status, 0) << baseRun().run.err;
  EXPECT_EQ(baseRun().tree, baseTree());
}

class HostileSweep : public ::testing::TestWithParam<int> {};

TEST_P(HostileSweep, CutAtEveryLength) {
  const Layout& l = baseLayout();
  forShare(GetParam(), l.archive.size(), [&](size_t len) {
    SCOPED_TRACE("cut at " + std::to_string(len));
    Checked c = runChecked(l.archive.substr(0, len));
    if (len < PAK_HEADER_SIZE) {
      EXPECT_EQ(c.run.err, "Failed to readHeader_pak().\n");
      return;
    }
    // The items whose data lies whole before the cut come out as they are.
    size_t whole = 0;
    if (len >= l.data_start)
      while (whole < l.files.size() && l.files[whole].first <= len) whole++;
    expectFilesBefore(c.tree, whole);
  });
}

// Values a changed byte takes: one low and one high bit flipped, all flipped.
const uint8_t kFlips[] = {0x01, 0x80, 0xFF};

TEST_P(HostileSweep, EveryStoredByteChanged) {
  const Layout& l = baseLayout();
  forShare(GetParam(), l.archive.size() * std::size(kFlips), [&](size_t i) {
    size_t at = i / std::size(kFlips);
    uint8_t flip = kFlips[i % std::size(kFlips)];
    SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
    std::string archive = l.archive;
    archive[at] = char(archive[at] ^ flip);
    Checked c = runChecked(archive);
    if (at < 4) {
      EXPECT_EQ(c.run.err, "Failed to readHeader_pak().\n");
      EXPECT_TRUE(c.tree.empty());
    } else if (at < 28 || (at >= 36 && at < PAK_HEADER_SIZE)) {
      // Header bytes that mean nothing change nothing.
      EXPECT_EQ(c.run.err, baseRun().run.err);
      EXPECT_EQ(c.tree, baseTree());
    }
  });
}

// Values a byte of the inflated index takes: a name cut short, a high byte,
// the directory type, a line break that the report must escape, and the two
// bytes that make paths climb.
const char kIndexValues[] = {'\0', '\xff', '\x10', '\n', '.', '/'};

TEST_P(HostileSweep, EveryIndexByteChanged) {
  const Layout& l = baseLayout();
  // Where each record starts in the inflated index.
  std::vector<size_t> records;
  for (size_t at = 0; at < l.index.size(); at = l.index.find('\0', at + PAK_ITEM_SIZE) + 1)
    records.push_back(at);
  forShare(GetParam(), l.index.size() * std::size(kIndexValues), [&](size_t i) {
    size_t at = i / std::size(kIndexValues);
    char value = kIndexValues[i % std::size(kIndexValues)];
    if (l.index[at] == value) return;
    SCOPED_TRACE("index byte " + std::to_string(at) + " = " + std::to_string(uint8_t(value)));
    FixtureArchive a = baseArchive();
    std::string index = l.index;
    index[at] = value;
    a.stored_index = rawDeflate(index);
    Checked c = runChecked(buildArchive(a));
    // Fields V0 to V8 show in the report and nowhere else; a directory
    // item's position and sizes are not even reported.
    size_t record = *std::prev(std::upper_bound(records.begin(), records.end(), at));
    size_t field = (at - record) / 4;
    bool dir =
        getU32_pak(reinterpret_cast<const uint8_t*>(&l.index[record + 24])) == ITEM_TYPE_DIRECTORY;
    bool uninterpreted =
        at - record < PAK_ITEM_SIZE && (field % 2 == 1 || field >= 7 || (dir && field < 6));
    if (uninterpreted) {
      EXPECT_EQ(c.run.status, 0);
      EXPECT_EQ(c.tree, baseTree());
    }
  });
}

struct HugeCase {
  std::string what;
  FixtureArchive archive;
  std::string message;  // the last message; "" when the run succeeds
  size_t files_before;  // how many of the base's files come out first
};

// Every size the header and each item declare, and every position, set to
// 0xFFFFFFFF in turn.
std::vector<HugeCase> hugeCases() {
  std::vector<HugeCase> cases;
  const uint32_t huge = 0xFFFFFFFF;
  HugeCase c{"header extracted_size", baseArchive(), "Failed to allocate extracted_data.\n", 0};
  c.archive.extracted_size = huge;
  cases.push_back(c);
  c = {"header compressed_size", baseArchive(), "Failed to allocate compressed_data.\n", 0};
  c.archive.compressed_size = huge;
  cases.push_back(c);
  size_t files = 0;
  const std::vector<FixtureEntry> entries = baseArchive().entries;
  for (size_t e = 0; e < entries.size(); e++) {
    bool dir = entries[e].directory;
    const struct {
      const char* field;
      std::optional<uint32_t> FixtureEntry::*member;
      const char* message;  // for a file item
    } fields[] = {
        {"position", &FixtureEntry::position, "Failed to inflate.\n"},
        // Inflated in pieces, a huge declared size costs no memory: the file
        // is extended to it, which the sweep's file size limit refuses.
        {"extracted_size", &FixtureEntry::extracted_size, "Failed to write file.\n"},
        // The stream ends where it ends; the bytes declared after it do not
        // matter.
        {"compressed_size", &FixtureEntry::compressed_size, ""},
    };
    for (const auto& f : fields) {
      // A directory item's position and sizes are never looked at.
      HugeCase h{"entry " + std::to_string(e) + " " + f.field, baseArchive(), dir ? "" : f.message,
                 dir ? size_t(-1) : files};
      h.archive.entries[e].*f.member = huge;
      cases.push_back(h);
    }
    if (!dir) files++;
  }
  return cases;
}

TEST_P(HostileSweep, HugeSizesAndPositions) {
  const std::vector<HugeCase> cases = hugeCases();
  forShare(GetParam(), cases.size(), [&](size_t i) {
    const HugeCase& h = cases[i];
    SCOPED_TRACE(h.what);
    Checked c = runChecked(buildArchive(h.archive));
    EXPECT_EQ(c.outcome.message, h.message) << c.run.err;
    if (h.message.empty()) {
      EXPECT_EQ(c.tree, baseTree());
    } else {
      expectFilesBefore(c.tree, h.files_before);
      // Nothing after the failing item: the base's files past it are absent.
      const Layout& l = baseLayout();
      for (size_t f = h.files_before; f < l.files.size(); f++)
        EXPECT_EQ(c.tree.count(l.files[f].second), 0u) << l.files[f].second;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Shard, HostileSweep, ::testing::Range(0, kShards));

TEST(HostileLimitsTest, FileSizeLimitStopsAtTheFirstFileTooLarge) {
  // Sizes well above the few kilobytes of standard error, which the same
  // limit also covers.
  const size_t sizes[] = {9000, 20000, 0, 12000};
  FixtureArchive a;
  a.entries = {dirEntry("d")};
  for (size_t i = 0; i < std::size(sizes); i++) {
    std::string data(sizes[i], '\0');
    for (size_t j = 0; j < data.size(); j++) data[j] = char((j * 7919 + i) >> 5);
    if (i == 2) a.entries.push_back(dirEntry("e"));
    a.entries.push_back(fileEntry("f" + std::to_string(i), data));
  }
  const char* paths[] = {"d/f0", "d/f1", "d/e/f2", "d/e/f3"};
  std::string archive = buildArchive(a);
  for (size_t limit : {8999, 9000, 19999, 20000, 11999, 12000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    RunLimits limits;
    limits.file_size = (long long)limit;
    Checked c = runChecked(archive, limits);
    size_t first_too_large = 0;
    while (first_too_large < std::size(sizes) && sizes[first_too_large] <= limit) first_too_large++;
    bool all_fit = first_too_large == std::size(sizes);
    EXPECT_EQ(c.outcome.message, all_fit ? "" : "Failed to write file.\n") << c.run.err;
    for (size_t i = 0; i < std::size(sizes); i++)
      EXPECT_EQ(c.tree.count(paths[i]), i < first_too_large ? 1u : 0u) << paths[i];
    for (size_t i = 0; i < first_too_large; i++)
      EXPECT_EQ(c.tree[paths[i]].size(), sizes[i]) << paths[i];
  }
}

}  // namespace
