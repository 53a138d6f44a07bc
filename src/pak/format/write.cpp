// SPDX-License-Identifier: MIT
// Writing the archive's header, its index entries and raw deflate streams.
#include <zlib.h>

#include <climits>
#include <cstring>

#include "format.h"

void writeHeader_pak(uint8_t* out, uint32_t extracted_size, uint32_t compressed_size) {
  static const uint8_t kMagic[4] = {0x50, 0x41, 0x4B, 0x00};
  memset(out, 0, PAK_HEADER_SIZE);
  memcpy(out, kMagic, sizeof kMagic);
  putU32_pak(out + 28, extracted_size);
  putU32_pak(out + 32, compressed_size);
}

int writeItem_pak(std::string* index, const PakItem& item, const std::string& name) {
  if (name.find('\0') != std::string::npos) return -1;
  uint8_t record[PAK_ITEM_SIZE];
  const uint32_t* fields = &item.position;
  static_assert(sizeof(PakItem) == PAK_ITEM_SIZE, "PakItem is 13 u32 values");
  for (size_t i = 0; i < PAK_ITEM_SIZE / 4; i++) putU32_pak(record + 4 * i, fields[i]);
  index->append(reinterpret_cast<const char*>(record), PAK_ITEM_SIZE);
  index->append(name);
  index->push_back('\0');
  return 0;
}

int deflateInit_pak(z_stream* zs, int level) {
  if (level < 0 || level > 9) return -1;
  memset(zs, 0, sizeof *zs);
  return deflateInit2(zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK ? 0 : -1;
}

// Format notes: a piece that is not the last is closed with a sync flush,
// which ends the open block and adds an empty stored block, leaving the output
// on a byte boundary with no final bit set; the next piece's first block can
// follow it directly. Each piece starts from a reset stream primed with its
// dictionary, so its bytes do not depend on what the stream did before.
int deflate_pak(z_stream* zs, const uint8_t* dict, size_t dict_len, const uint8_t* in,
                size_t in_len, bool last, std::string* out) {
  if (deflateReset(zs) != Z_OK) return -1;
  if (dict_len > 0 && deflateSetDictionary(zs, dict, uInt(dict_len)) != Z_OK) return -1;

  size_t start = out->size();
  size_t used = start;
  // Enough for stored blocks in the worst case; grown below if ever short.
  out->resize(start + in_len + in_len / 1000 + 64);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t left = in_len;
  zs->next_in = const_cast<Bytef*>(in);
  for (;;) {
    // zlib counts in uInt; feed very large inputs in parts.
    uInt feed = left > UINT_MAX / 2 ? UINT_MAX / 2 : uInt(left);
    zs->avail_in = feed;
    left -= feed;
    int mode = left > 0 ? Z_NO_FLUSH : flush;
    int ret;
    do {
      if (used == out->size()) out->resize(out->size() + out->size() / 2 + 1024);
      size_t room = out->size() - used;
      uInt give = room > UINT_MAX / 2 ? UINT_MAX / 2 : uInt(room);
      zs->next_out = reinterpret_cast<Bytef*>(&(*out)[used]);
      zs->avail_out = give;
      ret = deflate(zs, mode);
      used += give - zs->avail_out;
      if (ret == Z_STREAM_ERROR) return -1;
      // Done with this part once all input is taken and, when flushing, the
      // flush is complete: zlib says so by leaving output room unused.
    } while (zs->avail_out == 0 || zs->avail_in > 0);
    if (left == 0) {
      if (last && ret != Z_STREAM_END) return -1;
      break;
    }
  }
  out->resize(used);
  return 0;
}
