// Lookups below a folder, one level per call, links resolved by hand.
#include "beneath.h"

#include <cerrno>
#include <deque>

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

void startCursor_pak(PakDirCursor* cursor, int root_fd) {
  resetCursor_pak(cursor);
  cursor->root_fd = root_fd;
}

void resetCursor_pak(PakDirCursor* cursor) {
  cursor->have_last = false;
  if (cursor->spare_fd >= 0) closeFd_pak(cursor->spare_fd);
  cursor->spare_fd = -1;
  for (int fd : cursor->fds) closeFd_pak(fd);
  cursor->fds.clear();
  cursor->names.clear();
}

int cursorOpen_pak(PakDirCursor* cursor, const std::string& path) {
  // Files in a row mostly share their directory.
  if (cursor->spare_fd < 0 && cursor->have_last && path == cursor->last)
    return cursor->fds.empty() ? cursor->root_fd : cursor->fds.back();
  cursor->have_last = false;
  if (cursor->spare_fd >= 0) closeFd_pak(cursor->spare_fd);
  cursor->spare_fd = -1;
  std::vector<std::string> levels;
  for (size_t start = 0; !path.empty();) {
    size_t slash = path.find('/', start);
    levels.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The kept levels the path shares stay open.
  size_t keep = 0;
  while (keep < levels.size() && keep < cursor->names.size() && levels[keep] == cursor->names[keep])
    keep++;
  while (cursor->names.size() > keep) {
    closeFd_pak(cursor->fds.back());
    cursor->fds.pop_back();
    cursor->names.pop_back();
  }
  int cur = cursor->fds.empty() ? cursor->root_fd : cursor->fds.back();
  for (size_t i = keep; i < levels.size(); i++) {
    int next = openLevel(cur, levels[i]);
    if (next < 0) {
      int saved = errno;
      std::string target;
      if ((saved == ELOOP || saved == ENOTDIR) && readLink(cur, levels[i], &target)) {
        // Through a link: resolved from the folder, and not kept.
        if (cur == cursor->spare_fd) closeFd_pak(cur);
        cursor->spare_fd = -1;
        int fd = openBeneath_pak(cursor->root_fd, path);
        if (fd >= 0) cursor->spare_fd = fd;
        return fd;
      }
      if (cur == cursor->spare_fd) closeFd_pak(cur);
      cursor->spare_fd = -1;
      errno = saved;
      return -1;
    }
    if (cursor->fds.size() < PakDirCursor::kKept && cursor->spare_fd < 0) {
      cursor->fds.push_back(next);
      cursor->names.push_back(levels[i]);
    } else {
      // Deeper than the cursor keeps: one descriptor moves down.
      if (cursor->spare_fd >= 0) closeFd_pak(cursor->spare_fd);
      cursor->spare_fd = next;
    }
    cur = next;
  }
  if (cursor->spare_fd < 0) {
    cursor->last = path;
    cursor->have_last = true;
  }
  return cur;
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
