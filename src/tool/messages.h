// SPDX-License-Identifier: MIT
// Everything the extractor prints goes to standard error through here. Text is
// gathered in memory and written in large pieces, so that the report of
// thousands of items costs a few write calls instead of one per line.
#ifndef TOOL_MESSAGES_H
#define TOOL_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <string>

// Appends text to the pending output; writes it out once enough has gathered.
void writeMessage(const char* text);
void writeMessage(const std::string& text);

// The pending output itself, for routines that format into it directly.
// Call flushMessagesIfFull() after appending.
std::string& messageBuffer();
void flushMessagesIfFull();

// Writes out everything pending. Called before the run returns.
void flushMessages();

// Where the output goes: standard error by default, -1 discards it.
void setMessageFd(int fd);

// Appends len bytes that come from the archive (names, paths) as the library
// shows them (pak_escape), so that they cannot act on the terminal or read as
// another name.
void appendEscaped(std::string& out, const char* bytes, size_t len);

// Appends "0x" and eight lower-case hexadecimal digits.
void appendHex32(std::string& out, uint32_t value);

#endif  // TOOL_MESSAGES_H
