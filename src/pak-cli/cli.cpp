// SPDX-License-Identifier: MIT
// What the subcommands share.
#include "cli.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "threads.h"

namespace {

// Gathers what the subcommands share: turning bytes into printable text, sending it to standard
// output or standard error, reading options, and opening an archive and choosing its entries.
// Functions that can fail say why on standard error themselves and return an exit status, so a
// caller only passes a nonzero status on. An archive goes through openForCli first, then
// placeEntries before its entries are first asked for, then counting and selecting, and nameUnused
// once a selection exists. The subcommand's name, set once by setSubcommand, is shared state that
// usageError reads.
void writeAllTo(int fd, const char* data, size_t len, bool* ok) {
  while (len > 0) {
    long long n = writeFd_pak(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure too, since retrying it could loop forever. ok
    // is only ever set to false here, so callers start it at true.
    if (n <= 0) {
      *ok = false;
      return;
    }
    data += n;
    len -= size_t(n);
  }
}

// 64 KiB: Output holds back smaller pieces until they add up to this.
constexpr size_t kFlushAt = size_t(64) << 10;

}  // namespace

void message(const std::string& text) {
  std::string line = "pak: " + text + "\n";
  bool ok = true;
  writeAllTo(2, line.data(), line.size(), &ok);
}

void archiveMessage(const std::string& archive, const std::string& what) {
  message(shownFilePath(archive) + ": " + what);
}

std::string escaped(const std::string& bytes) {
  char small[256];
  size_t len = pak_escape_name(bytes.data(), bytes.size(), small, sizeof small);
  // The returned length is that of the whole escaped text, even when the buffer is too small for
  // it. A length of 255 fits with its terminator; 256 or more takes the second pass, into a string
  // one byte longer for the terminator, which the resize then drops.
  if (len < sizeof small) return std::string(small, len);
  std::string out(len + 1, '\0');
  pak_escape_name(bytes.data(), bytes.size(), &out[0], out.size());
  out.resize(len);
  return out;
}

std::string shownFilePath(const std::string& path) {
  // The first call, with no buffer, only measures. The second is told of one byte more than
  // size(), which is the string's own terminator, so the closing NUL lands there.
  std::string out(pak_escape_path(path.data(), path.size(), nullptr, 0), '\0');
  pak_escape_path(path.data(), path.size(), &out[0], out.size() + 1);
  return out;
}

std::string echoed(const std::string& operand) {
  std::string out(pak_escape(operand.data(), operand.size(), nullptr, 0), '\0');
  pak_escape(operand.data(), operand.size(), &out[0], out.size() + 1);
  return out;
}

std::string shownPath(const std::string& path, bool directory) {
  std::string out = escaped(path);
  if (directory) out += '/';
  return out;
}

int printHelp(const char* usage) {
  Output out;
  out.append(usage);
  // Flushed here rather than left to the destructor, which could not turn a failed write into the
  // exit status.
  return out.flush() ? 0 : kStatusFailed;
}

namespace {
std::string& subcommandName() {
  static std::string name;
  return name;
}
}  // namespace

void setSubcommand(const std::string& name) { subcommandName() = name; }

int usageError(const std::string& text, const char*) {
  const std::string& sub = subcommandName();
  // With "diff" set the second line reads Try 'pak help diff'. and with no subcommand yet, Try
  // 'pak help'.
  std::string all = "pak: " + text + "\nTry 'pak help" + (sub.empty() ? "" : " " + sub) + "'.\n";
  bool ok = true;
  writeAllTo(2, all.data(), all.size(), &ok);
  return kStatusUsage;
}

bool refuseTerminalInput(const std::string& text) {
  if (text != "-" || !terminalFd_pak(0)) return false;
  message("standard input is a terminal");
  return true;
}

int parseOptions(int argc, char** argv, const char* letters, const char* usage,
                 ParsedOptions* parsed, const LongOption* longs) {
  std::string sub = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      // Everything after "--" is an operand, even a word that starts with "-".
      for (i++; i < argc; i++) parsed->operands.emplace_back(argv[i]);
      break;
    }
    if (strcmp(arg, "--help") == 0) {
      parsed->help = true;
      continue;
    }
    // A lone "-" is an operand, and so is an empty word, whose first byte is the terminator.
    if (arg[0] != '-' || arg[1] == '\0') {
      parsed->operands.emplace_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const char* equals = strchr(arg + 2, '=');
      // The name ends at "=" when there is one: "--stat=x" has a name_len of 4.
      const size_t name_len = equals != nullptr ? size_t(equals - arg - 2) : strlen(arg + 2);
      const LongOption* known = longs;
      // Both tests are needed: strncmp alone would let "--sta" match "stat", as it compares only
      // name_len bytes. The walk stops at the null name that ends the table.
      while (known != nullptr && known->name != nullptr &&
             !(strncmp(arg + 2, known->name, name_len) == 0 && known->name[name_len] == '\0'))
        known++;
      // A flag written with "=" does not match here or below, so it ends up reported as an unknown
      // option.
      if (known != nullptr && known->name != nullptr && !known->argument && equals == nullptr) {
        parsed->options.emplace_back(known->code, std::string());
        continue;
      }
      if (known != nullptr && known->name != nullptr && known->argument) {
        if (equals != nullptr) {
          parsed->options.emplace_back(known->code, std::string(equals + 1));
        } else if (i + 1 < argc) {
          // The next word is taken whatever it looks like, even when it starts with "-".
          parsed->options.emplace_back(known->code, std::string(argv[++i]));
        } else {
          return usageError(sub + ": option --" + known->name + " needs an argument", usage);
        }
        continue;
      }
      return usageError(sub + ": unknown option " + echoed(arg), usage);
    }
    // With the letters "0j:", the word "-0j4" records '0' with an empty argument, then 'j' with
    // "4".
    for (const char* p = arg + 1; *p != '\0'; p++) {
      const char* at = strchr(letters, *p);
      // 'h' asks for help only where the subcommand has no option of that letter.
      if (*p == 'h' && at == nullptr) {
        parsed->help = true;
        continue;
      }
      // ':' is found in letters as the mark of an argument, so it has to be refused by itself.
      if (*p == ':' || at == nullptr)
        return usageError(sub + ": unknown option -" + echoed(std::string(1, *p)), usage);
      if (at[1] != ':') {
        parsed->options.emplace_back(*p, std::string());
        continue;
      }
      if (p[1] != '\0') {
        parsed->options.emplace_back(*p, std::string(p + 1));
      } else if (i + 1 < argc) {
        parsed->options.emplace_back(*p, std::string(argv[++i]));
      } else {
        return usageError(sub + ": option -" + std::string(1, *p) + " needs an argument", usage);
      }
      // The argument used up the rest of the word, so no more letters are read from it.
      break;
    }
  }
  return 0;
}

unsigned parseThreads(const std::string& text) {
  int n;
  // n is read only once parsing has returned 0, since it has no value before that.
  return parseThreads_pak(text.c_str(), &n) == 0 ? unsigned(capThreads_pak(n)) : 0;
}

void Output::append(const char* data, size_t len) {
  pending_.append(data, len);
  // The result may be dropped here because failed_ keeps it for the next flush or failed().
  if (pending_.size() >= kFlushAt) flush();
}

bool Output::flush() {
  // After one failure nothing more is written or said, so the error message comes once.
  if (!failed_ && !pending_.empty()) {
    bool ok = true;
    writeAllTo(1, pending_.data(), pending_.size(), &ok);
    if (!ok) {
      failed_ = true;
      message(std::string("standard output: cannot write: ") + strerror(errno));
    }
  }
  // Cleared after a failure too, so that later appends do not pile up in memory.
  pending_.clear();
  return !failed_;
}

bool Output::write(const uint8_t* data, size_t len) {
  // What was gathered goes out first, which keeps the bytes in the order they were given.
  if (!flush()) return false;
  bool ok = true;
  writeAllTo(1, reinterpret_cast<const char*>(data), len, &ok);
  if (!ok) {
    failed_ = true;
    message(std::string("standard output: cannot write: ") + strerror(errno));
  }
  return ok;
}

int openForCli(const std::string& path, OpenArchive* archive, PakProgress* meter) {
  if (refuseTerminalInput(path)) return kStatusUsage;
  // The new handle is stored straight in its owner, which frees it on every return below. put()
  // frees nothing, so archive must come in empty.
  pak_archive** handle = archive->put();
  *handle = pak_archive_new();
  if (*handle == nullptr) {
    archiveMessage(path, "out of memory");
    return kStatusFailed;
  }
  if (meter != nullptr)
    pak_set_read_progress(
        *handle, [](void* context, uint64_t n) { static_cast<PakProgress*>(context)->reading(n); },
        meter);
  pak_status opened = pak_open_path(*handle, path.c_str());
  // Cleared before the result is looked at, so that no message lands on the progress line.
  if (meter != nullptr) meter->clear();
  if (opened == PAK_OK) {
    // An index cut short may still inflate, from the zeros read in place of
    // its missing bytes: its entries past the cut are no archive's.
    uint64_t expected = 0;
    uint64_t missing = pak_archive_missing(*handle, &expected);
    if (missing == 0) return 0;
    archiveMessage(path, "the index: " + truncatedText(missing, expected));
    return kStatusUsage;
  }
  archiveMessage(path, pak_archive_error(*handle));
  // Trouble with opening, memory or copying gives 1; every other status is laid to the archive and
  // gives 2.
  return opened == PAK_ERR_OPEN || opened == PAK_ERR_INDEX_MEMORY || opened == PAK_ERR_COPY ||
                 opened == PAK_ERR_STORED_MEMORY
             ? kStatusFailed
             : kStatusUsage;
}

int countEntries(const std::string& path, pak_archive* archive, size_t* count) {
  if (pak_entry_count(archive, count) == PAK_OK) return 0;
  archiveMessage(path, pak_archive_error(archive));
  return kStatusFailed;
}

int selectEntries(const std::string& path, pak_archive* archive,
                  const std::vector<std::string>& operands, OwnedSelection* selection) {
  // The selection stays null, which isSelected reads as every entry and nameUnused as nothing to
  // name.
  if (operands.empty()) return 0;
  std::vector<const char*> texts;
  // The pointers borrow from operands, which must stay unchanged until pak_select returns.
  for (const std::string& operand : operands) texts.push_back(operand.c_str());
  if (pak_select(archive, texts.data(), texts.size(), selection->put()) == PAK_OK) return 0;
  archiveMessage(path, pak_archive_error(archive));
  return kStatusFailed;
}

int takePlacement(const std::pair<char, std::string>& o, const std::string& sub,
                  const char* usage, Placement* placement) {
  switch (o.first) {
    case kExcludeOption:
      placement->excludes.push_back(o.second);
      return 1;
    case kStripOption: {
      const std::string& text = o.second;
      unsigned long n = 0;
      // At most 9 digits keeps n within 999999999, which fits a 32-bit unsigned. Longer text may
      // wrap n, but number is already false and n is dropped.
      bool number = !text.empty() && text.size() <= 9;
      for (char c : text) {
        if (c < '0' || c > '9') number = false;
        else n = n * 10 + unsigned(c - '0');
      }
      if (!number)
        return usageError(sub + ": --strip-components takes a number of levels", usage);
      placement->strip = unsigned(n);
      return 1;
    }
    case kJunkOption:
      placement->junk = true;
      return 1;
    default:
      return 0;
  }
}

int placeEntries(const std::string& path, pak_archive* archive, const Placement& placement) {
  if (placement.strip == 0 && !placement.junk) return 0;
  if (pak_set_placement(archive, placement.strip, placement.junk ? 1 : 0) == PAK_OK) return 0;
  archiveMessage(path, pak_archive_error(archive));
  return kStatusFailed;
}

int selectEntries(const std::string& path, pak_archive* archive,
                  const std::vector<std::string>& operands,
                  const std::vector<std::string>& excludes, OwnedSelection* selection) {
  if (excludes.empty()) return selectEntries(path, archive, operands, selection);
  std::vector<const char*> texts;
  for (const std::string& operand : operands) texts.push_back(operand.c_str());
  std::vector<const char*> patterns;
  for (const std::string& pattern : excludes) patterns.push_back(pattern.c_str());
  // pak_exclude works on the selection pak_select has just stored, so the order matters; without
  // operands, pak_select is given a count of 0.
  if (pak_select(archive, texts.data(), texts.size(), selection->put()) == PAK_OK &&
      pak_exclude(archive, selection->put()[0], patterns.data(), patterns.size()) == PAK_OK)
    return 0;
  archiveMessage(path, pak_archive_error(archive));
  return kStatusFailed;
}

bool nameUnused(const std::string& path, const OwnedSelection& selection) {
  if (selection.get() == nullptr) return false;
  size_t unused = pak_unused_count(selection.get());
  for (size_t k = 0; k < unused; k++)
    archiveMessage(path, echoed(pak_unused_at(selection.get(), k)) + ": not in the archive");
  return unused != 0;
}

std::vector<std::string> windowsCollisions(pak_archive* archive, size_t count,
                                           const OwnedSelection& selection) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) {
    const pak_entry& e = *pak_entry_at(archive, i);
    if (e.kind != PAK_ENTRY_FILE || e.verdict != PAK_VERDICT_FALLBACK) continue;
    const size_t* entries = nullptr;
    size_t n = 0;
    // A file that only one entry names has nothing to collide with.
    if (pak_file_entries(archive, e.file, &entries, &n) != PAK_OK || n < 2) continue;
    // The last entry of the file is the winner, and its selection decides whether the collision is
    // told at all.
    const pak_entry& last = *pak_entry_at(archive, entries[n - 1]);
    if (!isSelected(selection, last.index)) continue;
    const std::string path = pathOf(e), winner = pathOf(last);
    // The same spelling twice is a plain repeat, not a clash of names.
    if (path == winner) continue;
    // Each spelling once, at its first entry.
    bool earlier = false;
    // Looks only at the file's entries before i, and counts on their indexes ascending. If entries
    // 0 and 1 are both "Read" and 2 is "READ", entry 0 is reported and entry 1 skipped.
    for (size_t k = 0; k < n && entries[k] < i && !earlier; k++)
      earlier = pathOf(*pak_entry_at(archive, entries[k])) == path;
    if (earlier) continue;
    out.push_back(escaped(path) + ": the same name as " + escaped(winner) +
                  " on Windows; the later entry wins");
  }
  return out;
}

std::string truncatedText(uint64_t missing, uint64_t stored) {
  // The fixed words take 44 bytes and two 64-bit numbers at most 20 each, so 85 with the
  // terminator.
  char text[96];
  snprintf(text, sizeof text, "truncated: %" PRIu64 " of its %" PRIu64 " stored bytes are missing",
           missing, stored);
  return text;
}

std::string counted(uint64_t count, const std::string& word) {
  std::string text = std::to_string(count) + " ";
  if (count == 1) return text + word;
  // "directory" loses its last letter and gains "ies"; a count of 0 takes the plural as well.
  if (word.size() > 1 && word.back() == 'y') return text + word.substr(0, word.size() - 1) + "ies";
  return text + word + "s";
}

// Meant for an entry whose stop is set: any value but PAK_STOP_OUTSIDE gets the second wording.
std::string stopText(const pak_entry& entry) {
  if (entry.stop == PAK_STOP_OUTSIDE)
    return escaped(std::string(entry.stop_text, entry.stop_text_len)) +
           ": lies outside the folder extracted into; stopped there";
  return escaped(std::string(entry.report_path, entry.report_path_len)) +
         ": names a directory, not a file; stopped there";
}

std::string humanBytes(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    snprintf(text, sizeof text, "%llu bytes", (unsigned long long)bytes);
    return text;
  }
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = double(bytes) / 1024;
  int u = 0;
  // 237502464 bytes start as 231936 KiB and one more division gives "226.5 MiB". The bound on u
  // keeps it inside units, so still larger sizes stay in TiB.
  while (v >= 1024 && u < 3) {
    v /= 1024;
    u++;
  }
  snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}
