// SPDX-License-Identifier: MIT
// pak diff: how the tree that extracting one archive leaves differs from the
// tree another leaves, as diff tells two folders apart.
//
// Each archive's tree is what its plan writes: for each file path the entry
// written there (PAK_VERDICT_WRITTEN), and the directories extraction makes
// (PAK_VERDICT_DIRECTORY). Files of equal size are compared by their CRC-32
// where both archives carry the metadata block, else by their bytes, read
// through the library's readers side by side, unless both items are the
// same stored bytes under the same record. Modes and times are compared where both
// archives carry them. Where several pairs of files must be read and both
// archives are files on disk, the pairs are shared out among threads, each
// with handles of its own on both archives, those of large items first so
// that the rest fill the threads meanwhile; the records come in order all
// the same.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "cli.h"
#include "platform.h"
#include "threads.h"

namespace {

const char kUsage[] =
    "usage: pak diff [--stat] [-0] [-j N] A B\n"
    "Compare the trees that extracting the archives A and B leaves, and list,\n"
    "in B's index order and then A's removed paths in A's order, each path\n"
    "that differs, directories ending in \"/\":\n"
    "  + PATH   in B, not in A (added)\n"
    "  - PATH   in A, not in B (removed)\n"
    "  M PATH   a file in both, its bytes changed\n"
    "  m PATH   the same bytes, but a file in one and a directory in the other,\n"
    "           or another mode or modification time (where both archives\n"
    "           carry them)\n"
    "Files of the same size are compared by their CRC-32 where both archives\n"
    "carry checksums, else by inflating both, unless both are the same stored\n"
    "bytes under the same record.\n"
    "  --stat   only the counts: \"N added, N removed, N changed, N changed in\n"
    "           kind, mode or time; B bytes differ\", B the sizes of the files\n"
    "           added and changed (as in B) and removed (as in A)\n"
    "  -0       each record as its letter, a tab, the path's raw bytes and a NUL\n"
    "  -j N     inflate on N threads (default: one per CPU)\n"
    "Exit status: 0 the trees are the same, 1 they differ, 2 trouble (a usage\n"
    "error, an archive that cannot be read, an item that does not inflate).\n";

constexpr int kDiffer = 1;
constexpr int kTrouble = 2;
constexpr size_t kPiece = size_t(1) << 20;

const LongOption kLongOptions[] = {{"stat", 's'}, {nullptr, 0}};

// One path of a tree: the entry that stands there.
struct Node {
  std::string path;
  size_t entry;
  bool directory;
};

struct Tree {
  std::vector<Node> nodes;                       // in index order
  std::unordered_map<std::string, size_t> at;    // path -> nodes[]
};

// The tree the plan of an open archive writes; 0, or kTrouble having said
// why (the entries cannot be had, or extraction stops at an entry).
int treeOf(const std::string& path, pak_archive* archive, Tree* tree) {
  size_t count = 0;
  if (countEntries(path, archive, &count) != 0) return kTrouble;
  for (size_t i = 0; i < count; i++) {
    const pak_entry& e = *pak_entry_at(archive, i);
    if (e.stop != PAK_STOP_NONE) {
      archiveMessage(path, stopText(e));
      return kTrouble;
    }
    if (e.verdict != PAK_VERDICT_WRITTEN && e.verdict != PAK_VERDICT_DIRECTORY) continue;
    tree->at.emplace(pathOf(e), tree->nodes.size());
    tree->nodes.push_back(Node{pathOf(e), i, e.kind == PAK_ENTRY_DIRECTORY});
  }
  return 0;
}

// Reads len bytes, or up to the end; -1 on failure.
int64_t readFull(pak_reader* reader, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    int64_t n = pak_read(reader, buf + got, len - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return int64_t(got);
}

// One side of a comparison: an archive, its name, and a descriptor on it to
// read stored bytes from (-1: none).
struct Side {
  std::string path;
  pak_archive* archive;
  int fd;
};

std::string readFailure(pak_status status) {
  return status == PAK_ERR_DATA ? "does not inflate within its declared size"
                                : pak_status_text(status);
}

using ReaderPtr = std::unique_ptr<pak_reader, void (*)(pak_reader*)>;

// A pair of files to read: the entries, and what reading found.
struct Comparison {
  size_t entry_a, entry_b;
  std::string shown;
  int result = 0;       // 1 they differ, 0 the same, -1 one cannot be read
  std::string failure;  // then, the archive's name and what is wrong
  bool large = false;   // either side's item is a large one
  // Where the two records are the same but for where the items lie, the
  // items' stored bytes: the same bytes under the same record inflate to
  // the same bytes, sound or not, and are not inflated.
  bool same_record = false;
  uint64_t at_a = 0, at_b = 0, stored = 0;
};

// Whether c's two items are the same stored bytes, read from the archives'
// descriptors; false too where either cannot be read whole.
bool sameStored(int fd_a, int fd_b, const Comparison& c, uint8_t* buf_a, uint8_t* buf_b) {
  if (!c.same_record || fd_a < 0 || fd_b < 0) return false;
  for (uint64_t done = 0; done < c.stored;) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, c.stored - done));
    if (preadFully_pak(fd_a, c.at_a + done, buf_a, n) != n ||
        preadFully_pak(fd_b, c.at_b + done, buf_b, n) != n || memcmp(buf_a, buf_b, n) != 0)
      return false;
    done += n;
  }
  return true;
}

// Whether records a and b are the same but for their items' positions.
bool sameRecord(const PakItem& a, const PakItem& b) {
  PakItem x = a, y = b;
  x.position = y.position = 0;
  return memcmp(&x, &y, sizeof x) == 0;
}

// The stored size of a large item, whose pair is read before the others.
constexpr uint64_t kLargeStored = uint64_t(4) << 20;

// Whether the bytes of c's entries differ, into c.
void compareBytes(const Side& a, const Side& b, Comparison* c, uint8_t* buf_a, uint8_t* buf_b) {
  auto fail = [&](const Side& side, pak_status status) {
    c->result = -1;
    c->failure = side.path;
    c->shown = c->shown + ": " + readFailure(status);
  };
  if (sameStored(a.fd, b.fd, *c, buf_a, buf_b)) {
    c->result = 0;
    return;
  }
  pak_reader* ra = nullptr;
  pak_reader* rb = nullptr;
  pak_status sa = pak_reader_open(a.archive, c->entry_a, 0, &ra);
  ReaderPtr owned_a(ra, pak_reader_close);
  if (sa != PAK_OK) return fail(a, sa);
  pak_status sb = pak_reader_open(b.archive, c->entry_b, 0, &rb);
  ReaderPtr owned_b(rb, pak_reader_close);
  if (sb != PAK_OK) return fail(b, sb);
  for (;;) {
    int64_t na = readFull(ra, buf_a, kPiece);
    if (na < 0) return fail(a, pak_reader_status(ra));
    int64_t nb = readFull(rb, buf_b, kPiece);
    if (nb < 0) return fail(b, pak_reader_status(rb));
    if (na != nb || memcmp(buf_a, buf_b, size_t(na)) != 0) {
      c->result = 1;
      return;
    }
    if (na == 0) {
      c->result = 0;
      return;
    }
  }
}

// Whether path is a file on disk that may be opened again.
bool reopenable(const std::string& path) {
  PakFileInfo info;
  return path != "-" && statAt_pak(PAK_CWD, path.c_str(), true, &info) == 0 &&
         info.kind == PAK_KIND_FILE;
}

// Opens path again for a worker, quietly; false when it cannot be.
bool openQuietly(const std::string& path, int threads, OpenArchive* archive) {
  *archive->put() = pak_archive_new();
  if (archive->get() == nullptr) return false;
  pak_set_threads(archive->get(), threads);
  size_t count = 0;
  return pak_open_path(archive->get(), path.c_str()) == PAK_OK &&
         pak_entry_count(archive->get(), &count) == PAK_OK;
}

// Reads every pair on up to threads threads: the caller's handles on this
// one, handles of their own on the others.
void compareAll(const Side& a, const Side& b, unsigned threads,
                std::vector<Comparison>* comparisons) {
  // The large pairs first, so that the small ones fill the threads while
  // they are read.
  std::vector<Comparison*> order;
  order.reserve(comparisons->size());
  for (Comparison& c : *comparisons)
    if (c.large) order.push_back(&c);
  for (Comparison& c : *comparisons)
    if (!c.large) order.push_back(&c);
  std::atomic<size_t> next{0};
  auto work = [&](const Side& wa, const Side& wb) {
    std::unique_ptr<uint8_t[]> buf_a(new uint8_t[kPiece]), buf_b(new uint8_t[kPiece]);
    for (size_t k; (k = next.fetch_add(1)) < order.size();)
      compareBytes(wa, wb, order[k], buf_a.get(), buf_b.get());
  };
  size_t workers = std::min<size_t>(threads, comparisons->size());
  // Only archives on disk are read again (they have descriptors).
  if (workers < 2 || a.fd < 0 || b.fd < 0) {
    work(a, b);
    return;
  }
  // Each worker's handles inflate a large item on a share of the threads.
  const int each = int(std::max<size_t>(1, threads / workers));
  pak_set_threads(a.archive, each);
  pak_set_threads(b.archive, each);
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; w++) {
    pool.emplace_back([&a, &b, &work, each] {
      // Handles of its own, opened on its own thread, so that the indexes
      // are read side by side; one that cannot open them leaves the pairs
      // to the others.
      // The descriptors are shared: their reads are positioned.
      OpenArchive ha, hb;
      if (!openQuietly(a.path, each, &ha) || !openQuietly(b.path, each, &hb)) return;
      work(Side{a.path, ha.get(), a.fd}, Side{b.path, hb.get(), b.fd});
    });
  }
  work(a, b);
  for (std::thread& t : pool) t.join();
}

}  // namespace

int runDiff(int argc, char** argv) {
  ParsedOptions parsed;
  if (parseOptions(argc, argv, "0j:", kUsage, &parsed, kLongOptions) != 0) return kTrouble;
  if (parsed.help) return printHelp(kUsage) == 0 ? 0 : kTrouble;
  bool stat = false, nul = false;
  unsigned threads = 0;
  for (const auto& o : parsed.options) {
    if (o.first == 's') stat = true;
    if (o.first == '0') nul = true;
    if (o.first == 'j' && (threads = parseThreads(o.second)) == 0)
      return usageError("diff: -j takes a number of threads from 1 to 256", kUsage);
  }
  if (parsed.operands.size() != 2)
    return usageError("diff: two archives are compared, A and B", kUsage);

  OpenArchive archive_a, archive_b;
  Tree tree_a, tree_b;
  const Side a{parsed.operands[0], nullptr, -1}, b{parsed.operands[1], nullptr, -1};
  if (openForCli(a.path, &archive_a) != 0 || openForCli(b.path, &archive_b) != 0)
    return kTrouble;
  if (threads != 0) {
    pak_set_threads(archive_a.get(), int(threads));
    pak_set_threads(archive_b.get(), int(threads));
  }
  // Archives on disk have a descriptor, for stored bytes, and are opened
  // again by the threads that compare pairs.
  PakFd fd_a(reopenable(a.path) ? openReadPath_pak(a.path.c_str()) : -1);
  PakFd fd_b(reopenable(b.path) ? openReadPath_pak(b.path.c_str()) : -1);
  const Side side_a{a.path, archive_a.get(), fd_a.fd}, side_b{b.path, archive_b.get(), fd_b.fd};
  if (treeOf(a.path, side_a.archive, &tree_a) != 0 || treeOf(b.path, side_b.archive, &tree_b) != 0)
    return kTrouble;

  // The pairs of files of one size that only their bytes tell apart.
  std::vector<Comparison> comparisons;
  std::vector<size_t> compared(tree_b.nodes.size(), SIZE_MAX);  // B's node -> comparisons[]
  for (size_t k = 0; k < tree_b.nodes.size(); k++) {
    const Node& nb = tree_b.nodes[k];
    auto found = tree_a.at.find(nb.path);
    if (found == tree_a.at.end() || nb.directory) continue;
    const Node& na = tree_a.nodes[found->second];
    const pak_entry& ea = *pak_entry_at(side_a.archive, na.entry);
    const pak_entry& eb = *pak_entry_at(side_b.archive, nb.entry);
    if (na.directory || ea.size != eb.size || ea.size == 0 ||
        (ea.has_metadata && eb.has_metadata))
      continue;
    compared[k] = comparisons.size();
    Comparison c{na.entry, nb.entry, shownPath(nb.path, false), 0, {}};
    c.large = std::max(ea.stored_size, eb.stored_size) >= kLargeStored;
    c.same_record = sameRecord(ea.record, eb.record) && ea.missing == 0 && eb.missing == 0 &&
                    ea.stored_size == eb.stored_size;
    c.at_a = ea.stored_offset;
    c.at_b = eb.stored_offset;
    c.stored = ea.stored_size;
    comparisons.push_back(std::move(c));
  }
  compareAll(side_a, side_b, threads != 0 ? threads : unsigned(defaultThreads_pak()),
             &comparisons);
  for (const Comparison& c : comparisons)
    if (c.result < 0) archiveMessage(c.failure, c.shown);

  Output out;
  bool trouble = false;
  uint64_t added = 0, removed = 0, changed = 0, attributes = 0, bytes = 0;
  auto record = [&](char letter, const Node& node) {
    if (stat) return;
    if (nul) {
      out.append(letter);
      out.append('\t');
      out.append(node.path);
      if (node.directory) out.append('/');
      out.append('\0');
    } else {
      out.append(letter);
      out.append(' ');
      out.append(shownPath(node.path, node.directory));
      out.append('\n');
    }
  };
  for (size_t k = 0; k < tree_b.nodes.size(); k++) {
    const Node& nb = tree_b.nodes[k];
    const pak_entry& eb = *pak_entry_at(side_b.archive, nb.entry);
    auto found = tree_a.at.find(nb.path);
    if (found == tree_a.at.end()) {
      added++;
      if (!nb.directory) bytes += eb.size;
      record('+', nb);
      continue;
    }
    const Node& na = tree_a.nodes[found->second];
    const pak_entry& ea = *pak_entry_at(side_a.archive, na.entry);
    bool content = false;
    if (!na.directory && !nb.directory) {
      if (ea.size != eb.size) {
        content = true;
      } else if (ea.has_metadata && eb.has_metadata) {
        content = ea.crc32 != eb.crc32;
      } else if (compared[k] != SIZE_MAX) {
        const Comparison& c = comparisons[compared[k]];
        if (c.result < 0) {
          trouble = true;
          continue;
        }
        content = c.result != 0;
      }
    }
    if (content) {
      changed++;
      bytes += eb.size;
      record('M', nb);
      continue;
    }
    const bool both = ea.has_metadata && eb.has_metadata;
    if (na.directory != nb.directory ||
        (both && ((ea.mode & 07777) != (eb.mode & 07777) || ea.mtime_sec != eb.mtime_sec ||
                  ea.mtime_nsec != eb.mtime_nsec))) {
      attributes++;
      record('m', nb);
    }
  }
  for (const Node& na : tree_a.nodes) {
    if (tree_b.at.count(na.path) != 0) continue;
    removed++;
    if (!na.directory) bytes += pak_entry_at(side_a.archive, na.entry)->size;
    record('-', na);
  }
  if (stat) {
    out.append(std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
               std::to_string(changed) + " changed, " + std::to_string(attributes) +
               " changed in kind, mode or time; " + std::to_string(bytes) + " bytes differ\n");
  }
  if (!out.flush()) return kTrouble;
  if (trouble) return kTrouble;
  return added + removed + changed + attributes != 0 ? kDiffer : 0;
}
