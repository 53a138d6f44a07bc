// SPDX-License-Identifier: MIT
// create_metadata_test: the metadata block pakcreate and the writer put at
// the head of the data area. Its CRC-32s are zlib's of the bytes of every
// file, whole, in pieces, empty or from memory; its modes and times are
// those of what was packed (with -L, what a link leads to) or those the
// caller set; the archive without it is the same archive with the block cut
// out; a reader that knows only the format's layout extracts either to the
// same tree; and the bytes depend on nothing but the entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pak/pak.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <random>

#include "create_times.h"
#include "format.h"
#include "metadata.h"
#include "packer.h"
#include "tool_runner.h"

namespace {

using Tree = std::map<std::string, std::string>;

struct ArchiveFree {
  void operator()(pak_archive* a) const { pak_archive_free(a); }
};
struct WriterFree {
  void operator()(pak_writer* w) const { pak_writer_free(w); }
};
using Writer = std::unique_ptr<pak_writer, WriterFree>;

uint32_t zlibCrc(const std::string& bytes) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng() % 5 == 0 ? rng() : 'a' + rng() % 6);
  return s;
}

// An archive taken apart by the format's layout alone.
struct Parsed {
  std::string index;  // inflated
  std::vector<PakItem> items;
  std::vector<std::string> names;
  std::string data;  // the data area
  PakMetadataState state = PAK_METADATA_NONE;
  PakMetadata metadata;
};

Parsed parse(const std::string& archive) {
  Parsed p;
  EXPECT_GE(archive.size(), PAK_HEADER_SIZE);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(archive.data());
  const uint32_t extracted = getU32_pak(bytes + 28), compressed = getU32_pak(bytes + 32);
  p.index.assign(extracted, '\0');
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = const_cast<Bytef*>(bytes + PAK_HEADER_SIZE);
  zs.avail_in = compressed;
  zs.next_out = reinterpret_cast<Bytef*>(&p.index[0]);
  zs.avail_out = extracted;
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  inflateEnd(&zs);
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(p.index.data());
  uint32_t left = extracted;
  PakItem item;
  std::string name;
  while (readItem_pak(&cursor, &left, &item, &name) == 0) {
    p.items.push_back(item);
    p.names.push_back(name);
  }
  p.data = archive.substr(PAK_HEADER_SIZE + compressed);
  uint64_t count = 0, first_stored = 0;
  indexFacts_pak(reinterpret_cast<const uint8_t*>(p.index.data()), extracted, &count,
                 &first_stored);
  p.state = readMetadata_pak(reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size(), count,
                             first_stored, &p.metadata);
  return p;
}

// The archive with its block cut out: every position lowered by the block's
// size and the index made again as the writer makes it, at level.
std::string withoutBlock(const std::string& archive, int level) {
  Parsed p = parse(archive);
  EXPECT_EQ(p.state, PAK_METADATA_SOUND);
  const uint64_t block = metadataSize_pak(p.items.size());
  std::string index;
  for (size_t i = 0; i < p.items.size(); i++) {
    PakItem item = p.items[i];
    if (item.type != ITEM_TYPE_DIRECTORY) {
      EXPECT_GE(item.position, block) << p.names[i];
      item.position -= uint32_t(block);
    }
    EXPECT_EQ(writeItem_pak(&index, item, p.names[i]), 0);
  }
  std::string stored;
  EXPECT_EQ(deflateWhole(level, reinterpret_cast<const uint8_t*>(index.data()), index.size(),
                         &stored),
            0);
  uint8_t header[PAK_HEADER_SIZE];
  writeHeader_pak(header, uint32_t(index.size()), uint32_t(stored.size()));
  return std::string(reinterpret_cast<const char*>(header), PAK_HEADER_SIZE) + stored +
         p.data.substr(size_t(block));
}

// One entry of a tree on disk, with the mode and time it is given.
struct Made {
  std::string path;  // "DIR/" for a directory
  std::string bytes;
  uint32_t mode;
  int64_t sec;
  uint32_t nsec;
};

void setAttributes(const std::string& path, uint32_t mode, int64_t sec, uint32_t nsec) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  const struct timespec times[2] = {{time_t(sec), long(nsec)}, {time_t(sec), long(nsec)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The modes and times of files and directories, and with -L those of what a
// link leads to, come back from the block entry by entry, each file with the
// CRC-32 of its bytes; the index's CRC-32 is that of the inflated index.
TEST(CreateMetadataTest, ModesAndTimesComeBackFromTheBlock) {
  POSIX_ONLY("permission bits and symbolic links");
  const std::string big = noise(3 << 20, 3);  // compressed in pieces
  const Made made[] = {
      {"top", "top file", 0640, 1700000000, 123456789},
      {"run.sh", "#!/bin/sh\n", 0755, 1600000000, 0},
      {"empty", "", 0600, 86400, 999999999},
      {"old", "before 1970", 0644, -1000000, 5},
      {"big", big, 0604, 1650000000, 42},
      {"a/", "", 0750, 1234567890, 987654321},
      {"a/f", "F", 0444, 1111111111, 1},
      {"a/b/", "", 0700, 1300000000, 300},
      {"a/b/g", "deep", 0660, 1400000000, 400},
      {"e/", "", 0711, 1500000000, 500},
  };
  Sandbox box;
  Tree tree;
  for (const Made& m : made) tree[m.path] = m.bytes;
  makeTree(box.root() + "/src", tree);
  // A link packed with -L: the file it leads to, its mode and time.
  writeFile(box.root() + "/outside", "led to");
  setAttributes(box.root() + "/outside", 0704, 1555555555, 555);
  ASSERT_EQ(symlink("../outside", (box.root() + "/src/link").c_str()), 0);
  // Deepest first, as a file made in a directory changes its time.
  for (auto it = std::rbegin(made); it != std::rend(made); ++it) {
    std::string path = it->path.back() == '/' ? it->path.substr(0, it->path.size() - 1) : it->path;
    setAttributes(box.root() + "/src/" + path, it->mode, it->sec, it->nsec);
  }
  std::map<std::string, Made> expected;
  for (const Made& m : made) expected[m.path] = m;
  expected["link"] = {"link", "led to", 0704, 1555555555, 555};

  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    ToolRun run = runProgram(PAKCREATE_PATH, {"pakcreate", "-L", "-j", threads, "out.pak", "src"},
                             box.root());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string archive = readFile(box.root() + "/out.pak");
    Parsed p = parse(archive);
    ASSERT_EQ(p.state, PAK_METADATA_SOUND);
    EXPECT_EQ(p.metadata.index_crc32, zlibCrc(p.index));
    ASSERT_EQ(p.metadata.entries.size(), expected.size());

    std::unique_ptr<pak_archive, ArchiveFree> a(pak_archive_new());
    ASSERT_EQ(pak_open_path(a.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
    size_t count = 0;
    ASSERT_EQ(pak_entry_count(a.get(), &count), PAK_OK);
    ASSERT_EQ(count, expected.size());
    for (size_t i = 0; i < count; i++) {
      const pak_entry* e = pak_entry_at(a.get(), i);
      std::string path(e->path, e->path_len);
      if (e->kind == PAK_ENTRY_DIRECTORY) path += "/";
      SCOPED_TRACE(path);
      ASSERT_EQ(expected.count(path), 1u);
      const Made& want = expected[path];
      const PakMetadataEntry& got = p.metadata.entries[i];
      EXPECT_EQ(got.crc32, e->kind == PAK_ENTRY_DIRECTORY ? 0u : zlibCrc(want.bytes));
      EXPECT_EQ(got.mode, want.mode);
      EXPECT_EQ(got.mtime_sec, want.sec);
      EXPECT_EQ(got.mtime_nsec, want.nsec);
      // The reading API gives the same, where it reads the block.
      if (e->has_metadata) {
        EXPECT_EQ(e->crc32, got.crc32);
        EXPECT_EQ(e->mode, want.mode);
        EXPECT_EQ(e->mtime_sec, want.sec);
        EXPECT_EQ(e->mtime_nsec, want.nsec);
      }
    }
  }
}

// Every kind of file the writer packs carries zlib's CRC-32 of its bytes:
// from memory and from disk, whole and in pieces (the whole-file limit
// lowered so that small files go in pieces too), empty, and exactly a number
// of pieces long. add_bytes gives 0644 and add_directory 0755, both at time
// 0, until set_attributes says otherwise; the bytes are the same on one
// thread and on four.
TEST(CreateMetadataTest, TheWriterTakesEveryFilesCrcAsItCompresses) {
  struct Source {
    std::string path;
    std::string bytes;
    bool from_disk;
  };
  const std::vector<Source> sources = {
      {"empty", "", false},
      {"small", "small bytes", false},
      {"pieced/bytes", noise(700001, 1), false},
      {"pieced/exact", noise(512 * 1024, 2), false},
      {"disk/whole", noise(900, 3), true},
      {"disk/pieced", noise(600000, 4), true},
      {"disk/empty", "", true},
  };
  for (uint64_t whole_max : {uint64_t(PAK_WHOLE_FILE_MAX), uint64_t(1000)}) {
    SCOPED_TRACE("files whole up to " + std::to_string(whole_max) + " bytes");
    Sandbox box;
    std::string first;
    for (int threads : {1, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const std::string archive = box.root() + "/out" + std::to_string(threads) + ".pak";
      Writer w(pak_writer_new());
      setWriterLimits_pak(w.get(), PAK_FIELD_MAX, whole_max);
      ASSERT_EQ(pak_writer_set_threads(w.get(), threads), PAK_OK);
      ASSERT_EQ(pak_writer_open_path(w.get(), archive.c_str()), PAK_OK);
      for (const Source& s : sources) {
        if (s.from_disk) {
          std::string file = box.root() + "/" + std::to_string(&s - sources.data());
          writeFile(file, s.bytes);
          ASSERT_EQ(pak_writer_add_file(w.get(), s.path.c_str(), file.c_str()), PAK_OK);
          ASSERT_EQ(pak_writer_set_attributes(w.get(), s.path.c_str(), 0600, 77, 7), PAK_OK);
        } else {
          ASSERT_EQ(pak_writer_add_bytes(w.get(), s.path.c_str(), s.bytes.data(), s.bytes.size()),
                    PAK_OK);
        }
      }
      ASSERT_EQ(pak_writer_add_directory(w.get(), "dir"), PAK_OK);
      ASSERT_EQ(pak_writer_add_directory(w.get(), "set"), PAK_OK);
      ASSERT_EQ(pak_writer_set_attributes(w.get(), "set", 01777, -5, 999999999), PAK_OK);
      // A level made by a file's path takes attributes too.
      ASSERT_EQ(pak_writer_set_attributes(w.get(), "disk", 0701, 9, 0), PAK_OK);
      // What set_attributes refuses changes nothing.
      EXPECT_EQ(pak_writer_set_attributes(w.get(), "missing", 0, 0, 0), PAK_ERR_NOT_FOUND);
      EXPECT_EQ(pak_writer_error(w.get()), std::string("missing: not in the archive"));
      EXPECT_EQ(pak_writer_set_attributes(w.get(), "small", 0, 0, 1000000000), PAK_ERR_INVALID);
      ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
      EXPECT_EQ(pak_writer_set_attributes(w.get(), "small", 0, 0, 0), PAK_ERR_INVALID);

      const std::string bytes = readFile(archive);
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << "the bytes depend on the number of threads";
      Parsed p = parse(bytes);
      ASSERT_EQ(p.state, PAK_METADATA_SOUND);
      EXPECT_EQ(p.metadata.index_crc32, zlibCrc(p.index));
      std::unique_ptr<pak_archive, ArchiveFree> a(pak_archive_new());
      ASSERT_EQ(pak_open_path(a.get(), archive.c_str()), PAK_OK);
      size_t count = 0;
      ASSERT_EQ(pak_entry_count(a.get(), &count), PAK_OK);
      ASSERT_EQ(count, p.metadata.entries.size());
      size_t files = 0;
      for (size_t i = 0; i < count; i++) {
        const pak_entry* e = pak_entry_at(a.get(), i);
        const std::string path(e->path, e->path_len);
        SCOPED_TRACE(path);
        const PakMetadataEntry& m = p.metadata.entries[i];
        if (e->kind == PAK_ENTRY_DIRECTORY) {
          const uint32_t mode = path == "set" ? 0777 : path == "disk" ? 0701 : 0755;
          const int64_t sec = path == "set" ? -5 : path == "disk" ? 9 : 0;
          EXPECT_EQ(m.crc32, 0u);
          EXPECT_EQ(m.mode, mode);
          EXPECT_EQ(m.mtime_sec, sec);
          EXPECT_EQ(m.mtime_nsec, path == "set" ? 999999999u : 0u);
          continue;
        }
        files++;
        const Source* s = nullptr;
        for (const Source& candidate : sources)
          if (candidate.path == path) s = &candidate;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(m.crc32, zlibCrc(s->bytes));
        EXPECT_EQ(m.mode, s->from_disk ? 0600u : 0644u);
        EXPECT_EQ(m.mtime_sec, s->from_disk ? 77 : 0);
        EXPECT_EQ(m.mtime_nsec, s->from_disk ? 7u : 0u);
      }
      EXPECT_EQ(files, sources.size());
    }
  }
}

// add_file takes the mode and time of the file from its status.
TEST(CreateMetadataTest, AddFileTakesTheFilesModeAndTime) {
  POSIX_ONLY("permission bits");
  Sandbox box;
  const std::string file = box.root() + "/f";
  writeFile(file, "bytes");
  setAttributes(file, 0751, 1234, 5678);
  Writer w(pak_writer_new());
  ASSERT_EQ(pak_writer_open_path(w.get(), (box.root() + "/out.pak").c_str()), PAK_OK);
  ASSERT_EQ(pak_writer_add_file(w.get(), "f", file.c_str()), PAK_OK);
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK);
  Parsed p = parse(readFile(box.root() + "/out.pak"));
  ASSERT_EQ(p.state, PAK_METADATA_SOUND);
  ASSERT_EQ(p.metadata.entries.size(), 1u);
  EXPECT_EQ(p.metadata.entries[0].mode, 0751u);
  EXPECT_EQ(p.metadata.entries[0].mtime_sec, 1234);
  EXPECT_EQ(p.metadata.entries[0].mtime_nsec, 5678u);
  EXPECT_EQ(p.metadata.entries[0].crc32, zlibCrc("bytes"));
}

// --no-metadata writes the archive with the block cut out and every
// position lowered by its size, byte for byte: the first file at position
// 0, no signature, 24 + 20 bytes per entry smaller. The layout's own reader,
// pakextract, which never reads the block, extracts both to the packed tree
// with the same report but for the positions.
TEST(CreateMetadataTest, WithoutTheBlockTheArchiveIsTheSameArchiveCutShort) {
  Tree tree;
  for (int i = 0; i < 40; i++)
    tree["d" + std::to_string(i % 5) + "/f" + std::to_string(i)] = noise(size_t(i) * 977, i);
  for (int i = 0; i < 5; i++) tree["d" + std::to_string(i) + "/"] = "";
  tree["large"] = noise(3 << 20, 9);
  tree["empty/"] = "";
  tree["zero"] = "";
  Sandbox box;
  makeTree(box.root() + "/src", tree);
  for (const char* level : {"-0", "-6", "--best"}) {
    SCOPED_TRACE(level);
    ToolRun with = runProgram(PAKCREATE_PATH, {"pakcreate", level, "-j", "4", "with.pak", "src"},
                              box.root());
    ASSERT_EQ(with.status, 0) << with.err;
    ToolRun without = runProgram(
        PAKCREATE_PATH, {"pakcreate", level, "--no-metadata", "-j", "3", "without.pak", "src"},
        box.root());
    ASSERT_EQ(without.status, 0) << without.err;
    const std::string a = readFile(box.root() + "/with.pak");
    const std::string b = readFile(box.root() + "/without.pak");
    const int n = std::string(level) == "--best" ? PAK_LEVEL_BEST : level[1] - '0';
    EXPECT_TRUE(withoutBlock(a, n) == b) << "not the archive with its block cut out";
    Parsed pb = parse(b);
    EXPECT_EQ(pb.state, PAK_METADATA_NONE);
    EXPECT_EQ(pb.items.front().position, 0u);  // the top's first file
    Parsed pa = parse(a);
    EXPECT_EQ(pa.index.size(), pb.index.size());
    EXPECT_EQ(pa.data.size() - pb.data.size(), metadataSize_pak(pa.items.size()))
        << "the data areas differ by more than the block";
  }
  std::string reports[2];
  for (int i = 0; i < 2; i++) {
    const std::string name = i == 0 ? "with.pak" : "without.pak";
    Sandbox out;
    ToolRun extracted = runExtractor(box.root() + "/" + name, out.work());
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_TRUE(listTree(out.work()) == tree) << name;
    // The report, but for the positions and the stored index's size.
    const std::string report = extracted.out + extracted.err;
    for (size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = report.substr(at, end - at);
      if (line.rfind("ITEM POSITION", 0) != 0 && line.rfind("COMPRESSED SIZE", 0) != 0)
        reports[i] += line + "\n";
    }
  }
  EXPECT_NE(reports[0].find("ITEM FILENAME        : large\n"), std::string::npos);
  EXPECT_EQ(reports[0], reports[1]);
}

// The same tree with the same modes and times gives the same archive at any
// thread count, to a file, to a pipe and to a descriptor.
TEST(CreateMetadataTest, TheBytesAreTheSameToEveryDestination) {
  Tree tree;
  for (int i = 0; i < 300; i++)
    tree["d" + std::to_string(i % 9) + "/f" + std::to_string(i)] = noise(size_t(i) * 311, i);
  for (int i = 0; i < 9; i++) tree["d" + std::to_string(i) + "/"] = "";
  tree["large"] = noise(5 << 20, 4);
  tree["e/"] = "";
  Sandbox box;
  makeTree(box.root() + "/src", tree);
  setTreeTimes(box.root() + "/src");
  ToolRun first = runProgram(PAKCREATE_PATH, {"pakcreate", "-j", "1", "j1.pak", "src"}, box.root());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string expected = readFile(box.root() + "/j1.pak");
  ASSERT_EQ(parse(expected).state, PAK_METADATA_SOUND);
  for (const char* threads : {"2", "4", "16"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    ToolRun to_file =
        runProgram(PAKCREATE_PATH, {"pakcreate", "-j", threads, "out.pak", "src"}, box.root());
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_TRUE(readFile(box.root() + "/out.pak") == expected);
    ToolRun to_pipe = runProgram(PAKCREATE_PATH, {"pakcreate", "-j", threads, "-", "src"}, box.root());
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
    EXPECT_TRUE(to_pipe.out == expected);
  }
  // Through the writer to a descriptor, with pakcreate's entries.
  Writer w(pak_writer_new());
  int fd = open((box.root() + "/by-fd.pak").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pak_writer_open_fd(w.get(), fd), PAK_OK);
  for (const auto& [path, bytes] : tree) {
    const bool dir = path.back() == '/';
    const std::string at = dir ? path.substr(0, path.size() - 1) : path;
    const std::string disk = box.root() + "/src/" + at;
    ASSERT_EQ(dir ? pak_writer_add_directory(w.get(), at.c_str())
                  : pak_writer_add_file(w.get(), at.c_str(), disk.c_str()),
              PAK_OK);
    struct stat st;
    ASSERT_EQ(stat(disk.c_str(), &st), 0);
#ifndef _WIN32
    ASSERT_EQ(pak_writer_set_attributes(w.get(), at.c_str(), uint32_t(st.st_mode & 0777),
                                        int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)),
              PAK_OK);
#endif
  }
  ASSERT_EQ(pak_writer_finish(w.get()), PAK_OK) << pak_writer_error(w.get());
  close(fd);
#ifndef _WIN32
  EXPECT_TRUE(readFile(box.root() + "/by-fd.pak") == expected);
#endif
}

}  // namespace
