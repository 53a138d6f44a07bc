// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cerrno>

#include <pak/pak.h>

#include "platform.h"

namespace {

std::string pending;
int message_fd = 2;

// Large enough that a report of some 600 bytes is a small fraction of a write.
constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

std::string& messageBuffer() { return pending; }

void flushMessages() {
  const char* p = pending.data();
  size_t left = pending.size();
  while (left > 0 && message_fd >= 0) {
    long long n = writeFd_pak(message_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nowhere to report a broken standard error
    p += n;
    left -= size_t(n);
  }
  pending.clear();
}

void flushMessagesIfFull() {
  if (pending.size() >= kFlushAt) flushMessages();
}

void writeMessage(const char* text) {
  pending += text;
  flushMessagesIfFull();
}

void writeMessage(const std::string& text) {
  pending += text;
  flushMessagesIfFull();
}

void setMessageFd(int fd) {
  flushMessages();
  message_fd = fd;
}

static const char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, const char* bytes, size_t len) {
  // Most names fit the first try; a longer one is shown again into its room.
  char shown[512];
  size_t n = pak_escape(bytes, len, shown, sizeof shown);
  if (n < sizeof shown) {
    out.append(shown, n);
    return;
  }
  size_t at = out.size();
  out.resize(at + n + 1);
  pak_escape(bytes, len, &out[at], n + 1);
  out.resize(at + n);
}

void appendHex32(std::string& out, uint32_t value) {
  char text[10] = {'0', 'x'};
  for (int i = 0; i < 8; i++) text[2 + i] = kHexDigits[(value >> (28 - 4 * i)) & 15];
  out.append(text, sizeof text);
}
