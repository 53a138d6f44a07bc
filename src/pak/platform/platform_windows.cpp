// SPDX-License-Identifier: MIT
// The platform layer on Windows: wide-character calls on "\\?\" paths.
//
// A directory descriptor stands for the absolute path of the directory it
// was opened as (Windows has no lookups relative to an open directory in its
// documented interface); every level below it is still looked up one at a
// time, and a reparse point (a link or junction) is never passed through
// unless the caller resolves it (beneath.h). File descriptors are the C
// library's, over handles that other threads may rename and delete while
// they are open, as on a POSIX system.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform.h"

namespace {

// --- Names ------------------------------------------------------------------

// The length of the UTF-8 sequence at p (at most left bytes), or 0 when it is
// not one: overlong forms, surrogates and values past U+10FFFF are not.
size_t utf8Sequence(const unsigned char* p, size_t left, uint32_t* cp) {
  // The first byte is read before left is looked at, so left must be at least 1. The lead byte
  // sets the length, its own payload bits and the least value that length may carry.
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is refused here, before the loop reads past that
  // end.
  if (n > left) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with v = 2, becomes 0x82 and then
    // 0x20AC, the euro sign, and 3 is returned.
    v = (v << 6) | (p[i] & 0x3F);
  }
  // min catches the overlong forms: C0 80 decodes to 0, which is below 0x80. *cp is written only
  // once the whole sequence has passed.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Windows-1252 for the bytes 0x80-0x9F; the five it leaves undefined keep
// their own value, as Windows' own conversion does.
const uint16_t kCp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                              0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes as UTF-16: valid UTF-8 as such, anything else as Windows-1252.
std::wstring widen(const std::string& bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t len = bytes.size();
  std::wstring out;
  out.reserve(len);
  // The whole string is checked before anything is converted, because one bad byte turns all of it
  // into Windows-1252; the two readings are never mixed in one result.
  bool valid = true;
  for (size_t i = 0; i < len && valid;) {
    uint32_t cp = 0;
    size_t n = utf8Sequence(p + i, len - i, &cp);
    // With n at 0 the index stands still, so clearing valid is what ends the loop.
    if (n == 0) valid = false;
    i += n;
  }
  if (valid) {
    for (size_t i = 0; i < len;) {
      uint32_t cp = 0;
      i += utf8Sequence(p + i, len - i, &cp);
      if (cp >= 0x10000) {
        // A value past U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper ten bits (0x3D) give D83D and whose lower ten (0x200) give DE00.
        cp -= 0x10000;
        out += wchar_t(0xD800 + (cp >> 10));
        out += wchar_t(0xDC00 + (cp & 0x3FF));
      } else {
        out += wchar_t(cp);
      }
    }
    return out;
  }
  // Only 0x80-0x9F need the table; the other bytes have the same value in Unicode, so a lone 0xE9
  // becomes U+00E9.
  for (size_t i = 0; i < len; i++)
    out += p[i] >= 0x80 && p[i] < 0xA0 ? wchar_t(kCp1252[p[i] - 0x80]) : wchar_t(p[i]);
  return out;
}

// Appends cp without checking it; narrow calls it only with values that are no lone surrogate.
// U+20AC takes the three-byte branch and gives E2 82 AC, the reverse of utf8Sequence.
void putUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | (cp >> 6));
    *out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += char(0xE0 | (cp >> 12));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xF0 | (cp >> 18));
    *out += char(0x80 | ((cp >> 12) & 0x3F));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// UTF-16 as UTF-8. An unpaired surrogate sets *unpaired and is written as
// the text "\uD800".
std::string narrow(const wchar_t* w, size_t len, bool* unpaired) {
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; i++) {
    uint32_t c = uint16_t(w[i]);
    // The test of i + 1 comes first, so that a high surrogate at the very end does not read past
    // len; it then falls to the unpaired case.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && uint16_t(w[i + 1]) >= 0xDC00 &&
        uint16_t(w[i + 1]) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ steps over the
      // second half.
      putUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (uint16_t(w[i + 1]) - 0xDC00));
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // The flag is only ever set, never cleared, so the caller must start it at false. Callers
      // that do not care pass null.
      if (unpaired != nullptr) *unpaired = true;
      // The text takes a backslash, a u, four digits and the terminating null: 7 bytes of the 8.
      char text[8];
      snprintf(text, sizeof text, "\\u%04X", unsigned(c));
      out += text;
    } else {
      putUtf8(&out, c);
    }
  }
  return out;
}

// --- Errors -----------------------------------------------------------------

int errnoOf(DWORD error) {
  // Several system errors share one errno, so the original cannot be recovered from the result.
  // Callers depend on some of these values: createTempFile_pak tries another name only on EEXIST.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    // An error without a case of its own is told as a plain I/O error, so errno is set to a
    // failure whatever comes in.
    default:
      return EIO;
  }
}

// Takes the error as a value, so a caller that must close a handle first can save GetLastError
// before the close changes it. The -1 lets callers fail in one return statement.
int failWith(DWORD error) {
  errno = errnoOf(error);
  return -1;
}

int failErrno(int e) {
  errno = e;
  return -1;
}

// --- Paths ------------------------------------------------------------------

// An absolute path as the "\\?\" form that the wide calls take whatever its
// length.
std::wstring extended(const std::wstring& full) {
  // The order matters, since "\\?\" also begins with two backslashes. "C:\a" becomes "\\?\C:\a",
  // and "\\server\share" becomes "\\?\UNC\server\share" with its first two backslashes dropped.
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// A path the user gave (relative to the working directory or absolute), made
// absolute: "." and ".." are resolved as text, as Windows resolves them.
bool absolute(const std::string& path, std::wstring* out) {
  std::wstring w = widen(path);
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  // A path already in the extended form is taken as it stands, apart from its slashes: "." and
  // ".." in it are not resolved.
  if (w.compare(0, 4, L"\\\\?\\") == 0) {
    *out = w;
    return true;
  }
  // An empty path stands for the working directory.
  if (w.empty()) w = L".";
  // Called without a buffer, it returns the size needed with the terminating null; the second call
  // returns the length without it, and the resize below cuts the string to that.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  // failWith returns -1, so the comparison is false: this sets errno and returns false in one
  // step.
  if (n == 0) return failWith(GetLastError()) == 0;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
  if (n == 0) return failWith(GetLastError()) == 0;
  full.resize(n);
  // "dir\" names dir; a root ("C:\", "\\server\share\") keeps its separator.
  while (full.size() > 3 && full.back() == L'\\' && full[full.size() - 2] != L':') full.pop_back();
  *out = extended(full);
  return true;
}

// The directory descriptors: each stands for an absolute path.
constexpr int kDirBase = 1 << 24;
// Guards both vectors and the pointers to them. They run in parallel: slot i of dir_paths is valid
// only while slot i of dir_used is nonzero.
std::mutex dir_lock;
// Both vectors are made by the first newDir and kept from then on.
std::vector<std::wstring>* dir_paths = nullptr;
std::vector<char>* dir_used = nullptr;

// Takes the lowest free slot and adds one only when none is free. With slots 0 and 1 in use the
// next descriptor is kDirBase + 2; once slot 0 is closed, its number is handed out again, so a
// descriptor must not be used after its close.
int newDir(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(dir_lock);
  if (dir_paths == nullptr) {
    dir_paths = new std::vector<std::wstring>;
    dir_used = new std::vector<char>;
  }
  size_t i = 0;
  while (i < dir_used->size() && (*dir_used)[i]) i++;
  if (i == dir_used->size()) {
    dir_paths->emplace_back();
    dir_used->push_back(0);
  }
  (*dir_paths)[i] = path;
  (*dir_used)[i] = 1;
  return kDirBase + int(i);
}

// Tells the two kinds of descriptor apart by range alone; whether the slot is open is checked by
// dirPath and closeFd_pak under the lock.
bool isDir(int fd) { return fd >= kDirBase; }

bool dirPath(int dir, std::wstring* out) {
  // PAK_CWD is worked out anew on each call and so follows a change of working directory, while a
  // descriptor keeps the path it was made with.
  if (dir == PAK_CWD) return absolute(".", out);
  std::lock_guard<std::mutex> guard(dir_lock);
  size_t i = size_t(dir - kDirBase);
  // For a number below kDirBase the subtraction wraps to a huge index, so the range test stands
  // first; the null test must come before the vector is asked for its size.
  if (dir < kDirBase || dir_paths == nullptr || i >= dir_used->size() || !(*dir_used)[i]) {
    errno = EBADF;
    return false;
  }
  *out = (*dir_paths)[i];
  return true;
}

// The path of name in dir. With PAK_CWD, name may be any path the user gave;
// with a directory descriptor, levels joined by "/" at most.
bool pathAt(int dir, const char* name, std::wstring* out) {
  if (dir == PAK_CWD) return absolute(name, out);
  // From here *out starts as the directory's own path and each level of name is applied to it in
  // turn.
  if (!dirPath(dir, out)) return false;
  std::string text(name);
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    // Without a further slash the count is npos, which takes the rest of the text. Empty levels
    // and "." add nothing, so "a//b" and "a/./b" both end in a\b.
    std::string level = text.substr(start, slash == std::string::npos ? slash : slash - start);
    if (level == "..") {
      size_t cut = out->rfind(L'\\');
      if (cut != std::wstring::npos && cut > 6) out->resize(cut);
    } else if (!level.empty() && level != ".") {
      // A root such as "\\?\C:\" already ends in its separator, which must not be doubled:
      // extended paths are not tidied by the system.
      if (out->back() != L'\\') *out += L'\\';
      *out += widen(level);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Directory descriptors have no handle behind them and give INVALID_HANDLE_VALUE, which most
// callers turn into EBADF.
HANDLE handleOf(int fd) {
  if (fd < 0 || isDir(fd)) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Takes ownership of h: on success closing the descriptor closes the handle, and on failure it is
// closed here, so callers never close it themselves after this call.
int fdOf(HANDLE h, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return failErrno(EMFILE);
  }
  return fd;
}

// Without FILE_SHARE_DELETE, renaming or deleting a file would fail with a sharing violation for
// as long as a descriptor to it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openInfo(const std::wstring& path, bool follow) {
  // Asking for attributes alone is enough for the queries made on this handle.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all, and
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not its target.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

int infoOf(HANDLE h, PakFileInfo* info) {
  DWORD type = GetFileType(h);
  *info = PakFileInfo();
  // Pipes and character devices return early with only the mode set, as the call below is for
  // files on a volume; the other fields keep their defaults.
  if (type == FILE_TYPE_PIPE) {
    info->mode = 0010000;  // a FIFO
    return 0;
  }
  if (type == FILE_TYPE_CHAR) {
    info->mode = 0020000;  // a character device
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return failWith(GetLastError());
  // A link to a directory and a junction carry both attributes, so the reparse test must come
  // first or they would be reported as plain directories.
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info->kind = PAK_KIND_LINK;
  else if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info->kind = PAK_KIND_DIRECTORY;
  else
    info->kind = PAK_KIND_FILE;
  info->size = (uint64_t(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  info->device = fi.dwVolumeSerialNumber;
  // The file index identifies a file only within its volume, so node is to be compared together
  // with device.
  info->node = (uint64_t(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  // There are no permission bits to read here, so each kind gets a fixed mode: 0755 for a
  // directory and 0644 for anything else.
  info->mode = info->kind == PAK_KIND_DIRECTORY ? 0040755 : 0100644;
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  const int64_t ticks =
      int64_t((uint64_t(fi.ftLastWriteTime.dwHighDateTime) << 32) | fi.ftLastWriteTime.dwLowDateTime) -
      INT64_C(116444736000000000);
  int64_t sec = ticks / 10000000, rest = ticks % 10000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. One tick before the
  // epoch gives sec 0 and rest -1, corrected to sec -1 and rest 9999999, that is 999999900 ns.
  if (rest < 0) {
    sec -= 1;
    rest += 10000000;
  }
  info->mtime_sec = sec;
  info->mtime_nsec = uint32_t(rest * 100);
  return 0;
}

int statPath(const std::wstring& path, bool follow, PakFileInfo* info) {
  HANDLE h = openInfo(path, follow);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  int r = infoOf(h, info);
  // A reparse point that is followed stands for what it leads to.
  if (r == 0 && follow && info->kind == PAK_KIND_LINK) info->kind = PAK_KIND_FILE;
  CloseHandle(h);
  return r;
}

// Makes seeds differ between calls that fall in the same clock tick of one process.
std::atomic<unsigned> temp_counter{0};

// Six characters nothing is likely to hold.
void randomize(std::string* path) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned long long seed = GetTickCount64() * 2654435761u ^
                            (unsigned long long)(GetCurrentProcessId()) << 20 ^
                            temp_counter.fetch_add(1) * 40503u;
  // The last six characters are replaced whatever they hold, so a retry may pass the same string
  // again. In ".pak-scratch-XXXXXX", 19 characters long, the change starts at index 13; a string
  // shorter than six is replaced whole.
  size_t at = path->size() >= 6 ? path->size() - 6 : 0;
  for (size_t i = at; i < path->size(); i++) {
    (*path)[i] = kChars[seed % 36];
    seed /= 36;
    seed ^= (seed << 13) + 0x9E3779B97F4A7C15ull;
  }
}

HANDLE createNew(const std::wstring& path, DWORD flags) {
  // CREATE_NEW checks for the name and makes the file in one step, so of two callers with the same
  // name only one succeeds and the other gets ERROR_FILE_EXISTS.
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                     flags, nullptr);
}

}  // namespace

int openDirAt_pak(int dir, const char* name) {
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return failWith(GetLastError());
  // GetFileAttributesW describes the link and not its target. This test comes before the directory
  // test because a directory link or junction would pass that one.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return failErrno(ELOOP);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return failErrno(ENOTDIR);
  // Only the path is recorded; no handle to the directory is held open.
  return newDir(path);
}

int openDirPath_pak(const char* path) {
  std::wstring full;
  if (!absolute(path, &full)) return -1;
  DWORD attrs = GetFileAttributesW(full.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return failWith(GetLastError());
  // Unlike openDirAt_pak, this has no reparse test: the path comes from the caller as a whole, and
  // a directory link at its end is accepted.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return failErrno(ENOTDIR);
  return newDir(full);
}

int dupDir_pak(int dir) {
  std::wstring path;
  if (!dirPath(dir, &path)) return -1;
  // The copy has a slot of its own, so either descriptor can be closed without the other. A copy
  // of PAK_CWD is fixed to the working directory of this moment.
  return newDir(path);
}

namespace {

// The layout of a link's or junction's reparse data.
struct ReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  // Offsets and lengths are in bytes, and the offsets count from the start of the name area behind
  // the header, not from the start of the buffer.
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  // A symbolic link has ULONG flags here; a junction has none.
};
constexpr ULONG kTagSymlink = 0xA000000C;
constexpr ULONG kTagJunction = 0xA0000003;
constexpr ULONG kSymlinkRelative = 1;

}  // namespace

int readLinkAt_pak(int dir, const char* name, std::string* target) {
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  HANDLE h = openInfo(path, false);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  // This is the largest size reparse data can have, so one call is enough and no growing loop is
  // needed.
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), DWORD(buf.size()),
                            &got, nullptr);
  // Read before CloseHandle, which may change the last error.
  DWORD error = GetLastError();
  CloseHandle(h);
  // Something that exists but is no link gives EINVAL, as readlink does on POSIX.
  if (!ok) return failErrno(error == ERROR_NOT_A_REPARSE_POINT ? EINVAL : errnoOf(error));
  ReparseData head;
  if (got < sizeof head) return failErrno(EINVAL);
  // Copied out, not read through a cast pointer, since the buffer is a plain array of bytes.
  memcpy(&head, buf.data(), sizeof head);
  size_t names_at = sizeof head;
  bool relative = false;
  if (head.tag == kTagSymlink) {
    ULONG flags;
    // The flags sit between header and names for a symbolic link only, so names_at moves from 16
    // to 20 for a link and stays at 16 for a junction.
    if (got < names_at + sizeof flags) return failErrno(EINVAL);
    memcpy(&flags, buf.data() + names_at, sizeof flags);
    names_at += sizeof flags;
    relative = (flags & kSymlinkRelative) != 0;
  } else if (head.tag != kTagJunction) {
    return failErrno(EINVAL);
  }
  size_t at = names_at + head.substitute_offset;
  // The name must lie within the bytes received. With offset 0 and length 10 a symbolic link's
  // name starts at 20, so got must be at least 30, and the name has 5 characters. The 16-bit
  // fields are added as size_t and cannot wrap.
  if (at + head.substitute_length > got) return failErrno(EINVAL);
  std::wstring w(head.substitute_length / sizeof(wchar_t), L'\0');
  memcpy(&w[0], buf.data() + at, w.size() * sizeof(wchar_t));
  std::string text = narrow(w.data(), w.size(), nullptr);
  for (char& c : text)
    if (c == '\\') c = '/';
  // An absolute target (a drive, a volume, a junction's) leads out of any
  // folder it is resolved below: it is given as a path from the root.
  *target = relative ? text : "/" + text;
  return 0;
}

int statAt_pak(int dir, const char* name, bool follow, PakFileInfo* info) {
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  return statPath(path, follow, info);
}

int statFd_pak(int fd, PakFileInfo* info) {
  if (isDir(fd)) {
    std::wstring path;
    if (!dirPath(fd, &path)) return -1;
    // With no handle to ask, the path is looked up again. It is followed because openDirPath_pak
    // may have recorded a path that ends in a link.
    return statPath(path, true, info);
  }
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  int r = infoOf(h, info);
  if (r == 0 && info->kind == PAK_KIND_LINK) info->kind = PAK_KIND_FILE;
  return r;
}

int makeDirAt_pak(int dir, const char* name, unsigned mode) {
  (void)mode;
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  // mode has no counterpart here; without a security descriptor the directory gets the default
  // one.
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  return failWith(GetLastError());
}

int removeAt_pak(int dir, const char* name, bool directory) {
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  // The two calls are not interchangeable: each fails on the other's kind, and RemoveDirectoryW
  // also refuses a directory that is not empty, which becomes ENOTEMPTY.
  if (directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) return 0;
  return failWith(GetLastError());
}

int renameAt_pak(int dir, const char* from, const char* to) {
  std::wstring a, b;
  if (!pathAt(dir, from, &a) || !pathAt(dir, to, &b)) return -1;
  // Without this flag an existing target would make the move fail, where a POSIX rename replaces
  // it.
  if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  // Saved because GetFileAttributesW below may overwrite it. Replacing a directory is reported as
  // access denied, so the target is looked at to tell EISDIR from a real refusal.
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attrs = GetFileAttributesW(b.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return failErrno(EISDIR);
  }
  return failWith(error);
}

int linkAt_pak(int dir, const char* from, const char* to) {
  std::wstring a, b;
  if (!pathAt(dir, from, &a) || !pathAt(dir, to, &b)) return -1;
  // The new name comes first in this call, the reverse of this function's own order. It fails when
  // the new name exists.
  if (CreateHardLinkW(b.c_str(), a.c_str(), nullptr)) return 0;
  return failWith(GetLastError());
}

int readDirNames_pak(int dir, std::vector<std::string>* names, std::string* bad) {
  std::wstring path;
  if (!dirPath(dir, &path)) return -1;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // No match at all, not even "." and "..", means an empty directory and not a failure.
    return error == ERROR_FILE_NOT_FOUND ? 0 : failWith(error);
  }
  int result = 0;
  do {
    const wchar_t* n = found.cFileName;
    // In a do-while loop, continue goes to the condition, so the next entry is still fetched.
    if (wcscmp(n, L".") == 0 || wcscmp(n, L"..") == 0) continue;
    bool unpaired = false;
    std::string name = narrow(n, wcslen(n), &unpaired);
    // Only the first unpaired name goes to *bad. The listing runs on and names receives every
    // entry, but the call ends in -1 with EILSEQ.
    if (unpaired && result == 0) {
      if (bad != nullptr) *bad = name;
      result = -1;
    }
    names->push_back(std::move(name));
  } while (FindNextFileW(h, &found));
  // Must be read before FindClose. ERROR_NO_MORE_FILES is the normal end; anything else means the
  // listing broke off.
  DWORD error = GetLastError();
  FindClose(h);
  if (result != 0) return failErrno(EILSEQ);
  if (error != ERROR_NO_MORE_FILES) return failWith(error);
  return 0;
}

int createFileAt_pak(int dir, const char* name, unsigned mode) {
  (void)mode;
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  HANDLE h = createNew(path, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A directory of that name: as on POSIX, the name is taken.
    return failWith(error);
  }
  return fdOf(h, _O_RDWR);
}

int openReadPath_pak(const char* path) { return openReadAt_pak(PAK_CWD, path, true); }

int openReadAt_pak(int dir, const char* name, bool follow) {
  std::wstring path;
  if (!pathAt(dir, name, &path)) return -1;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too, so the caller can look at what it
  // got with statFd_pak instead of receiving an access error.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  return fdOf(h, _O_RDONLY);
}

// Goes with the two functions below, which fail with EOPNOTSUPP: callers have to use a named
// temporary file here.
bool unnamedFilesWork_pak() { return false; }

int openUnnamedAt_pak(int dir, const char* sub) {
  (void)dir;
  (void)sub;
  return failErrno(EOPNOTSUPP);
}

int linkUnnamedAt_pak(int fd, int dir, const char* name) {
  (void)fd;
  (void)dir;
  (void)name;
  return failErrno(EOPNOTSUPP);
}

std::string tempFolder_pak() {
  const char* set = getenv("TMPDIR");
  if (set != nullptr && *set != '\0') return set;
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH is the size that would have been needed, and temp then holds no path.
  if (n == 0 || n > MAX_PATH) return ".";
  // "C:\Temp\" names C:\Temp; a root keeps its separator.
  if (n > 3 && temp[n - 1] == L'\\') n--;
  return narrow(temp, n, nullptr);
}

int openScratch_pak(const char* dir_path) {
  std::wstring dir;
  if (!absolute(dir_path != nullptr && *dir_path != '\0' ? std::string(dir_path) : tempFolder_pak(),
                &dir))
    return -1;
  // Drops a root's separator, since one is added before the name: "\\?\C:\" would otherwise give
  // two in a row.
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = ".pak-scratch-XXXXXX";
    randomize(&name);
    // The system deletes the file when its last handle closes, also when the process dies, so the
    // caller has nothing to clean up.
    HANDLE h =
        createNew(dir + L"\\" + widen(name),
                  FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
    if (h != INVALID_HANDLE_VALUE) return fdOf(h, _O_RDWR);
    DWORD error = GetLastError();
    // Only a name already taken is worth another try; any other error would come back with the
    // next name as well.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return failWith(error);
  }
  return failErrno(EEXIST);
}

int openWritePath_pak(const char* path) {
  std::wstring full;
  if (!absolute(path, &full)) return -1;
  // OPEN_EXISTING neither creates nor truncates: what the file holds beyond the bytes written
  // stays.
  HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failWith(GetLastError());
  return fdOf(h, _O_WRONLY);
}

int createTempFile_pak(std::string* path) {
  for (int attempt = 0; attempt < 100; attempt++) {
    // Changes the caller's string in place, so on success it holds the name of the file made.
    // After 100 taken names errno is still EEXIST from the last try.
    randomize(path);
    int fd = createFileAt_pak(PAK_CWD, path->c_str(), 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

namespace {

// Guards the path and the flag below. The control handler runs on a thread of its own, so it may
// wait for this lock while a file is being made or let go.
std::mutex guard_lock;
std::wstring guarded_path;
bool guarded = false;

BOOL WINAPI removeGuarded(DWORD type) {
  (void)type;
  std::lock_guard<std::mutex> guard(guard_lock);
  if (guarded) DeleteFileW(guarded_path.c_str());
  return FALSE;  // the next handler, in the end the default: the process ends
}

}  // namespace

int createGuardedTemp_pak(std::string* path) {
  std::lock_guard<std::mutex> guard(guard_lock);
  int fd = createTempFile_pak(path);
  if (fd < 0) return -1;
  // Kept as an absolute path so that a later change of working directory does not lead the
  // deletion elsewhere. There is room for one file only: it must be released before another is
  // guarded.
  if (!absolute(*path, &guarded_path)) guarded_path.clear();
  guarded = true;
  // Handlers are called latest first, so this one runs before one that onInterrupt_pak registered
  // earlier, and its FALSE passes the event on.
  SetConsoleCtrlHandler(removeGuarded, TRUE);
  return fd;
}

void releaseGuardedTemp_pak(bool remove) {
  std::lock_guard<std::mutex> guard(guard_lock);
  // With remove false the file stays and is merely no longer guarded. A call with nothing guarded
  // does nothing.
  if (remove && guarded) DeleteFileW(guarded_path.c_str());
  if (guarded) SetConsoleCtrlHandler(removeGuarded, FALSE);
  guarded = false;
}

int setNewFileMode_pak(int fd) {
  (void)fd;
  // Reports success without doing anything, as setModeFd_pak does, so callers need no case of
  // their own for a system without POSIX modes.
  return 0;
}

uint32_t fileCreationMask_pak() { return 0; }

int setModeFd_pak(int fd, uint32_t mode) {
  (void)fd;
  (void)mode;
  return 0;
}

int setTimesFd_pak(int fd, int64_t sec, uint32_t nsec) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  const int64_t ticks = sec * 10000000 + int64_t(nsec / 100) + INT64_C(116444736000000000);
  // Only a time before 1601 gets here. For sec 1 and nsec 500, ticks is 10000000 + 5 on top of the
  // offset; what is left below 100 ns is dropped.
  if (ticks < 0) return failErrno(EINVAL);
  FILETIME written;
  written.dwLowDateTime = DWORD(uint64_t(ticks));
  written.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
  // The null arguments leave creation and access time alone. The descriptor must be open for
  // writing, or the call is refused.
  if (SetFileTime(h, nullptr, nullptr, &written)) return 0;
  return failWith(GetLastError());
}

long long copyRange_pak(int from, uint64_t* offset, int to, size_t len) {
  (void)from;
  (void)offset;
  (void)to;
  (void)len;
  // ENOSYS is also what the POSIX version gives where the kernel can copy neither way; the caller
  // then copies by reading and writing. *offset is untouched.
  return failErrno(ENOSYS);
}

void reserveSpace_pak(int fd, uint64_t len) {
  (void)fd;
  (void)len;
}

int closeFd_pak(int fd) {
  if (isDir(fd)) {
    std::lock_guard<std::mutex> guard(dir_lock);
    size_t i = size_t(fd - kDirBase);
    // A second close gives EBADF as long as the slot has not been handed out again. Clearing the
    // flag frees the slot for newDir.
    if (dir_used == nullptr || i >= dir_used->size() || !(*dir_used)[i]) return failErrno(EBADF);
    (*dir_used)[i] = 0;
    (*dir_paths)[i].clear();
    (*dir_paths)[i].shrink_to_fit();
    return 0;
  }
  // Closes the underlying handle too, which fdOf handed over to the descriptor.
  return _close(fd);
}

namespace {

// The system calls take a 32-bit length. A plain cast would turn 4 GiB into 0, which reads as the
// end of the file; cut to 1 GiB it is a short count, and the loops below carry on from there.
DWORD clampLen(size_t len) { return len > (DWORD(1) << 30) ? (DWORD(1) << 30) : DWORD(len); }

long long readHandle(HANDLE h, void* data, size_t len, OVERLAPPED* at) {
  DWORD got = 0;
  if (ReadFile(h, data, clampLen(len), &got, at)) return got;
  DWORD error = GetLastError();
  // Both mean that no more bytes will come: a read at an offset past the end, or a pipe whose
  // writers are gone. They are returned as 0, as read does on POSIX.
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
  return failWith(error);
}

long long writeHandle(HANDLE h, const void* data, size_t len, OVERLAPPED* at) {
  DWORD put = 0;
  if (WriteFile(h, data, clampLen(len), &put, at)) return put;
  return failWith(GetLastError());
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o;
  // The fields not set below, the event handle among them, must be zero.
  memset(&o, 0, sizeof o);
  // The offset is split into halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  o.Offset = DWORD(offset);
  o.OffsetHigh = DWORD(offset >> 32);
  return o;
}

}  // namespace

long long readFd_pak(int fd, void* data, size_t len) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  return readHandle(h, data, len, nullptr);
}

long long writeFd_pak(int fd, const void* data, size_t len) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  return writeHandle(h, data, len, nullptr);
}

long long preadFd_pak(int fd, void* data, size_t len, uint64_t offset) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  // The system moves the file position on such a read as well, unlike pread on POSIX, so do not
  // count on the position when mixing this with readFd_pak.
  OVERLAPPED o = at(offset);
  return readHandle(h, data, len, &o);
}

long long pwriteFd_pak(int fd, const void* data, size_t len, uint64_t offset) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  OVERLAPPED o = at(offset);
  return writeHandle(h, data, len, &o);
}

// A handle never gives EINTR: a short count or a failure ends the loop.
size_t readFully_pak(int fd, uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    long long n = readFd_pak(fd, data + done, len - done);
    // End and failure both stop the loop, so a result below len does not by itself say which it
    // was.
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t preadFully_pak(int fd, uint64_t offset, uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    long long n = preadFd_pak(fd, data + done, len - done, offset + done);
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

size_t writeFully_pak(int fd, const void* data, size_t len) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    long long n = writeFd_pak(fd, bytes + done, len - done);
    if (n <= 0) {
      // A write that takes nothing would repeat for ever; it is told as a full disk, so that a
      // short result comes with an errno.
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return done;
}

size_t pwriteFully_pak(int fd, const void* data, size_t len, uint64_t offset) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    long long n = pwriteFd_pak(fd, bytes + done, len - done, offset + done);
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return done;
}

int resizeFd_pak(int fd, uint64_t size) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = LONGLONG(size);
  // Sets the size directly, without moving the file position as SetEndOfFile would require.
  if (SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) return 0;
  return failWith(GetLastError());
}

bool seekableFd_pak(int fd) {
  HANDLE h = handleOf(fd);
  // Pipes and consoles are not seekable, and a directory descriptor, having no handle, gives false
  // as well.
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

int dupStdin_pak() {
  HANDLE h = handleOf(0);
  HANDLE copy;
  // The duplicate is a handle of its own, so closing the returned descriptor leaves standard input
  // open.
  if (h == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(),
                                                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return failErrno(EBADF);
  return fdOf(copy, _O_RDONLY);
}

bool terminalFd_pak(int fd) {
  HANDLE h = handleOf(fd);
  DWORD mode;
  // GetConsoleMode succeeds only on a console. Testing for a character device would also accept
  // NUL.
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

struct PakWaker {
  HANDLE event = nullptr;
};

PakWaker* openWaker_pak() {
  // A manual-reset event, unset at first. Nothing here resets it, so one wake_pak stays in force
  // for every later read with this waker, and a wake that comes before the read is not lost.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (e == nullptr) return nullptr;
  PakWaker* w = new (std::nothrow) PakWaker;
  if (w == nullptr) {
    CloseHandle(e);
    return nullptr;
  }
  w->event = e;
  return w;
}

void closeWaker_pak(PakWaker* waker) {
  // Null is accepted. No thread may still be in readOrWake_pak with this waker, as that uses the
  // event in its loop.
  if (waker == nullptr) return;
  CloseHandle(waker->event);
  delete waker;
}

void wake_pak(PakWaker* waker) { SetEvent(waker->event); }

long long readOrWake_pak(int fd, PakWaker* waker, void* data, size_t len) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return failErrno(EBADF);
  if (GetFileType(h) != FILE_TYPE_PIPE) {
    // For anything but a pipe the waker is looked at once, before the read; a read already under
    // way is not cut short. A wake returns -1 without setting errno.
    if (WaitForSingleObject(waker->event, 0) == WAIT_OBJECT_0) return -1;
    return readHandle(h, data, len, nullptr);
  }
  // An anonymous pipe has no read that another thread can end: the reader
  // waits for bytes a millisecond at a time and reads only what is there.
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      DWORD error = GetLastError();
      // All writers are gone and the pipe is drained: the normal end, not an error.
      return error == ERROR_BROKEN_PIPE ? 0 : failWith(error);
    }
    // Asking for no more than is there keeps ReadFile from blocking: with 100 bytes waiting and
    // len 4096 it reads 100. Waiting bytes are returned ahead of a wake.
    if (avail > 0) return readHandle(h, data, len < avail ? len : avail, nullptr);
    if (WaitForSingleObject(waker->event, 1) == WAIT_OBJECT_0) return -1;
  }
}

void growPipe_pak(int fd, size_t bytes) {
  (void)fd;
  (void)bytes;
}

namespace {

// The code page to put back at exit; 0 means there was no console to ask.
UINT console_cp = 0;

void restoreConsole() {
  if (console_cp != 0) SetConsoleOutputCP(console_cp);
}

}  // namespace

void startProgram_pak(int* argc, char*** argv) {
  // In text mode the C library would turn line feeds into CR LF on output and take Ctrl-Z as the
  // end of input, which would damage binary data.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // UTF-8 on the console for as long as the program runs.
  console_cp = GetConsoleOutputCP();
  if (console_cp != 0 && SetConsoleOutputCP(CP_UTF8)) atexit(restoreConsole);
  // The progress line moves the cursor with the terminal's escapes.
  DWORD mode;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  // GetConsoleMode fails when standard error is redirected, and then nothing is changed.
  if (GetConsoleMode(err, &mode)) SetConsoleMode(err, mode | 0x0004);  // virtual terminal
  int n = 0;
  // The arguments are read again as UTF-16, because the narrow argv can lose characters outside
  // the process's code page. If this fails, the caller's argc and argv stay as they were.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return;
  // Kept for the process's life, as the system's argv is.
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  args.clear();
  for (int i = 0; i < n; i++) args.push_back(narrow(wide[i], wcslen(wide[i]), nullptr));
  LocalFree(wide);
  pointers.clear();
  // Pointers are taken only once args is complete: a growing vector moves its strings, and a short
  // string's characters move with it.
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  *argc = n;
  *argv = pointers.data();
}

int cpuCount_pak() {
  DWORD_PTR process = 0, system = 0;
  int n = 0;
  // Each step clears the lowest set bit, so the loop runs once per processor allowed: 1011 goes to
  // 1010, 1000 and 0, which counts 3.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) n++;
  if (n < 1) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    n = int(si.dwNumberOfProcessors);
  }
  return n < 1 ? 1 : n;
}

// 0 means no limit, as in the POSIX version.
uint64_t addressSpaceLimit_pak() { return 0; }

void fewArenas_pak() {}

void largeBlocksFromSystem_pak() {}

unsigned long processId_pak() { return GetCurrentProcessId(); }

namespace {

void (*interrupt_handler)() = nullptr;

// Windows runs a console's control handler on a thread of its own.
BOOL WINAPI onControl(DWORD type) {
  (void)type;
  static std::atomic<bool> once{false};
  // exchange lets only the first event through, so the handler runs at most once even if events
  // arrive on several threads.
  if (!once.exchange(true) && interrupt_handler != nullptr) interrupt_handler();
  return FALSE;  // the default handler ends the process, as Ctrl-C does
}

}  // namespace

void onInterrupt_pak(void (*handler)()) {
  // Stored before the registration, since onControl may run on another thread as soon as it is
  // registered.
  interrupt_handler = handler;
  SetConsoleCtrlHandler(onControl, TRUE);
}
