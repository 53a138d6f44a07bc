// SPDX-License-Identifier: MIT
// Raw deflate inflation of the index and of each file item.
#include <zlib.h>

#include "format.h"

// Format notes: the streams carry no zlib or gzip wrapper and no checksum
// (window bits -15). The declared size is the size of the result, so the whole
// stream must end inside out_len bytes in one call; a stream that needs more
// space, stops short of its final block or is corrupt fails alike. zlib refuses
// a null output pointer, so out must be a real buffer even when out_len is 0.
int inflate_pak(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len) {
  if (in_len == 0) return 0;
  z_stream zs{};
  zs.zalloc = Z_NULL;
  zs.zfree = Z_NULL;
  zs.opaque = Z_NULL;
  zs.next_in = Z_NULL;
  zs.avail_in = 0;
  if (inflateInit2(&zs, -15) != Z_OK) return -1;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = in_len;
  zs.next_out = out;
  zs.avail_out = out_len;
  int ret = inflate(&zs, Z_NO_FLUSH);
  inflateEnd(&zs);
  return ret == Z_STREAM_END ? 0 : -1;
}
