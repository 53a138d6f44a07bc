// SPDX-License-Identifier: MIT
// inflate_fast_fuzz: the item reader's inflater against one zlib inflate call
// over the same item. The first 8 bytes of an input choose the item's
// declared sizes, how input and room are cut (room exactly the declared size
// among them), whether bytes are lent rather than copied, and the fast
// decoder's buffer sizes (small ones make short inputs cross block starts,
// buffer ends and hand-overs); the rest is the stored stream. The reader must reach the
// call's decision, make its bytes when sound and only a prefix of them when
// not; a difference stops the fuzzer with a trap.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "item_reader.h"

namespace {

struct Result {
  bool sound;
  std::string bytes;
};

Result oneCall(const uint8_t* stored, size_t stored_len, uint32_t csize, uint32_t esize) {
  std::vector<uint8_t> in(stored, stored + stored_len);
  in.resize(csize, 0);  // an archive that ends early reads as zeros
  std::vector<uint8_t> out(size_t(esize) + 1);
  if (csize == 0) return {true, ""};
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) __builtin_trap();
  zs.next_in = in.data();
  zs.avail_in = csize;
  zs.next_out = out.data();
  zs.avail_out = esize;
  bool sound = inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END;
  Result r{sound, std::string(reinterpret_cast<char*>(out.data()), zs.total_out)};
  inflateEnd(&zs);
  return r;
}

// With lend, each call may lend its bytes from the fast decoder's buffer.
Result pieces(PakItemInflater* inf, const uint8_t* stored, size_t stored_len, uint32_t csize,
              uint32_t esize, size_t in_piece, size_t out_piece, bool lend) {
  PakItem item{};
  item.compressed_size = csize;
  item.extracted_size = esize;
  if (startInflater_pak(inf, item) != 0) __builtin_trap();
  std::vector<uint8_t> room(out_piece);
  Result r{false, ""};
  size_t fed = 0, left = 0;
  const uint8_t* next = nullptr;
  int state = PAK_ITEM_MORE;
  while (state == PAK_ITEM_MORE) {
    if (left == 0 && fed < stored_len) {
      left = in_piece < stored_len - fed ? in_piece : stored_len - fed;
      next = stored + fed;
      fed += left;
    }
    size_t made = 0;
    inf->lend = lend;
    state = inflateItem_pak(inf, &next, &left, left == 0 && fed == stored_len, room.data(),
                            room.size(), &made);
    if (inf->lent_len > 0) {
      if (made != 0) __builtin_trap();
      r.bytes.append(reinterpret_cast<const char*>(inf->lent), inf->lent_len);
    }
    r.bytes.append(reinterpret_cast<char*>(room.data()), made);
  }
  endInflater_pak(inf);
  r.sound = state == PAK_ITEM_DONE;
  return r;
}

void expectSame(const Result& whole, const Result& r) {
  if (whole.sound != r.sound) __builtin_trap();
  if (r.bytes.size() > whole.bytes.size()) __builtin_trap();
  if (whole.bytes.compare(0, r.bytes.size(), r.bytes) != 0) __builtin_trap();
  if (whole.sound && r.bytes != whole.bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* stored = data + 8;
  size_t stored_len = size - 8;
  // Up to 1 MiB of room: below the zeros bound, so one call and the pieces
  // see the same zeros.
  uint32_t esize = uint32_t(data[0] | data[1] << 8 | (data[2] & 0x0f) << 16);
  const bool lend = (data[2] & 0x10) != 0;  // bytes lent where the decoder made them
  uint32_t csize = uint32_t(stored_len);
  if (data[7] & 1) csize += data[7] >> 1;              // the archive ends before the item does
  if (data[7] == 2) csize = uint32_t(stored_len / 2);  // the item ends before the stream
  size_t in_piece = data[3] & 0x80 ? size_t(1) << 20 : 1 + (data[3] & 0x7f);
  // Room for the whole item in one piece, exactly as large as it (where the
  // fast decoder writes into it straight, nothing may pass its end), or 256
  // KiB, or small pieces.
  size_t out_piece = 1 + size_t(data[4] & 0x7f) * 3;
  if (data[4] & 0x80) out_piece = data[4] & 0x40 && esize > 0 ? esize : size_t(1) << 18;

  Result whole = oneCall(stored, stored_len, csize, esize);
  // Small buffers: the input holds 16 to 2056 bytes (and grows to four
  // times that for a block that fills it, where data[6] is odd), the output
  // a window and 264 to 8424 bytes more.
  PakItemInflater small;
  small.fast.reset(new PakFastInflate);
  small.fast->in_size = 16 + size_t(data[5]) * 8;
  small.fast->in_max = small.fast->in_size * (data[6] & 1 ? 4 : 1);
  small.fast->out_size = PAK_FAST_WINDOW + 264 + size_t(data[6]) * 32;
  expectSame(whole, pieces(&small, stored, stored_len, csize, esize, in_piece, out_piece, lend));
  // The sizes the programs use, with a reader kept from input to input.
  static PakItemInflater kept;
  expectSame(whole, pieces(&kept, stored, stored_len, csize, esize, in_piece, out_piece, lend));
  return 0;
}
