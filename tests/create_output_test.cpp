// SPDX-License-Identifier: MIT
// create_output_test: the archive goes where ARCHIVE leads, the same bytes
// wherever that is: "-" is standard output; a FIFO, a device or a socket is
// written straight and stays what it was; a symbolic link keeps being a link
// while the file it leads to is replaced or made; a spool or an output that
// cannot be written says so with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include "tool_runner.h"

namespace {

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// A bash line run in cwd, a pipe failing when any of its commands fails;
// PAKCREATE in it stands for the program.
ToolRun shell(const std::string& line, const std::string& cwd, const RunLimits& limits = {}) {
  std::string command = "set -o pipefail; ";
  for (size_t i = 0; i < line.size();) {
    if (line.compare(i, 9, "PAKCREATE") == 0) {
      command += PAKCREATE_PATH;
      i += 9;
    } else {
      command += line[i++];
    }
  }
  return runProgram("/bin/bash", {"bash", "-c", command}, cwd, limits);
}

std::string kindOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode)) return "char";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// Reads everything that comes through the FIFO or socket at path, in a
// process of its own, until the writer closes it, into the file got.
class Reader {
 public:
  Reader(const std::string& path, bool socket, const std::string& got)
      : path_(path), got_(got), socket_(socket) {
    int listen_fd = -1;
    if (socket) {
      listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listen_fd, 1) != 0)
        ADD_FAILURE() << "socket " << path;
    }
    pid_ = fork();
    if (pid_ == 0) {
      int fd = socket ? accept(listen_fd, nullptr, nullptr) : open(path.c_str(), O_RDONLY);
      int out = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      char buf[65536];
      ssize_t n;
      while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        if (write(out, buf, size_t(n)) != n) _exit(1);
      _exit(0);
    }
    if (listen_fd >= 0) close(listen_fd);
  }
  // What came, once the writer is done. A run that failed before it opened
  // path leaves the reader waiting: it is let go with nothing.
  std::string wait(bool writer_failed) {
    if (writer_failed) {
      int fd =
          socket_ ? ::socket(AF_UNIX, SOCK_STREAM, 0) : open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (socket_) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }
      if (fd >= 0) close(fd);
    }
    waitpid(pid_, nullptr, 0);
    std::string got = readFile(got_);
    unlink(got_.c_str());
    return got;
  }

 private:
  std::string path_, got_;
  bool socket_;
  pid_t pid_;
};

struct OutputCase {
  const char* what;
  // Makes ARCHIVE (named "out") below root; returns what else the run needs.
  std::function<void(const std::string& root)> setup;
  const char* line;        // the shell line, run in root
  const char* read_from;   // a FIFO or socket to read the archive from, or ""
  bool socket;             // read_from is a socket
  const char* archive_at;  // the file that holds the archive afterwards, or ""
  const char* out_kind;    // what "out" is afterwards
};

TEST(CreateOutputTest, TheArchiveGoesWhereArchiveLeads) {
  auto none = [](const std::string&) {};
  const OutputCase cases[] = {
      {"standard output to a file", none, "PAKCREATE - src > out", "", false, "out", "file"},
      {"standard output to a pipe", none, "PAKCREATE - src | cat > out", "", false, "out", "file"},
      // Appending: no copy in the kernel, read and write instead.
      {"standard output appended to", none, "PAKCREATE - src >> out", "", false, "out", "file"},
      {"/dev/stdout's kin: a link to standard output's descriptor",
       [](const std::string& r) { symlink("/proc/self/fd/1", (r + "/stdout").c_str()); },
       "PAKCREATE stdout src | cat > out", "", false, "out", "file"},
      {"a FIFO", [](const std::string& r) { mkfifo((r + "/out").c_str(), 0644); },
       "PAKCREATE out src", "out", false, "", "fifo"},
      {"a socket", none, "PAKCREATE out src", "out", true, "", "socket"},
      {"a null device made here",
       [](const std::string& r) { mknod((r + "/out").c_str(), S_IFCHR | 0666, makedev(1, 3)); },
       "PAKCREATE out src", "", false, "", "char"},
      {"a link to an older archive",
       [](const std::string& r) {
         writeFile(r + "/old.pak", "an older archive");
         symlink("old.pak", (r + "/out").c_str());
       },
       "PAKCREATE out src", "", false, "old.pak", "link"},
      {"a link to a link to a file in another folder",
       [](const std::string& r) {
         mkdir((r + "/keep").c_str(), 0755);
         writeFile(r + "/keep/real.pak", "old");
         symlink("keep/real.pak", (r + "/middle").c_str());
         symlink("middle", (r + "/out").c_str());
       },
       "PAKCREATE out src", "", false, "keep/real.pak", "link"},
      {"a dangling link: its target is made",
       [](const std::string& r) {
         mkdir((r + "/keep").c_str(), 0755);
         symlink("keep/new.pak", (r + "/out").c_str());
       },
       "PAKCREATE out src", "", false, "keep/new.pak", "link"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    makeTree(box.root() + "/src", {{"a", noise(300000, 1)}, {"d/", ""}, {"d/b", "bee"}});
    ASSERT_EQ(shell("PAKCREATE -q ref.pak src", box.root()).status, 0);
    const std::string expected = readFile(box.root() + "/ref.pak");
    const std::string prefix = "bytes that were there\n";
    if (std::string(c.line).find(">>") != std::string::npos) writeFile(box.root() + "/out", prefix);
    c.setup(box.root());
    std::unique_ptr<Reader> reader;
    if (*c.read_from)
      reader.reset(new Reader(box.root() + "/" + c.read_from, c.socket, box.root() + "/got"));
    ToolRun run = shell(c.line, box.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (reader) {
      EXPECT_TRUE(reader->wait(run.status != 0) == expected) << "not the archive's bytes";
    }
    if (*c.archive_at) {
      std::string got = readFile(box.root() + "/" + c.archive_at);
      if (std::string(c.line).find(">>") != std::string::npos) {
        EXPECT_TRUE(got == prefix + expected) << "not the old bytes and the archive after them";
      } else {
        EXPECT_TRUE(got == expected) << "not the archive's bytes";
      }
    }
    EXPECT_EQ(kindOf(box.root() + "/out"), c.out_kind);
    // Nothing else is left beside the archive.
    auto kinds = describeTree(box.root(),
                              [](const std::string& p, const struct stat&) { return kindOf(p); });
    for (const auto& [path, kind] : kinds)
      EXPECT_EQ(path.find(".pakcreate-"), std::string::npos) << path;
  }
}

// Written straight into a file of the tree, the archive leaves itself out,
// as it does when renamed into place.
TEST(CreateOutputTest, AStraightArchiveInTheTreeIsLeftOut) {
  Sandbox box;
  makeTree(box.root() + "/src", {{"a", "aaa"}, {"d/", ""}});
  makeTree(box.root() + "/copy", {{"a", "aaa"}, {"d/", ""}});
  // The archive made in the tree changes its folder's time, which the
  // metadata block would hold: what is packed is compared without it.
  ASSERT_EQ(shell("PAKCREATE -q --no-metadata ref.pak copy", box.root()).status, 0);
  const std::string expected = readFile(box.root() + "/ref.pak");

  ToolRun to_file = shell("PAKCREATE --no-metadata - src > src/d/self.pak", box.root());
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.err, "pakcreate: src/d/self.pak: the archive itself is not packed\n");
  EXPECT_TRUE(readFile(box.root() + "/src/d/self.pak") == expected);
  unlink((box.root() + "/src/d/self.pak").c_str());

  ASSERT_EQ(mkfifo((box.root() + "/src/fifo").c_str(), 0644), 0);
  Reader reader(box.root() + "/src/fifo", false, box.root() + "/got");
  ToolRun to_fifo = shell("PAKCREATE --no-metadata src/fifo src", box.root());
  EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
  EXPECT_EQ(to_fifo.err, "pakcreate: src/fifo: the archive itself is not packed\n");
  EXPECT_TRUE(reader.wait(to_fifo.status != 0) == expected);
}

struct FailureCase {
  const char* what;
  std::function<void(const std::string& root)> setup;
  const char* line;
  RunLimits limits;
  std::string message;  // what standard error holds
  const char* output;   // the file that must stay empty or short, or ""
};

TEST(CreateOutputTest, WhatCannotBeWrittenSaysSo) {
  auto none = [](const std::string&) {};
  const FailureCase cases[] = {
      {"TMPDIR missing",
       none,
       "TMPDIR=$PWD/gone PAKCREATE - src > out",
       {},
       "/gone (TMPDIR): cannot create a temporary file: No such file or directory\n",
       "out"},
      {"TMPDIR is a file",
       [](const std::string& r) { writeFile(r + "/plain", ""); },
       "TMPDIR=$PWD/plain PAKCREATE - src | cat > out",
       {},
       "/plain (TMPDIR): cannot create a temporary file: Not a directory\n",
       "out"},
      // The spool meets the limit before any byte goes out.
      {"the spool cannot be written whole",
       none,
       "TMPDIR=$PWD PAKCREATE -0 - src | cat > out",
       {100000, 0},
       "(TMPDIR): cannot write: File too large\n",
       "out"},
      {"a full device made here",
       [](const std::string& r) { mknod((r + "/full").c_str(), S_IFCHR | 0666, makedev(1, 7)); },
       "PAKCREATE full src",
       {},
       "pakcreate: full: cannot write: No space left on device\n",
       ""},
      // The spool fits, the archive does not: what went out is no archive.
      {"standard output ends part way",
       none,
       "PAKCREATE -0 - src > out",
       {200100, 0},
       "pakcreate: standard output: cannot write; the 200100 bytes written there are no "
       "complete archive: File too large\n",
       ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    makeTree(box.root() + "/src", {{"a", noise(200000, 2)}});
    c.setup(box.root());
    ToolRun run = shell(c.line, box.root(), c.limits);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    if (*c.output) {
      EXPECT_EQ(readFile(box.root() + "/" + c.output), "");
    }
    EXPECT_EQ(kindOf(box.root() + "/src/a"), "file");
  }
}

}  // namespace
