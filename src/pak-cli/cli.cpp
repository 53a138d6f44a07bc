// What the subcommands share.
#include "cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform.h"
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
  int i = 1;
  for (; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      i++;
      break;
    }
    if (strcmp(arg, "--help") == 0) {
      parsed->help = true;
      continue;
    }
    if (arg[0] != '-' || arg[1] == '\0') break;
    if (arg[1] == '-') return usageError(sub + ": unknown option " + escaped(arg), usage);
    for (const char* p = arg + 1; *p != '\0'; p++) {
      const char* at = strchr(letters, *p);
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
  for (; i < argc; i++) parsed->operands.emplace_back(argv[i]);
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

Selection::Selection(const std::vector<std::string>& args) : raw_(args), used_(args.size()) {
  for (const std::string& a : args) args_.push_back(withoutTrailingSlashes(a));
}

bool Selection::matches(const std::string& path) {
  if (args_.empty()) return true;
  bool any = false;
  std::string shown;
  bool control = needsEscape_pak(path);
  if (control) shown = escaped(path);
  for (size_t i = 0; i < args_.size(); i++) {
    if (atOrBelow(path, args_[i]) || (control && atOrBelow(shown, args_[i]))) {
      used_[i] = true;
      any = true;
    }
  }
  return any;
}

bool Selection::holdsSelected(const std::string& path) const {
  std::string shown;
  bool control = needsEscape_pak(path);
  if (control) shown = escaped(path);
  for (size_t i = 0; i < args_.size(); i++) {
    if (!used_[i]) continue;
    if (atOrBelow(args_[i], path) || (control && atOrBelow(args_[i], shown))) return true;
  }
  return false;
}

std::vector<std::string> Selection::unused() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < raw_.size(); i++)
    if (!used_[i]) out.push_back(raw_[i]);
  return out;
}

std::string stopText(const PakPlacedEntry& entry) {
  if (entry.refused)
    return escaped(entry.refused_text) + ": lies outside the folder extracted into; stopped there";
  return escaped(entry.report_path) + ": names a directory, not a file; stopped there";
}

void runParallel(size_t count, unsigned threads,
                 const std::function<void(size_t job, uint8_t* buffer)>& work,
                 const std::function<void()>& tick) {
  if (threads < 1) threads = 1;
  if (threads > count) threads = count > 0 ? unsigned(count) : 1;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished_cv;
  unsigned finished = 0;
  auto body = [&] {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
    for (size_t job; (job = next.fetch_add(1)) < count;) work(job, buffer.get());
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
