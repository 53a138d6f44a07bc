// One item's data inflated in pieces, with the decision of a single inflate
// call over the whole item.
//
// zlib's output does not depend on how input and output are cut into pieces,
// so only the end needs care. A single call over all the input with all the
// declared room fails when it stops short of the stream's end; in pieces the
// inflater stops short at every piece, and fails only once no further piece
// can change the outcome:
// - it stopped with input left over: it needs room; none is left of the
//   declared size, so the stream is longer than declared;
// - it took all the declared input and still had room: the stream is cut
//   short or damaged;
// - it took all the declared input and filled the room: there may be output
//   pending inside zlib, so it gets more room, and fails when there is none
//   (or when more room brings no progress).
#include "item_reader.h"

#include <cerrno>
#include <climits>
#include <new>

#include "platform.h"
#include "stream.h"

namespace {

// What an archive that ends early delivers in place of the missing bytes.
const uint8_t kZeros[4096] = {};

}  // namespace

int startInflater_pak(PakItemInflater* inf, const PakItem& item) {
  endInflater_pak(inf);
  inf->in_left = item.compressed_size;
  inf->out_left = item.extracted_size;
  inf->produced = 0;
  inf->from_zeros = 0;
  inf->taken = 0;
  inf->no_memory = false;
  // An item with nothing stored is not inflated: it is all zeros.
  if (item.compressed_size == 0) {
    inf->state = PAK_ITEM_DONE;
    return 0;
  }
  inf->zs = z_stream{};
  if (inflateInit2(&inf->zs, -15) != Z_OK) {
    inf->state = PAK_ITEM_FAILED;
    return -1;
  }
  inf->started = true;
  inf->state = PAK_ITEM_MORE;
  return 0;
}

void endInflater_pak(PakItemInflater* inf) {
  if (inf->started) inflateEnd(&inf->zs);
  inf->started = false;
}

// One inflate call with Z_NO_FLUSH. With a hook for block boundaries the
// same call is made in Z_BLOCK steps, each resumed at once: inflate stops
// with Z_BLOCK only at a boundary (data_type bit 128) and otherwise where the
// single call would stop, and its output does not depend on where it was
// stopped, so the steps end in the single call's state. The boundary after
// the last block (bit 64) is not reported: the stream ends there.
static int inflateOnce(PakItemInflater* inf) {
  z_stream& zs = inf->zs;
  if (inf->at_block == nullptr) return inflate(&zs, Z_NO_FLUSH);
  uInt in0 = zs.avail_in, out0 = zs.avail_out;
  for (;;) {
    int ret = inflate(&zs, Z_BLOCK);
    if (ret != Z_OK && ret != Z_BUF_ERROR) return ret;
    if ((zs.data_type & 128) == 0) break;
    if ((zs.data_type & 64) == 0)
      inf->at_block(inf->block_context, &zs, inf->taken + (in0 - zs.avail_in),
                    inf->produced + (out0 - zs.avail_out));
    // A step that reaches a boundary has ended a block, from input or from
    // the bits zlib holds; both run out, so the steps end.
  }
  return zs.avail_in == in0 && zs.avail_out == out0 ? Z_BUF_ERROR : Z_OK;
}

static int settle(PakItemInflater* inf, int state) {
  inf->state = state;
  endInflater_pak(inf);
  return state;
}

int inflateItem_pak(PakItemInflater* inf, const uint8_t** in, size_t* in_len, bool archive_ended,
                    uint8_t* out, size_t out_cap, size_t* out_len) {
  *out_len = 0;
  if (inf->state != PAK_ITEM_MORE) return inf->state;

  const uint8_t* src = *in;
  uint64_t give_in = *in_len < inf->in_left ? *in_len : inf->in_left;
  bool zeros = false;
  if (give_in == 0 && inf->in_left > 0 && archive_ended) {
    src = kZeros;
    give_in = inf->in_left < sizeof kZeros ? inf->in_left : sizeof kZeros;
    zeros = true;
  }
  if (give_in > UINT_MAX / 2) give_in = UINT_MAX / 2;
  uint64_t give_out = out_cap < inf->out_left ? out_cap : inf->out_left;
  if (give_out > UINT_MAX / 2) give_out = UINT_MAX / 2;

  z_stream& zs = inf->zs;
  zs.next_in = const_cast<Bytef*>(src);
  zs.avail_in = uInt(give_in);
  zs.next_out = out;
  zs.avail_out = uInt(give_out);
  int ret = inflateOnce(inf);
  size_t used = size_t(give_in - zs.avail_in);
  size_t made = size_t(give_out - zs.avail_out);
  inf->taken += used;
  inf->in_left -= used;
  inf->out_left -= made;
  inf->produced += made;
  *out_len = made;
  if (!zeros) {
    *in += used;
    *in_len -= used;
  } else {
    inf->from_zeros += made;
  }

  if (ret == Z_STREAM_END) return settle(inf, PAK_ITEM_DONE);
  if (ret != Z_OK && ret != Z_BUF_ERROR) {
    inf->no_memory = ret == Z_MEM_ERROR;
    return settle(inf, PAK_ITEM_FAILED);
  }
  if (inf->from_zeros > PAK_ZEROS_DECIDE) return settle(inf, PAK_ITEM_FAILED);
  if (give_in == 0 && inf->in_left > 0) return PAK_ITEM_MORE;  // the caller has no input yet
  // Input and room were there and nothing moved: nothing ever will.
  if (used == 0 && made == 0 && give_in > 0 && give_out > 0) return settle(inf, PAK_ITEM_FAILED);
  if (zs.avail_in > 0) {
    // Stopped for room.
    return inf->out_left > 0 ? PAK_ITEM_MORE : settle(inf, PAK_ITEM_FAILED);
  }
  if (inf->in_left > 0) return PAK_ITEM_MORE;  // wants the next piece of input
  // All the declared input is in.
  if (zs.avail_out > 0 || inf->out_left == 0 || (used == 0 && made == 0))
    return settle(inf, PAK_ITEM_FAILED);
  return PAK_ITEM_MORE;
}

uint64_t itemOffset_pak(const PakHeader& header, const PakItem& item) {
  return uint64_t(PAK_HEADER_SIZE) + header.compressed_size + item.position;
}

uint64_t storedBytesMissing_pak(uint64_t archive_size, uint64_t offset, uint64_t compressed_size) {
  if (offset >= archive_size) return compressed_size;
  uint64_t held = archive_size - offset;
  return held >= compressed_size ? 0 : compressed_size - held;
}

int openItemReader_pak(PakItemReader* reader, int fd, const PakHeader& header,
                       const PakItem& item) {
  return openItemReaderAt_pak(reader, fd, itemOffset_pak(header, item), item);
}

int openItemReaderAt_pak(PakItemReader* reader, int fd, uint64_t offset, const PakItem& item) {
  reader->fd = fd;
  reader->stream = nullptr;
  reader->next_offset = offset;
  reader->stored_left = item.compressed_size;
  reader->archive_ended = false;
  reader->in_next = nullptr;
  reader->in_len = 0;
  if (!reader->in) {
    reader->in.reset(new (std::nothrow) uint8_t[PAK_PIECE_SIZE]);
    if (!reader->in) return -1;
  }
  return startInflater_pak(&reader->inflater, item);
}

int readItemPiece_pak(PakItemReader* reader, uint8_t* out, size_t out_cap, size_t* out_len) {
  for (;;) {
    if (reader->inflater.state == PAK_ITEM_MORE && reader->in_len == 0 && reader->stored_left > 0 &&
        !reader->archive_ended) {
      size_t want =
          reader->stored_left < PAK_PIECE_SIZE ? size_t(reader->stored_left) : PAK_PIECE_SIZE;
      long long n;
      if (reader->stream != nullptr) {
        n = (long long)(readStream_pak(reader->stream, reader->stream_item, reader->next_offset,
                                       reader->in.get(), want));
      } else {
        do {
          n = preadFd_pak(reader->fd, reader->in.get(), want, reader->next_offset);
        } while (n < 0 && errno == EINTR);
      }
      if (n <= 0) {
        reader->archive_ended = true;
      } else {
        reader->in_next = reader->in.get();
        reader->in_len = size_t(n);
        reader->next_offset += uint64_t(n);
        reader->stored_left -= uint64_t(n);
      }
    }
    int state = inflateItem_pak(&reader->inflater, &reader->in_next, &reader->in_len,
                                reader->archive_ended, out, out_cap, out_len);
    if (state != PAK_ITEM_MORE || *out_len > 0) return state;
  }
}

void closeItemReader_pak(PakItemReader* reader) {
  endInflater_pak(&reader->inflater);
  reader->in.reset();
}
