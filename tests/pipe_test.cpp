// SPDX-License-Identifier: MIT
// pipe_test: an archive read from a pipe gives exactly what the same archive
// gives as a file: standard error, status and tree, at one thread and at
// several, whether its data come in index order or not, whole or cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "pak_builder.h"
#include "platform.h"
#include "stream.h"
#include "stream_cases.h"
#include "threads.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

std::string text(int i, size_t n) {
  std::string s;
  while (s.size() < n)
    s += "item " + std::to_string(i) + " holds line " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

FixtureArchive sound() {
  FixtureArchive a;
  a.entries = {fileEntry("top", text(0, 100)),
               dirEntry("data"),
               dirEntry("maps"),
               fileEntry("a", text(1, 300000)),
               fileEntry("empty", ""),
               dirEntry("sound"),
               fileEntry("b", text(2, 5000)),
               fileEntry("c", text(3, 700000))};
  return a;
}

// The data of the two items swapped in the data area, so the first item's
// lies behind the second's.
FixtureArchive swapped() {
  FixtureArchive a;
  std::string s1 = rawDeflate(text(1, 40000)), s2 = rawDeflate(text(2, 30000));
  FixtureEntry f1 = fileEntry("one", text(1, 40000));
  f1.stored = "";
  f1.position = uint32_t(s2.size());
  f1.compressed_size = uint32_t(s1.size());
  FixtureEntry f2 = fileEntry("two", text(2, 30000));
  f2.stored = s2 + s1;
  f2.position = 0;
  f2.compressed_size = uint32_t(s2.size());
  a.entries = {dirEntry("d"), f1, f2, fileEntry("three", "3")};
  return a;
}

// Two items share one stream.
FixtureArchive shared() {
  FixtureArchive a;
  FixtureEntry f1 = fileEntry("one", text(1, 9000));
  FixtureEntry f2 = fileEntry("two", text(1, 9000));
  f2.stored = "";
  f2.position = 0;
  f2.compressed_size = uint32_t(rawDeflate(f1.data).size());
  a.entries = {f1, f2};
  return a;
}

// A first item that takes a good part of the stream's ring, and more
// behind it than the ring holds.
FixtureArchive largeFirst() {
  FixtureArchive a;
  a.entries = {fileEntry("large", randomBytes(PAK_STREAM_RING / 3, 0))};
  for (int i = 1; i <= 24; i++)
    a.entries.push_back(fileEntry("f" + std::to_string(i), randomBytes(200000, unsigned(i))));
  return a;
}

FixtureArchive failing() {
  FixtureArchive a = sound();
  a.entries[6].stored = std::string("\xff\xff\xff\xff", 4);
  return a;
}

struct PipeCase {
  std::string what;
  std::string archive;
};

std::vector<PipeCase> pipeCases() {
  std::vector<PipeCase> cases = {
      {"sound", buildArchive(sound())},
      {"data out of order: spilled", buildArchive(swapped())},
      {"two items share their data: spilled", buildArchive(shared())},
      {"a failure part way", buildArchive(failing())},
      {"a large first item", buildArchive(largeFirst())},
  };
  std::string whole = buildArchive(sound());
  for (size_t cut : {size_t(0), size_t(20), size_t(60), whole.size() / 3, whole.size() - 9}) {
    cases.push_back({"cut at " + std::to_string(cut), whole.substr(0, cut)});
  }
  std::string out_of_order = buildArchive(swapped());
  cases.push_back(
      {"out of order and cut short", out_of_order.substr(0, out_of_order.size() - 100)});
  return cases;
}

ToolRun fromPipe(Sandbox& box, const std::string& archive, const char* threads,
                 size_t chunk = 65536) {
  setenv("PAKEXTRACT_THREADS", threads, 1);
  ToolRun run =
      runWithInput(PAKEXTRACT_PATH, {"pakextract", "/dev/stdin"}, box.work(), archive, chunk);
  unsetenv("PAKEXTRACT_THREADS");
  return run;
}

TEST(PipeTest, APipeGivesWhatTheFileGives) {
  for (const PipeCase& c : pipeCases()) {
    SCOPED_TRACE(c.what);
    Sandbox as_file;
    ToolRun file = runExtractor(as_file.writeArchive(c.archive), as_file.work());
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("threads ") + threads);
      Sandbox box;
      ToolRun pipe = fromPipe(box, c.archive, threads);
      EXPECT_EQ(pipe.status, file.status);
      EXPECT_EQ(pipe.err, file.err);
      EXPECT_EQ(listTree(box.work()), listTree(as_file.work()));
    }
  }
}

TEST(PipeTest, APipeThatDeliversAByteAtATime) {
  FixtureArchive a;
  a.entries = {dirEntry("d"), fileEntry("f", text(5, 3000)), fileEntry("g", text(6, 200)),
               dirEntry("e"), fileEntry("h", "")};
  std::string archive = buildArchive(a);
  Sandbox as_file;
  ToolRun file = runExtractor(as_file.writeArchive(archive), as_file.work());
  ASSERT_EQ(file.status, 0);
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    Sandbox box;
    ToolRun pipe = fromPipe(box, archive, threads, 1);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.err, file.err);
    EXPECT_EQ(listTree(box.work()), listTree(as_file.work()));
  }
}

TEST(PipeTest, ASpillThatCannotBeWrittenFails) {
  Sandbox box;
  setenv("TMPDIR", (box.root() + "/no such folder").c_str(), 1);
  ToolRun run = fromPipe(box, buildArchive(swapped()), "1");
  unsetenv("TMPDIR");
  EXPECT_EQ(run.status, 255);
  const std::string message = "Failed to write file.\n";
  ASSERT_GE(run.err.size(), message.size());
  EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message);
  EXPECT_EQ(listTree(box.work()), Tree{});
}

// The platform's whole-range helpers go on past short counts and say why
// they stop: a pipe read while its writer feeds it in small pieces, a pipe
// whose reader is gone, and a file written and read at an offset.
TEST(PipeTest, WholeRangeHelpersGoOnPastShortCountsAndSayWhyTheyStop) {
  const std::string data = text(5, 300000);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  size_t written = 0;
  PakThreads writer;
  ASSERT_EQ(writer.start(1, 0,
                         [&](size_t) {
                           for (size_t at = 0; at < data.size(); at += 999)
                             written += writeFully_pak(fds[1], data.data() + at,
                                                       std::min<size_t>(999, data.size() - at));
                           close(fds[1]);
                         }),
            1u);
  std::string got(data.size() + 10, '\0');
  EXPECT_EQ(readFully_pak(fds[0], reinterpret_cast<uint8_t*>(&got[0]), got.size()), data.size());
  writer.join();
  EXPECT_EQ(written, data.size());
  got.resize(data.size());
  EXPECT_EQ(got, data);
  close(fds[0]);

  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  void (*was)(int) = signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_LT(writeFully_pak(fds[1], data.data(), data.size()), data.size());
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, was);
  close(fds[1]);

  Sandbox box;
  const std::string path = box.work() + "/at an offset";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const uint64_t offset = uint64_t(5) << 30;  // past 4 GiB
  EXPECT_EQ(pwriteFully_pak(fd, data.data(), data.size(), offset), data.size());
  std::string back(data.size() + 10, '\0');
  EXPECT_EQ(preadFully_pak(fd, offset, reinterpret_cast<uint8_t*>(&back[0]), back.size()),
            data.size());
  back.resize(data.size());
  EXPECT_EQ(back, data);
  close(fd);
}

// A large first item whose rest has all arrived leaves the ring, so that the
// items behind it are read on, past the ring's size, while the first is still
// being read; every byte of each item comes back as it was.
TEST(PipeTest, ALargeFirstItemLeavesTheRingForTheItemsBehindIt) {
  const size_t first = PAK_STREAM_RING / 4, each = PAK_STREAM_RING / 8, behind = 12;
  std::vector<PakRange> items;
  items.push_back({0, first});
  for (size_t i = 0; i < behind; i++) items.push_back({first + i * each, each});
  const std::string data = randomBytes(first + behind * each, 99);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  void (*was)(int) = signal(SIGPIPE, SIG_IGN);
  PakThreads writer;
  ASSERT_EQ(writer.start(1, 0,
                         [&](size_t) {
                           writeFully_pak(fds[1], data.data(), data.size());
                           close(fds[1]);
                         }),
            1u);
  PakStream* stream = openStream_pak(fds[0], 0, items);
  ASSERT_NE(stream, nullptr);
  auto read = [&](size_t item, uint64_t offset, size_t len) {
    std::string got(len, '\0');
    size_t n = 0;
    while (n < len) {
      size_t r = readStream_pak(stream, item, offset + n, reinterpret_cast<uint8_t*>(&got[n]),
                                len - n);
      if (r == 0) break;
      n += r;
    }
    got.resize(n);
    return got;
  };
  EXPECT_EQ(read(0, 0, 1), data.substr(0, 1));
  // The next item's first byte comes once all of the first item has.
  EXPECT_EQ(read(1, first, 1), data.substr(first, 1));
  EXPECT_EQ(read(0, 1, 1000), data.substr(1, 1000));
  EXPECT_EQ(streamMoved_pak(stream), first - 1);
  if (streamMoved_pak(stream) == first - 1) {
    for (size_t i = 1; i <= behind; i++) {
      const uint64_t from = items[i].offset + (i == 1 ? 1 : 0);
      EXPECT_EQ(read(i, from, size_t(items[i].offset + each - from)),
                data.substr(size_t(from), size_t(items[i].offset + each - from)));
      finishStreamItem_pak(stream, i);
    }
    EXPECT_EQ(read(0, 1001, first), data.substr(1001, first - 1001));
  }
  finishStreamItem_pak(stream, 0);
  closeStream_pak(stream);
  close(fds[0]);
  writer.join();
  signal(SIGPIPE, was);
}

}  // namespace
