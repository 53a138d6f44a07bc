// SPDX-License-Identifier: MIT
// The mutator for pak_fuzz. Most of an archive's meaning sits in its index,
// which is stored deflated, and a byte changed in a deflate stream seldom
// survives inflation. So half of the mutations inflate the index, let
// libFuzzer change it, and deflate it again, fixing the two sizes in the
// header; the data area is kept as it was, so item positions still hold.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "deflate_all.h"
#include "format.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// The whole index stream at in, inflated; false when it is not one.
bool inflateAll(const uint8_t* in, size_t len, size_t max_out, std::vector<uint8_t>* out) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  out->resize(max_out);
  zs.next_in = const_cast<uint8_t*>(in);
  zs.avail_in = uInt(len);
  zs.next_out = out->data();
  zs.avail_out = uInt(out->size());
  int ret = inflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  inflateEnd(&zs);
  return ret == Z_STREAM_END;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  if (seed % 2 == 0 || size < PAK_HEADER_SIZE || memcmp(data, "PAK", 4) != 0)
    return LLVMFuzzerMutate(data, size, max_size);
  uint32_t stored = getU32_pak(data + 32);
  std::vector<uint8_t> index;
  if (stored > size - PAK_HEADER_SIZE ||
      !inflateAll(data + PAK_HEADER_SIZE, stored, max_size * 8, &index))
    return LLVMFuzzerMutate(data, size, max_size);

  size_t used = index.size();
  index.resize(used + 256);  // room for the mutation to grow the index
  index.resize(LLVMFuzzerMutate(index.data(), used, index.size()));
  // Stored blocks (level 0) keep every later change of a byte a change of
  // the index itself.
  std::string deflated = deflateAll(index.data(), index.size(), seed % 4 == 1 ? 0 : 6);
  const uint8_t* data_area = data + PAK_HEADER_SIZE + stored;
  size_t data_len = size - PAK_HEADER_SIZE - stored;
  size_t total = PAK_HEADER_SIZE + deflated.size() + data_len;
  if (deflated.empty() || total > max_size) return LLVMFuzzerMutate(data, size, max_size);

  std::vector<uint8_t> out(data, data + PAK_HEADER_SIZE);
  putU32_pak(&out[28], uint32_t(index.size()));
  putU32_pak(&out[32], uint32_t(deflated.size()));
  out.insert(out.end(), deflated.begin(), deflated.end());
  out.insert(out.end(), data_area, data_area + data_len);
  memcpy(data, out.data(), out.size());
  return out.size();
}
