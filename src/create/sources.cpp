// SPDX-License-Identifier: MIT
// What the operands of pakcreate and pak update name: several trees merged at
// the top, or the paths a list names below one directory (a line
// SOURCE<TAB>ARCHIVE-PATH maps a source to a path of the archive), less what
// the excludes leave out, under a prefix. Gathered once into archive paths,
// so that a path two operands give is refused naming both before the writer
// sees either; then handed to the writer, which lays the entries out in the
// format's order whatever order they came in.
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "create.h"
#include "platform.h"

namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string under(const std::string& prefix, const std::string& path) {
  if (prefix.empty()) return path;
  return path.empty() ? prefix : prefix + "/" + path;
}

// One line of a list: the source, relative to the list's directory or
// absolute, and the archive path it takes (below the prefix).
struct Listed {
  std::string source;
  bool absolute = false;
  std::string at;
  std::string line;  // as the list gave it, for refusals
};

// Reads the list's lines (NUL-ended with null); empty ones are skipped.
int readList(const std::string& list, bool null, std::vector<std::string>* lines,
             Failure* failure) {
  const bool standard_input = list == "-";
  int fd = standard_input ? 0 : openReadAt_pak(PAK_CWD, list.c_str(), true);
  const std::string shown = standard_input ? std::string("standard input") : list;
  if (fd < 0) return fail(failure, shown, "cannot open", errno);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    long long n = readFd_pak(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      if (!standard_input) closeFd_pak(fd);
      return fail(failure, shown, "cannot read", error);
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  if (!standard_input) closeFd_pak(fd);
  const char end = null ? '\0' : '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find(end, start);
    if (stop == std::string::npos) stop = text.size();
    if (stop > start) lines->push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return 0;
}

// The kind and identity of the entry at relative below the directory top,
// each level opened below the one above and, without follow, no link
// followed: a level that is a link is refused as the scan refuses one.
int statBelow(const std::string& top, const std::string& relative, bool follow, PakFileInfo* st) {
  int dir = openDirPath_pak(top.c_str());
  if (dir < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string level = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    int found = statAt_pak(dir, level.c_str(), follow, st);
    if (found != 0 || slash == std::string::npos) {
      int error = errno;
      closeFd_pak(dir);
      errno = error;
      return found;
    }
    if (st->kind != PAK_KIND_DIRECTORY) {
      closeFd_pak(dir);
      errno = st->kind == PAK_KIND_LINK ? ELOOP : ENOTDIR;
      return -1;
    }
    int next = follow ? openDirPath_pak(join(top, relative.substr(0, slash)).c_str())
                      : openDirAt_pak(dir, level.c_str());
    int error = errno;
    closeFd_pak(dir);
    if (next < 0) {
      errno = error;
      return -1;
    }
    dir = next;
    start = slash + 1;
  }
}

// The archive paths gathered so far: what stands at each, and what gave it.
struct Taken {
  bool directory = false;
  bool explicit_dir = false;  // a directory of the trees, not only a level above a file
  uint64_t dev = 0, ino = 0;  // a file's identity
  std::string shown;
};

class Gatherer {
 public:
  Gatherer(const SourceOptions& sources, const ScanLimits& limits, Gathered* gathered,
           std::vector<std::string>* skipped, Refusals* refused)
      : sources_(sources), limits_(limits), gathered_(gathered), skipped_(skipped),
        refused_(refused),
        single_tree_(sources.list.empty() && sources.directories.size() == 1) {}

  // The tree below the directory at path (found below top at below, or a
  // top of its own when below is "") at the archive path at.
  void tree(const std::string& top, const std::string& below, bool as_top, const PakFileInfo& st,
            const std::string& at) {
    TreeDir dir;
    const std::string path = join(top, below);
    scanDirectory(path, at, as_top, st.device, st.node, limits_, &dir, skipped_, refused_);
    if (!at.empty()) addDir(at, dir, path);
    gathered_->files.reserve(gathered_->files.size() + filesIn(dir));
    addTree(dir, top, below, at);
  }

  // One file found below top at below, at the archive path at.
  void file(const std::string& top, const std::string& below, const PakFileInfo& st,
            const std::string& at) {
    size_t slash = below.rfind('/');
    addFile(top, below, at, treeFileOf(slash == std::string::npos ? below : below.substr(slash + 1), st));
  }

 private:
  // Takes the archive path (with the prefix) for what shown gives; false,
  // with the refusal noted, where another source gave it first.
  bool take(const std::string& path, bool directory, bool explicit_dir, uint64_t dev,
            uint64_t ino, const std::string& shown) {
    // One tree gives each path once: the names of a directory differ.
    if (single_tree_) return true;
    // The levels above stand for directories.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      auto it = taken_.find(path.substr(0, slash));
      if (it == taken_.end()) {
        Taken level;
        level.directory = true;
        level.shown = shown;
        taken_.emplace(path.substr(0, slash), level);
      } else if (!it->second.directory) {
        refused_->add(shown, "the same archive path as", 0, it->second.shown);
        return false;
      }
    }
    auto it = taken_.find(path);
    if (it == taken_.end()) {
      Taken t;
      t.directory = directory;
      t.explicit_dir = explicit_dir;
      t.dev = dev;
      t.ino = ino;
      t.shown = shown;
      taken_.emplace(path, t);
      return true;
    }
    Taken& t = it->second;
    if (directory && t.directory) {
      // Trees merge; the first to give the directory an entry gives its
      // mode and time.
      if (t.explicit_dir || !explicit_dir) return false;
      t.explicit_dir = true;
      return true;
    }
    if (!directory && !t.directory && t.dev == dev && t.ino == ino) return false;  // listed twice
    refused_->add(shown, "the same archive path as", 0, t.shown);
    return false;
  }

  void addDir(const std::string& at, const TreeDir& dir, const std::string& shown) {
    const std::string path = under(sources_.prefix, at);
    if (!take(path, true, true, 0, 0, shown)) return;
    GatheredDir d;
    d.path = path;
    d.mode = dir.mode;
    d.mtime_sec = dir.mtime_sec;
    d.mtime_nsec = dir.mtime_nsec;
    gathered_->dirs.push_back(std::move(d));
  }

  void addFile(const std::string& top, const std::string& below, const std::string& at,
               const TreeFile& status) {
    std::string path = under(sources_.prefix, at);
    if (!single_tree_ && !take(path, false, false, status.dev, status.ino, join(top, below)))
      return;
    GatheredFile f;
    f.path = std::move(path);
    f.top = top;
    f.below = below;
    f.status = status;
    gathered_->files.push_back(std::move(f));
  }

  static size_t filesIn(const TreeDir& dir) {
    size_t n = dir.files.size();
    for (const TreeDir& sub : dir.dirs) n += filesIn(sub);
    return n;
  }

  void addTree(const TreeDir& dir, const std::string& top, const std::string& below,
               const std::string& at) {
    for (const TreeFile& file : dir.files)
      addFile(top, below.empty() ? file.name : below + "/" + file.name,
              at.empty() ? file.name : at + "/" + file.name, file);
    for (const TreeDir& sub : dir.dirs) {
      const std::string sub_below = below.empty() ? sub.name : below + "/" + sub.name;
      const std::string sub_at = at.empty() ? sub.name : at + "/" + sub.name;
      addDir(sub_at, sub, join(top, sub_below));
      addTree(sub, top, sub_below, sub_at);
    }
  }

  const SourceOptions& sources_;
  const ScanLimits& limits_;
  Gathered* gathered_;
  std::vector<std::string>* skipped_;
  Refusals* refused_;
  const bool single_tree_;  // one DIR operand and no list: no path can come twice
  std::map<std::string, Taken> taken_;
};

const char* kindOf(const PakFileInfo& st) {
  switch (st.kind) {
    case PAK_KIND_FILE:
      return "file";
    case PAK_KIND_DIRECTORY:
      return "directory";
    case PAK_KIND_LINK:
      return "symbolic link";
    default:
      return "special file";
  }
}

// One line of the list, below dir.
void gatherLine(Gatherer* g, const ScanLimits& limits,
                const std::string& dir, const std::string& line, Refusals* refused) {
  Listed l;
  l.line = line;
  size_t tab = line.find('\t');
  std::string source_text = tab == std::string::npos ? line : line.substr(0, tab);
  l.absolute = !source_text.empty() && source_text[0] == '/';
  if (!normalPath(source_text, &l.source, tab != std::string::npos)) {
    refused->add(line, "is no path below " + dir + " (\"..\" or \"/\" leads out of it; a line "
                       "SOURCE<TAB>ARCHIVE-PATH maps any source)");
    return;
  }
  if (tab == std::string::npos) {
    l.at = l.source;
  } else if (!normalPath(line.substr(tab + 1), &l.at)) {
    refused->add(line.substr(tab + 1), "is no archive path: levels joined by \"/\", none \"..\"");
    return;
  }
  if (!l.at.empty() && excludedPath(limits.excludes, l.at)) return;
  const bool follow = limits.follow_links;
  PakFileInfo st;
  if (l.absolute) {
    // An absolute source is named as a DIR operand is: reached through
    // links, its levels below read as everywhere else.
    const std::string path = "/" + l.source;
    if (statAt_pak(PAK_CWD, path.c_str(), true, &st) != 0) {
      refused->add(path, "cannot open", errno);
      return;
    }
    if (st.kind == PAK_KIND_DIRECTORY) {
      g->tree(path, "", true, st, l.at);
      return;
    }
    PakFileInfo own;
    if (!follow && statAt_pak(PAK_CWD, path.c_str(), false, &own) == 0 &&
        own.kind == PAK_KIND_LINK) {
      refused->add(path, "a symbolic link (-L follows links)");
      return;
    }
    size_t slash = path.rfind('/');
    std::string top = slash == 0 ? "/" : path.substr(0, slash);
    if (st.kind != PAK_KIND_FILE) {
      refused->add(path, std::string(kindOf(st)) + ": only regular files and directories can be packed");
    } else if (l.at.empty()) {
      refused->add(line, "a file needs an archive path");
    } else if (st.size > limits.file_size) {
      refused->add(path, "file of " + std::to_string(st.size) +
                             " bytes is too large for the archive (at most " +
                             std::to_string(limits.file_size) + ")");
    } else {
      g->file(top, path.substr(slash + 1), st, l.at);
    }
    return;
  }
  if (l.source.empty()) {  // the whole directory
    if (statAt_pak(PAK_CWD, dir.c_str(), true, &st) != 0) {
      refused->add(dir, "cannot open", errno);
      return;
    }
    g->tree(dir, "", true, st, l.at);
    return;
  }
  const std::string shown = join(dir, l.source);
  if (statBelow(dir, l.source, follow, &st) != 0) {
    if (errno == ELOOP)
      refused->add(shown, "a symbolic link on its way (-L follows links)");
    else
      refused->add(shown, "cannot open", errno);
    return;
  }
  if (st.kind == PAK_KIND_DIRECTORY) {
    g->tree(dir, l.source, false, st, l.at);
  } else if (st.kind == PAK_KIND_LINK) {
    refused->add(shown, "a symbolic link (-L follows links)");
  } else if (st.kind != PAK_KIND_FILE) {
    refused->add(shown, std::string(kindOf(st)) + ": only regular files and directories can be packed");
  } else if (l.at.empty()) {
    refused->add(line, "a file needs an archive path");
  } else if (st.size > limits.file_size) {
    refused->add(shown, "file of " + std::to_string(st.size) +
                            " bytes is too large for the archive (at most " +
                            std::to_string(limits.file_size) + ")");
  } else {
    g->file(dir, l.source, st, l.at);
  }
}

// Where the archive itself was met, each place once, in the order met.
void keepFirst(std::vector<std::string>* paths) {
  std::vector<std::string> out;
  for (const std::string& p : *paths) {
    bool seen = false;
    for (const std::string& q : out) seen = seen || q == p;
    if (!seen) out.push_back(p);
  }
  *paths = std::move(out);
}

}  // namespace

bool normalPath(const std::string& text, std::string* path, bool absolute_ok) {
  path->clear();
  if (!text.empty() && text[0] == '/' && !absolute_ok) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string level = text.substr(start, slash - start);
    if (level == "..") return false;
    if (!level.empty() && level != ".") *path += (path->empty() ? "" : "/") + level;
    start = slash + 1;
  }
  return true;
}

int gatherSources(const SourceOptions& sources, const ScanLimits& limits, Gathered* gathered,
                  std::vector<std::string>* skipped, Refusals* refused, Failure* failure) {
  *gathered = Gathered();
  Gatherer g(sources, limits, gathered, skipped, refused);
  if (!sources.list.empty()) {
    const std::string dir = sources.directories.empty() ? "." : sources.directories.front();
    std::vector<std::string> lines;
    if (readList(sources.list, sources.null_list, &lines, failure) != 0) return -1;
    for (const std::string& line : lines) gatherLine(&g, limits, dir, line, refused);
  } else {
    for (const std::string& dir : sources.directories) {
      PakFileInfo st;
      if (statAt_pak(PAK_CWD, dir.c_str(), true, &st) != 0) {
        refused->add(dir, "cannot open", errno);
        continue;
      }
      if (st.kind != PAK_KIND_DIRECTORY) {
        refused->add(dir, "not a directory");
        continue;
      }
      g.tree(dir, "", true, st, "");
    }
  }
  keepFirst(skipped);
  if (refused->named.empty()) return 0;
  *failure = refused->named.front();
  return -1;
}

bool addGathered(pak_writer* writer, const Gathered& gathered,
                 const std::function<bool(const GatheredFile&)>& take) {
  for (const GatheredDir& d : gathered.dirs)
    if (pak_writer_add_directory(writer, d.path.c_str()) != PAK_OK ||
        pak_writer_set_attributes(writer, d.path.c_str(), d.mode, d.mtime_sec, d.mtime_nsec) !=
            PAK_OK)
      return false;
  for (const GatheredFile& f : gathered.files) {
    if (take && !take(f)) continue;
    if (pak_writer_add_file_below(writer, f.path.c_str(), f.top.c_str(), f.below.c_str()) !=
        PAK_OK)
      return false;
  }
  return true;
}

void leaveOutDestination(pak_writer* writer, ScanLimits* limits) {
  uint64_t dev = 0, ino = 0;
  const char* name = "";
  pak_writer_destination(writer, &dev, &ino, &name);
  if (name[0] != '\0') {
    limits->archive_dev = dev;
    limits->archive_ino = ino;
    limits->archive_name = name;
  } else {
    limits->output_known = dev != 0 || ino != 0;
    limits->output_dev = dev;
    limits->output_ino = ino;
  }
}

namespace {

struct WriterFree {
  void operator()(pak_writer* writer) const { pak_writer_free(writer); }
};
using Writer = std::unique_ptr<pak_writer, WriterFree>;

// The writer's failure, as it names it.
int writerFailed(const Writer& writer, Failure* failure) {
  *failure = Failure();
  failure->text = pak_writer_error(writer.get());
  failure->error = pak_writer_errno(writer.get());
  return -1;
}

}  // namespace

// The scan runs before the writer names any file of its own: the data area
// has no name (or loses it at once), and the temporary archive is made once
// the entries are packed. So the archive's own name, or the file it is
// written straight to, is all there is to leave out.
int createArchive(const CreateOptions& options, Failure* failure, CreateReport* report) {
  CreateReport ignored;
  if (report == nullptr) report = &ignored;
  *report = CreateReport();
  // The directories are checked first: a missing one is the likeliest
  // mistake.
  for (const std::string& dir : options.sources.directories) {
    PakFileInfo st;
    if (statAt_pak(PAK_CWD, dir.c_str(), true, &st) != 0)
      return fail(failure, dir, "cannot open", errno);
    if (st.kind != PAK_KIND_DIRECTORY) return fail(failure, dir, "not a directory");
  }

  Writer writer(pak_writer_new());
  if (!writer) return fail(failure, options.archive, "cannot create", ENOMEM);
  if (options.configure) options.configure(writer.get());
  if (pak_writer_set_level(writer.get(), options.level) != PAK_OK ||
      pak_writer_set_threads(writer.get(), options.threads) != PAK_OK ||
      pak_writer_set_follow_links(writer.get(), options.follow_links) != PAK_OK ||
      pak_writer_set_metadata(writer.get(), options.metadata) != PAK_OK ||
      pak_writer_set_progress(writer.get(), options.progress, options.progress_context) !=
          PAK_OK ||
      pak_writer_open_path(writer.get(), options.archive.c_str()) != PAK_OK)
    return writerFailed(writer, failure);

  ScanLimits limits;
  limits.file_size = options.file_size;
  limits.follow_links = options.follow_links;
  limits.excludes = options.sources.excludes;
  limits.threads = options.threads;
  leaveOutDestination(writer.get(), &limits);
  Gathered gathered;
  if (gatherSources(options.sources, limits, &gathered, &report->skipped, &report->refused,
                    failure) != 0)
    return -1;
  if (!addGathered(writer.get(), gathered)) return writerFailed(writer, failure);
  for (const GatheredFile& f : gathered.files) {
    report->files++;
    report->bytes += f.status.size;
  }
  if (options.scanned) options.scanned(report->files, report->bytes);
  if (pak_writer_finish(writer.get()) != PAK_OK) return writerFailed(writer, failure);
  pak_writer_totals(writer.get(), nullptr, nullptr, &report->archive_bytes);
  return 0;
}
