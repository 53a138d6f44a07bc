// What the subcommands share.
#include "cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "item_reader.h"
#include "pattern.h"
#include "platform.h"
#include "stream.h"
#include "threads.h"

namespace {

void writeAllTo(int fd, const char* data, size_t len, bool* ok) {
  while (len > 0) {
    long long n = writeFd_pak(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *ok = false;
      return;
    }
    data += n;
    len -= size_t(n);
  }
}

constexpr size_t kFlushAt = size_t(64) << 10;

}  // namespace

void message(const std::string& text) {
  std::string line = "pak: " + text + "\n";
  bool ok = true;
  writeAllTo(2, line.data(), line.size(), &ok);
}

void archiveMessage(const std::string& archive, const std::string& what) {
  message(escaped(archive) + ": " + what);
}

std::string escaped(const std::string& bytes) {
  std::string out;
  appendEscaped_pak(&out, bytes);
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
  return out.flush() ? 0 : kStatusFailed;
}

int usageError(const std::string& text, const char* usage) {
  std::string all = "pak: " + text + "\n" + usage;
  bool ok = true;
  writeAllTo(2, all.data(), all.size(), &ok);
  return kStatusUsage;
}

int parseOptions(int argc, char** argv, const char* letters, const char* usage,
                 ParsedOptions* parsed) {
  std::string sub = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      for (i++; i < argc; i++) parsed->operands.emplace_back(argv[i]);
      break;
    }
    if (strcmp(arg, "--help") == 0) {
      parsed->help = true;
      continue;
    }
    if (arg[0] != '-' || arg[1] == '\0') {
      parsed->operands.emplace_back(arg);
      continue;
    }
    if (arg[1] == '-') return usageError(sub + ": unknown option " + escaped(arg), usage);
    for (const char* p = arg + 1; *p != '\0'; p++) {
      const char* at = strchr(letters, *p);
      if (*p == 'h' && at == nullptr) {
        parsed->help = true;
        continue;
      }
      if (*p == ':' || at == nullptr)
        return usageError(sub + ": unknown option -" + escaped(std::string(1, *p)), usage);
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
      break;
    }
  }
  return 0;
}

unsigned parseThreads(const std::string& text) {
  int n;
  return parseThreads_pak(text.c_str(), &n) == 0 ? unsigned(capThreads_pak(n)) : 0;
}

void Output::append(const char* data, size_t len) {
  pending_.append(data, len);
  if (pending_.size() >= kFlushAt) flush();
}

bool Output::flush() {
  if (!failed_ && !pending_.empty()) {
    bool ok = true;
    writeAllTo(1, pending_.data(), pending_.size(), &ok);
    if (!ok) {
      failed_ = true;
      message(std::string("standard output: cannot write: ") + strerror(errno));
    }
  }
  pending_.clear();
  return !failed_;
}

bool Output::write(const uint8_t* data, size_t len) {
  if (!flush()) return false;
  bool ok = true;
  writeAllTo(1, reinterpret_cast<const char*>(data), len, &ok);
  if (!ok) {
    failed_ = true;
    message(std::string("standard output: cannot write: ") + strerror(errno));
  }
  return ok;
}

namespace {

std::string withoutTrailingSlashes(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '/') n--;
  return s.substr(0, n);
}

bool atOrBelow(const std::string& path, const std::string& arg) {
  if (arg.empty()) return true;
  return path.size() >= arg.size() && path.compare(0, arg.size(), arg) == 0 &&
         (path.size() == arg.size() || path[arg.size()] == '/');
}

}  // namespace

Selection::Selection(const std::vector<std::string>& args)
    : raw_(args), pattern_(args.size()), undecided_at_(args.size()), used_(args.size()) {
  for (size_t i = 0; i < args.size(); i++) {
    args_.push_back(withoutTrailingSlashes(args[i]));
    if (isPattern_pak(args_[i])) {
      pattern_[i] = undecided_at_[i] = 1;
      undecided_++;
    }
  }
}

void Selection::ruleOutLiterals(const uint8_t* index, uint32_t size) {
  if (undecided_ == 0) return;
  bool in_names[256] = {};
  bool escapes = false;  // some name may be shown with "\"
  PakItem item;
  std::string name;
  for (const uint8_t* cursor = index; readItem_pak(&cursor, &size, &item, &name) == 0;)
    for (unsigned char c : name) in_names[c] = true;
  for (unsigned c = 0; c < 256; c++)
    if (in_names[c] && (c < 0x20 || c >= 0x7f)) escapes = true;
  for (size_t i = 0; i < args_.size(); i++) {
    if (!undecided_at_[i]) continue;
    bool possible = true;
    for (unsigned char c : args_[i])
      if ((c == '*' || c == '?' || c == '[' || (c == '\\' && !escapes)) && !in_names[c])
        possible = false;
    if (!possible) {
      undecided_at_[i] = 0;
      undecided_--;
    }
  }
}

void Selection::noteLiteral(const std::string& path) {
  if (undecided_ == 0) return;
  std::string shown;
  bool control = needsEscape_pak(path);
  if (control) shown = escaped(path);
  for (size_t i = 0; i < args_.size(); i++) {
    if (undecided_at_[i] &&
        (atOrBelow(path, args_[i]) || (control && atOrBelow(shown, args_[i])))) {
      pattern_[i] = undecided_at_[i] = 0;
      undecided_--;
    }
  }
}

bool Selection::matchesOne(size_t i, const std::string& path, const std::string* shown) const {
  const std::string& arg = args_[i];
  if (!pattern_[i]) return atOrBelow(path, arg) || (shown != nullptr && atOrBelow(*shown, arg));
  // The path itself, or a directory above it.
  for (const std::string* text : {&path, shown}) {
    if (text == nullptr) continue;
    std::string_view view(*text);
    if (matchPattern_pak(arg, view)) return true;
    for (size_t slash = view.find('/'); slash != std::string_view::npos;
         slash = view.find('/', slash + 1))
      if (matchPattern_pak(arg, view.substr(0, slash))) return true;
  }
  return false;
}

bool Selection::matches(const std::string& path) {
  if (args_.empty()) return true;
  bool any = false;
  std::string shown;
  bool control = needsEscape_pak(path);
  if (control) shown = escaped(path);
  for (size_t i = 0; i < args_.size(); i++) {
    if (matchesOne(i, path, control ? &shown : nullptr)) {
      used_[i] = 1;
      any = true;
    }
  }
  return any;
}

void Selection::classify(const std::string& path, uint64_t* literal, uint64_t* pattern) const {
  *literal = *pattern = 0;
  std::string shown;
  bool control = needsEscape_pak(path);
  if (control) shown = escaped(path);
  for (size_t i = 0; i < args_.size(); i++) {
    if (atOrBelow(path, args_[i]) || (control && atOrBelow(shown, args_[i])))
      *literal |= uint64_t(1) << i;
    if (pattern_[i] && matchesOne(i, path, control ? &shown : nullptr))
      *pattern |= uint64_t(1) << i;
  }
}

void Selection::settle(uint64_t literal_seen) {
  for (size_t i = 0; i < args_.size(); i++) {
    if (undecided_at_[i] && (literal_seen >> i & 1) != 0) pattern_[i] = 0;
    if (undecided_at_[i]) undecided_--;
    undecided_at_[i] = 0;
  }
}

bool Selection::take(uint64_t literal, uint64_t pattern) {
  bool any = false;
  for (size_t i = 0; i < args_.size(); i++) {
    if (((pattern_[i] ? pattern : literal) >> i & 1) != 0) {
      used_[i] = 1;
      any = true;
    }
  }
  return any;
}

std::vector<std::string> Selection::unused() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < raw_.size(); i++)
    if (!used_[i]) out.push_back(raw_[i]);
  return out;
}

int openForCli(const std::string& path, PakArchive* archive, uint64_t* size, PakProgress* meter) {
  PakError error;
  PakReadProgress progress;
  if (meter != nullptr) progress = [meter](uint64_t n) { meter->reading(n); };
  int opened = openArchive_pak(path.c_str(), archive, &error, progress);
  if (meter != nullptr) meter->clear();
  if (opened == 0) {
    PakFileInfo st;
    *size = statFd_pak(archive->fd, &st) == 0 ? st.size : UINT64_MAX;
    // An index cut short may still inflate, from the zeros read in place of
    // its missing bytes: its entries past the cut are no archive's.
    uint64_t missing =
        storedBytesMissing_pak(*size, PAK_HEADER_SIZE, archive->header.compressed_size);
    if (missing == 0) return 0;
    archiveMessage(path, "the index: " + truncatedText(missing, archive->header.compressed_size));
    closeArchive_pak(archive);
    return kStatusUsage;
  }
  int status = error.code == PAK_ER_OPEN || error.code == PAK_ER_MEMORY ||
                       error.code == PAK_ER_WRITE || error.code == PAK_ER_STORED_MEMORY
                   ? kStatusFailed
                   : kStatusUsage;
  std::string text = describeError_pak(error);
  // The archive ends inside its header or its stored index.
  if (error.missing > 0 && error.code == PAK_ER_SHORT) {
    char t[96];
    snprintf(t, sizeof t, "the header: truncated: %" PRIu64 " of its %" PRIu64 " bytes are missing",
             error.missing, error.expected);
    text = t;
  } else if (error.missing > 0 && error.code == PAK_ER_INDEX) {
    text = "the index: " + truncatedText(error.missing, error.expected);
  }
  archiveMessage(path, text);
  return status;
}

std::string truncatedText(uint64_t missing, uint64_t stored) {
  char text[96];
  snprintf(text, sizeof text, "truncated: %" PRIu64 " of its %" PRIu64 " stored bytes are missing",
           missing, stored);
  return text;
}

uint64_t missingBytes(const PakArchive& archive, uint64_t size, const PakItem& item) {
  return storedBytesMissing_pak(size, itemOffset_pak(archive.header, item), item.compressed_size);
}

std::string counted(uint64_t count, const std::string& word) {
  std::string text = std::to_string(count) + " ";
  if (count == 1) return text + word;
  if (word.size() > 1 && word.back() == 'y') return text + word.substr(0, word.size() - 1) + "ies";
  return text + word + "s";
}

std::string stopText(const PakPlacedEntry& entry) {
  if (entry.refused)
    return escaped(entry.refused_text) + ": lies outside the folder extracted into; stopped there";
  return escaped(entry.report_path) + ": names a directory, not a file; stopped there";
}

void runParallel(size_t count, unsigned threads,
                 const std::function<void(size_t job, uint8_t* buffer, PakItemReader* reader)>& work,
                 const std::function<void()>& tick) {
  if (threads < 1) threads = 1;
  if (threads > count) threads = count > 0 ? unsigned(count) : 1;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished_cv;
  unsigned finished = 0;
  auto body = [&] {
    // Held by the worker, not by the thread (a thread_local reader would be
    // torn down after the thread's storage on some Windows runtimes).
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
    PakItemReader reader;
    for (size_t job; (job = next.fetch_add(1)) < count;) work(job, buffer.get(), &reader);
    std::lock_guard<std::mutex> lock(mutex);
    finished++;
    finished_cv.notify_all();
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; i++) {
    try {
      workers.emplace_back(body);
    } catch (const std::system_error&) {
      break;  // fewer threads; the calling thread helps below if none started
    }
  }
  if (workers.empty()) {
    body();
    return;
  }
  {
    // A tick every 200 ms, none for a run that ends sooner.
    const auto period = std::chrono::milliseconds(200);
    auto next_tick = std::chrono::steady_clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex);
    while (finished < workers.size()) {
      finished_cv.wait_until(lock, next_tick);
      if (finished < workers.size() && std::chrono::steady_clock::now() >= next_tick) {
        next_tick += period;
        if (tick) {
          lock.unlock();
          tick();
          lock.lock();
        }
      }
    }
  }
  for (std::thread& t : workers) t.join();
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
  while (v >= 1024 && u < 3) {
    v /= 1024;
    u++;
  }
  snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}
