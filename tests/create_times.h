// SPDX-License-Identifier: MIT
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

#ifdef _WIN32
#include <windows.h>
#endif

inline void setTreeTimes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
#ifdef _WIN32
  // The C library sets no directory's time there: every file and directory
  // is given it through a handle opened for its attributes alone. 100 ns
  // units since 1601, a day ago, whole seconds plus 123 ms.
  static const FILETIME kTime = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER u;
    u.LowPart = now.dwLowDateTime;
    u.HighPart = now.dwHighDateTime;
    u.QuadPart = u.QuadPart / 10000000 * 10000000 - 864000000000ull + 1230000;
    return FILETIME{u.LowPart, u.HighPart};
  }();
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    HANDLE h = CreateFileW(it->path().c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    SetFileTime(h, nullptr, nullptr, &kTime);
    CloseHandle(h);
  }
#else
  static const fs::file_time_type kTime =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
      std::chrono::hours(24) + std::chrono::milliseconds(123);
  for (auto it = fs::recursive_directory_iterator(
           dir, fs::directory_options::follow_directory_symlink, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    fs::last_write_time(it->path(), kTime, ignored);
#endif
}

#endif  // TESTS_CREATE_TIMES_H
