// SPDX-License-Identifier: MIT
// inflate_parallel_fuzz: one deflate stream inflated in chunks of a few
// bytes, on one thread and on three (the sink in order or not, or no sink:
// the decision only, or in order after a decision run that recorded where
// its chunks begin), against one zlib inflate call over the whole stream:
// the decision, the bytes and their count must agree, and no byte may be
// written twice, out of order where asked, or outside the room. A
// disagreement traps.
//
// The first byte chooses the chunk size (1 to 64 bytes, 64 times that where
// the second byte's top bit is set, so that a chunk of a stream of long
// matches makes more output than a chunk that keeps only its window holds)
// and whether the rest is the stream itself or data that zlib compresses
// first (at the level of the second byte's low bits), with one byte of the
// stream then changed where the third and fourth bytes say; the fifth and
// sixth give the room.
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deflate_all.h"
#include "inflate_parallel.h"
#include "item_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const size_t chunk = (1 + (data[0] & 63)) * (data[1] & 128 ? 64 : 1);
  std::string stored;
  if (data[0] & 64) {
    stored = deflateAll(data + 6, size - 6, (data[1] & 127) % 10);
    if (!stored.empty() && (data[0] & 128)) {
      size_t at = (size_t(data[2]) << 8 | data[3]) % stored.size();
      stored[at] = char(stored[at] ^ (data[2] | 1));
    }
  } else {
    stored.assign(reinterpret_cast<const char*>(data + 6), size - 6);
  }
  if (stored.empty()) return 0;
  const uint64_t room = (size_t(data[4]) << 8 | data[5]) * 16;

  std::vector<uint8_t> want(room + 1);
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return 0;
  zs.next_in = reinterpret_cast<Bytef*>(&stored[0]);
  zs.avail_in = uInt(stored.size());
  zs.next_out = want.data();
  zs.avail_out = uInt(room);
  const bool sound = inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END;
  const uint64_t made = zs.total_out;
  inflateEnd(&zs);

  PakChunkMap map;
  for (int run = 0; run < 5; run++) {
    const int threads = run == 0 ? 1 : 3;
    std::vector<uint8_t> got(room + 1);
    std::vector<char> written(room + 1);
    std::atomic<bool> bad{false};
    PakParallelOptions options;
    options.chunk = chunk;
    options.ordered = run == 2 || run == 4;
    if (run == 3) options.record = &map;
    if (run == 4) options.known = &map;
    PakDataSink sink = [&](uint64_t offset, const uint8_t* bytes, size_t len) {
      if (offset > room || len > room - offset) __builtin_trap();
      if (options.ordered && offset != 0 && !written[offset - 1]) __builtin_trap();
      for (size_t i = 0; i < len; i++) {
        if (written[offset + i]) bad = true;
        written[offset + i] = 1;
      }
      memcpy(&got[offset], bytes, len);
      return 0;
    };
    uint64_t produced = 0;
    int r = inflateOnThreads_pak(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(),
                                 room, threads, run == 3 ? PakDataSink() : sink, options,
                                 &produced);
    if (bad || (r == PAK_ITEM_DONE) != sound) __builtin_trap();
    if (sound && produced != made) __builtin_trap();
    if (sound && run != 3 && memcmp(got.data(), want.data(), made) != 0) __builtin_trap();
  }
  return 0;
}
