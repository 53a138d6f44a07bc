// SPDX-License-Identifier: MIT
// Lookups below a folder, one level per call, links resolved by hand.
#include "beneath.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#endif

#include "platform.h"

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

int openLevel(int dir_fd, const std::string& name) { return openDirAt_pak(dir_fd, name.c_str()); }

// The target of the link name in dir_fd, or false (errno set) when name is
// no link.
bool readLink(int dir_fd, const std::string& name, std::string* target) {
  return readLinkAt_pak(dir_fd, name.c_str(), target) == 0;
}

void pushLevels(std::deque<std::string>* todo, const std::string& text, bool front) {
  std::deque<std::string> levels;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    std::string level = text.substr(start, slash == std::string::npos ? slash : slash - start);
    if (!level.empty() && level != ".") levels.push_back(std::move(level));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (front)
    todo->insert(todo->begin(), levels.begin(), levels.end());
  else
    todo->insert(todo->end(), levels.begin(), levels.end());
}

// A descriptor of its own for the folder root_fd (PAK_CWD too).
int dupDir(int root_fd) { return dupDir_pak(root_fd); }

// Opens names (real directories, no links) from root_fd, one level at a time.
int openPhysical(int root_fd, const std::vector<std::string>& names) {
  int cur = dupDir(root_fd);
  for (size_t i = 0; cur >= 0 && i < names.size(); i++) {
    int next = openLevel(cur, names[i]);
    int saved = errno;
    closeFd_pak(cur);
    errno = saved;
    cur = next;
  }
  return cur;
}

}  // namespace

int openBeneath_pak(int root_fd, const std::string& path) {
  std::deque<std::string> todo;
  pushLevels(&todo, path, false);
  std::vector<std::string> names;  // the physical path reached so far
  int cur = dupDir(root_fd);
  if (cur < 0) return -1;
  int followed = 0;
  while (!todo.empty()) {
    std::string level = std::move(todo.front());
    todo.pop_front();
    if (level == "..") {
      // Only a link's target can hold "..": placement resolves the rest.
      if (names.empty()) {
        closeFd_pak(cur);
        return PAK_OUTSIDE;
      }
      names.pop_back();
      closeFd_pak(cur);
      cur = openPhysical(root_fd, names);
      if (cur < 0) return -1;
      continue;
    }
    int next = openLevel(cur, level);
    if (next >= 0) {
      closeFd_pak(cur);
      cur = next;
      names.push_back(std::move(level));
      continue;
    }
    int saved = errno;
    std::string target;
    if ((saved == ELOOP || saved == ENOTDIR) && readLink(cur, level, &target)) {
      if (++followed > kMaxLinks) {
        closeFd_pak(cur);
        errno = ELOOP;
        return -1;
      }
      if (target.empty() || target[0] == '/') {
        closeFd_pak(cur);
        return PAK_OUTSIDE;
      }
      pushLevels(&todo, target, true);
      continue;
    }
    closeFd_pak(cur);
    errno = saved;
    return -1;
  }
  return cur;
}

PakDirCursor::~PakDirCursor() { resetCursor_pak(this); }

namespace {

// Closes the shallowest open levels while more than keep are open.
void trimKept(PakDirCursor* c) {
  while (c->fds.size() - c->low > c->keep) {
    closeFd_pak(c->fds[c->low]);
    c->fds[c->low] = -1;
    c->low++;
  }
}

// Steps down one level, name, from the directory the cursor stands on.
// Returns 0, or the open's failure (-1, errno set) with nothing changed.
int pushLevel(PakDirCursor* c, const char* name, size_t len) {
  int cur = c->fds.empty() ? c->root_fd : c->fds.back();
  std::string level(name, len);
  int next = openLevel(cur, level);
  c->opens++;
  if (next < 0) return -1;
  if (!c->path.empty()) c->path += '/';
  c->path += level;
  c->ends.push_back(c->path.size());
  c->fds.push_back(next);
  trimKept(c);
  return 0;
}

void popLevel(PakDirCursor* c) {
  if (c->fds.back() >= 0) closeFd_pak(c->fds.back());
  c->fds.pop_back();
  c->ends.pop_back();
  c->path.resize(c->ends.empty() ? 0 : c->ends.back());
  if (c->low > c->fds.size()) c->low = c->fds.size();
}

// How many whole levels of path the cursor's path holds at its start.
size_t sharedLevels(const PakDirCursor* c, const std::string& path) {
  size_t n = std::min(path.size(), c->path.size());
  size_t same = size_t(std::mismatch(path.begin(), path.begin() + long(n), c->path.begin()).first -
                       path.begin());
  size_t levels = size_t(std::upper_bound(c->ends.begin(), c->ends.end(), same) - c->ends.begin());
  // The last level within reach holds only when it ends where one of path does.
  if (levels > 0) {
    size_t end = c->ends[levels - 1];
    if (end != path.size() && path[end] != '/') levels--;
  }
  return levels;
}

}  // namespace

void startCursor_pak(PakDirCursor* cursor, int root_fd) {
  resetCursor_pak(cursor);
  cursor->root_fd = root_fd;
}

void setCursorKept_pak(PakDirCursor* cursor, size_t keep) {
  cursor->keep = keep < 1 ? 1 : keep;
  trimKept(cursor);
}

void resetCursor_pak(PakDirCursor* cursor) {
  if (cursor->spare_fd >= 0) closeFd_pak(cursor->spare_fd);
  cursor->spare_fd = -1;
  for (int fd : cursor->fds)
    if (fd >= 0) closeFd_pak(fd);
  cursor->fds.clear();
  cursor->ends.clear();
  cursor->path.clear();
  cursor->low = 0;
}

int cursorOpen_pak(PakDirCursor* c, const std::string& path) {
  if (c->spare_fd >= 0) closeFd_pak(c->spare_fd);
  c->spare_fd = -1;
  size_t keep = sharedLevels(c, path);
  while (c->fds.size() > keep) popLevel(c);
  // The deepest shared level was closed: the levels are opened again from
  // the folder, the same names the cursor opened before.
  if (!c->fds.empty() && c->fds.back() < 0) {
    std::string again = std::move(c->path);
    std::vector<size_t> ends = std::move(c->ends);
    resetCursor_pak(c);
    size_t from = 0;
    for (size_t i = 0; i < ends.size(); i++) {
      if (pushLevel(c, again.data() + from, ends[i] - from) != 0) break;
      from = ends[i] + 1;
    }
  }
  // Then down through the levels path adds.
  size_t from = c->path.size() + (c->path.empty() ? 0 : 1);
  while (from < path.size()) {
    size_t slash = path.find('/', from);
    size_t stop = slash == std::string::npos ? path.size() : slash;
    if (pushLevel(c, path.data() + from, stop - from) != 0) {
      int saved = errno;
      int cur = c->fds.empty() ? c->root_fd : c->fds.back();
      std::string target;
      if ((saved == ELOOP || saved == ENOTDIR) && readLink(cur, path.substr(from, stop - from), &target)) {
        // Through a link: resolved from the folder, and not kept.
        int fd = openBeneath_pak(c->root_fd, path);
        if (fd >= 0) c->spare_fd = fd;
        return fd;
      }
      errno = saved;
      return -1;
    }
    from = stop + 1;
  }
  return c->fds.empty() ? c->root_fd : c->fds.back();
}

size_t descriptorRoom_pak() {
#ifdef _WIN32
  return SIZE_MAX;
#else
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // Past this many, a run's needs are far below the limit whatever is open.
  constexpr rlim_t kCounted = 4096;
  if (rl.rlim_cur > kCounted) return size_t(rl.rlim_cur - 64);
  size_t open = 0;
  for (int fd = 0; rlim_t(fd) < rl.rlim_cur; fd++)
    if (fcntl(fd, F_GETFD) != -1) open++;
  return size_t(rl.rlim_cur) - open;
#endif
}

void splitPath_pak(const std::string& path, std::string* parent, std::string* last) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent->clear();
    *last = path;
  } else {
    *parent = path.substr(0, slash);
    *last = path.substr(slash + 1);
  }
}
