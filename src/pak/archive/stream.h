// SPDX-License-Identifier: MIT
// Archives that can only be read front to back: a pipe, a socket, a terminal.
//
// The index comes first and the data area follows it, so an archive whose
// items' data lie one after the other in index order (as pakcreate lays them
// out) can be extracted as it passes: a thread of its own reads it into a
// ring of bounded size, and each item takes its bytes from there as it
// inflates. A byte leaves the ring once every item before it is done with
// it. An archive whose data lie out of that order is spilled instead: copied
// whole into an unnamed temporary file, at the same offsets, which can then
// be read at any offset like the archive itself.
#ifndef PAK_STREAM_H
#define PAK_STREAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "format.h"
#include "platform.h"

// Whether fd can be read at an offset.
bool seekable_pak(int fd);

// readFully_pak and preadFully_pak, which read all of a range, are the
// platform layer's (platform.h).

// The stored bytes of one file item: where they start in the archive and
// how many the item declares.
struct PakRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Whether items (every file item, in index order) can be read as the archive
// passes: each item's bytes start at or after the end of the ones before it.
// Items that store nothing are not read and do not count.
bool rangesStream_pak(const std::vector<PakRange>& items);

struct PakStream;

// The bytes a stream holds ahead of its slowest item.
constexpr size_t PAK_STREAM_RING = size_t(4) << 20;

// Starts reading fd, which stands at archive offset at, for the items given.
// Returns nullptr when the ring or the thread cannot be had.
PakStream* openStream_pak(int fd, uint64_t at, const std::vector<PakRange>& items);

// Reads up to len bytes of item number item (its place in items) from
// archive offset offset, which never goes back for one item. Waits until the
// bytes have arrived. Returns the count, 0 once the archive has ended there.
size_t readStream_pak(PakStream* stream, size_t item, uint64_t offset, uint8_t* data, size_t len);

// Says that item number item needs no more bytes, so that they may go.
void finishStreamItem_pak(PakStream* stream, size_t item);

// The bytes of large first items moved out of the ring so far, so that the
// ring could fill on behind them (a count for tests).
uint64_t streamMoved_pak(PakStream* stream);

// Stops reading (without waiting for the writer at the other end) and frees
// the stream.
void closeStream_pak(PakStream* stream);

// Copies the rest of fd, which stands at archive offset at, into an unnamed
// temporary file in dir ("": the folder for temporary files) at the same
// offsets. Returns its descriptor, or -1 when it cannot be made or written
// whole (errno says why). read, when given, is told the bytes of fd read so
// far after every piece.
int spillStream_pak(int fd, uint64_t at, const char* dir,
                    const std::function<void(uint64_t)>& read = nullptr);

#endif  // PAK_STREAM_H
