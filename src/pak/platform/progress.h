// SPDX-License-Identifier: MIT
// A progress line on standard error for the runs that take a while: files
// and bytes done of the total, the rate and the time left; or, while the
// total is not known yet (an archive read from a pipe), the bytes read so
// far. The line is drawn only on a terminal, at most six times a second, and
// is cleared before anything else is written there.
#ifndef PAK_PROGRESS_H
#define PAK_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

class PakProgress {
 public:
  // A meter that draws on fd, when wanted and fd is a terminal; every line
  // starts with prefix ("pakcreate: ").
  PakProgress(std::string prefix, bool wanted, int fd = 2);
  ~PakProgress() { clear(); }
  PakProgress(const PakProgress&) = delete;
  PakProgress& operator=(const PakProgress&) = delete;

  bool drawing() const { return on_; }
  // The totals that update() counts towards; the clock, and so the rate and
  // the time left, start again here.
  void setTotals(uint64_t files, uint64_t bytes);
  // files and bytes done so far.
  void update(uint64_t files_done, uint64_t bytes_done) { updateAt(now(), files_done, bytes_done); }
  // bytes read so far of an input whose size is not known.
  void reading(uint64_t bytes_read) { readingAt(now(), bytes_read); }
  // The same at a given time, in seconds on the meter's clock: a line is
  // drawn only once 1/6 s has passed since the clock started and since the
  // last line, so that a run that ends sooner shows none.
  void updateAt(double seconds, uint64_t files_done, uint64_t bytes_done);
  void readingAt(double seconds, uint64_t bytes_read);
  // Removes the line, if one stands.
  void clear();
  // Seconds since the meter was made or its totals set.
  double now() const;

  // Removes the line any meter left on standard error; one write and no
  // lock, so the interrupt's thread may call it while a meter runs.
  static void clearStandardError();

  // The texts of the two lines, without the prefix.
  static std::string doneText(uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                              uint64_t bytes_total, double seconds);
  static std::string readText(uint64_t bytes_read, double seconds);

 private:
  bool due(double seconds);
  void draw(const std::string& text);

  std::string prefix_;
  int fd_;
  bool on_;
  bool drawn_ = false;
  double last_ = 0;
  uint64_t files_total_ = 0, bytes_total_ = 0;
  std::chrono::steady_clock::time_point start_;
};

#endif  // PAK_PROGRESS_H
