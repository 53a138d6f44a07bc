// SPDX-License-Identifier: MIT
// The few POSIX calls the tests use, on Windows (included before every test
// file of the Windows build).
#ifndef TESTS_WINDOWS_COMPAT_H
#define TESTS_WINDOWS_COMPAT_H
#ifdef _WIN32

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
inline int mkdir(const char* path, int) { return _mkdir(path); }
inline long long pwrite(int fd, const void* data, size_t len, long long offset) {
  _setmode(fd, _O_BINARY);
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _write(fd, data, unsigned(len));
}
#include <cerrno>
// Making a symbolic link takes a privilege on Windows: the tests that need
// one are POSIX-only.
inline int symlink(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
// Files the tests open are binary, as on POSIX.
inline const int kTestsOpenBinary = (_fmode = _O_BINARY, 0);
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

#endif  // _WIN32
#endif  // TESTS_WINDOWS_COMPAT_H
