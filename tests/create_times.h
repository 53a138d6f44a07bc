// For the tests of pakcreate: the archive's metadata block holds every
// entry's modification time, so two trees give the same bytes only when
// their times agree. setTreeTimes gives every file and directory below dir
// (links followed, as -L packs what they lead to) one time, the same on
// every call of a run.
#ifndef TESTS_CREATE_TIMES_H
#define TESTS_CREATE_TIMES_H

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

inline void setTreeTimes(const std::string& dir) {
  namespace fs = std::filesystem;
  static const fs::file_time_type kTime =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
      std::chrono::hours(24) + std::chrono::milliseconds(123);
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(
           dir, fs::directory_options::follow_directory_symlink, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    fs::last_write_time(it->path(), kTime, ignored);
}

#endif  // TESTS_CREATE_TIMES_H
