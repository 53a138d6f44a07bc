// SPDX-License-Identifier: MIT
// The progress line.
#include "progress.h"

#include <atomic>
#include <cstdio>

#include "platform.h"

namespace {

// Keeps one terminal line up to date by rewriting it in place. updateAt() and readingAt() ask
// due() whether enough time has passed, build the text, and hand it to draw(), which erases the
// old line first. setTotals() comes before updateAt(), which passes the stored totals to
// doneText(). drawn_ tells a meter whether it has a line to remove, while line_on_stderr is shared
// by the meters so that a static call needs none of them.
constexpr double kRefresh = 1.0 / 6;
constexpr double kMiB = 1024.0 * 1024.0;
const char kClear[] = "\r\033[K";

// Whether a line stands on standard error, for clearStandardError().
std::atomic<int> line_on_stderr{0};

// A terminal that fails is no reason to stop a run.
void writeAll(int fd, const std::string& text) { (void)writeFully_pak(fd, text.data(), text.size()); }

std::string rate(double bytes, double seconds) {
  char text[64];
  snprintf(text, sizeof text, "%.1f MiB/s", seconds > 0 ? bytes / kMiB / seconds : 0.0);
  return text;
}

std::string duration(double seconds) {
  // Adding 0.5 before the cut rounds to the nearest second: 59.6 becomes 60 and shows as 1:00.
  unsigned long s = (unsigned long)(seconds + 0.5);
  char text[64];
  if (s >= 3600)
    snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(text, sizeof text, "%lu:%02lu", s / 60, s % 60);
  return text;
}

}  // namespace

PakProgress::PakProgress(std::string prefix, bool wanted, int fd)
    : prefix_(std::move(prefix)),
      fd_(fd),
      on_(wanted && terminalFd_pak(fd)),
      start_(std::chrono::steady_clock::now()) {}

double PakProgress::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void PakProgress::setTotals(uint64_t files, uint64_t bytes) {
  files_total_ = files;
  bytes_total_ = bytes;
  start_ = std::chrono::steady_clock::now();
  last_ = 0;
}

bool PakProgress::due(double seconds) {
  // Calls at 0.10, 0.20 and 0.30 s draw only at 0.20, as the third comes just 0.10 s after it.
  if (!on_ || seconds - last_ < kRefresh) return false;
  last_ = seconds;
  return true;
}

void PakProgress::draw(const std::string& text) {
  drawn_ = true;
  if (fd_ == 2) line_on_stderr = 1;
  writeAll(fd_, kClear + prefix_ + text);
}

void PakProgress::updateAt(double seconds, uint64_t files_done, uint64_t bytes_done) {
  if (due(seconds)) draw(doneText(files_done, files_total_, bytes_done, bytes_total_, seconds));
}

void PakProgress::readingAt(double seconds, uint64_t bytes_read) {
  if (due(seconds)) draw(readText(bytes_read, seconds));
}

void PakProgress::clear() {
  // The destructor calls this too, so a repeated call must write nothing.
  if (!drawn_) return;
  drawn_ = false;
  if (fd_ == 2) line_on_stderr = 0;
  writeAll(fd_, kClear);
}

void PakProgress::clearStandardError() {
  // Reading and resetting in one step lets only one of two simultaneous callers erase the line.
  // The meter's drawn_ stays set, so its own clear() still writes an erase later.
  if (line_on_stderr.exchange(0) == 0) return;
  // sizeof counts the closing NUL, which must not reach the terminal.
  long long ignored = writeFd_pak(2, kClear, sizeof kClear - 1);
  (void)ignored;
}

std::string PakProgress::doneText(uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                                  uint64_t bytes_total, double seconds) {
  char text[160];
  snprintf(text, sizeof text, "%llu/%llu files, %.1f/%.1f MiB, ", (unsigned long long)files_done,
           (unsigned long long)files_total, double(bytes_done) / kMiB, double(bytes_total) / kMiB);
  std::string line = text + rate(double(bytes_done), seconds);
  // The time left at the rate so far; by files where there are no bytes.
  double done = bytes_total != 0 ? double(bytes_done) : double(files_done);
  double total = bytes_total != 0 ? double(bytes_total) : double(files_total);
  // done is the divisor, and a total below done would give a negative time that duration() cannot
  // convert to unsigned. 30 of 120 MiB in 10 s leaves 90 * 10 / 30 = 30 s, shown as 0:30.
  if (done > 0 && seconds > 0 && total >= done)
    line += ", " + duration((total - done) * seconds / done) + " left";
  return line;
}

std::string PakProgress::readText(uint64_t bytes_read, double seconds) {
  char text[64];
  snprintf(text, sizeof text, "%.1f MiB read, ", double(bytes_read) / kMiB);
  return text + rate(double(bytes_read), seconds);
}
