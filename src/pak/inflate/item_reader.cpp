// SPDX-License-Identifier: MIT
// One item's data inflated in pieces, with the decision of a single inflate
// call over the whole item.
//
// zlib's output does not depend on how input and output are cut into pieces,
// so only the end needs care. A single call over all the input with all the
// declared space fails when it stops short of the stream's end; in pieces the
// inflater stops short at every piece, and fails only once no further piece
// can change the outcome:
// - it stopped with input left over: it needs space; none is left of the
//   declared size, so the stream is longer than declared;
// - it took all the declared input and still had space: the stream is cut
//   short or damaged;
// - it took all the declared input and filled the space: there may be output
//   pending inside zlib, so it gets more space, and fails when there is none
//   (or when more space brings no progress).
#include "item_reader.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform.h"
#include "resume.h"
#include "stream.h"

namespace {

// What an archive that ends early delivers in place of the missing bytes.
const uint8_t kZeros[4096] = {};

}  // namespace

static int settle(PakItemInflater* inf, int state);

int startInflater_pak(PakItemInflater* inf, const PakItem& item) {
  endInflater_pak(inf);
  inf->in_left = item.compressed_size;
  inf->out_left = item.extracted_size;
  inf->produced = 0;
  inf->from_zeros = 0;
  inf->taken = 0;
  inf->no_memory = false;
  inf->decoder = PakDecoder::kUndecided;
  inf->held = nullptr;
  inf->held_len = 0;
  inf->skip = 0;
  inf->roomy = false;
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

int resumeInflaterAt_pak(PakItemInflater* inf, const PakItem& item, uint64_t bit, uint64_t out,
                         const uint8_t* window, size_t window_len) {
  if (startInflater_pak(inf, item) != 0) return -1;
  if (inf->state != PAK_ITEM_MORE) return 0;
  if (!inf->fast) inf->fast.reset(new (std::nothrow) PakFastInflate);
  PakFastInflate* f = inf->fast.get();
  if (f == nullptr || startFast_pak(f) != 0 || window_len > f->out_size / 2) {
    inf->no_memory = true;
    settle(inf, PAK_ITEM_FAILED);
    return -1;
  }
  const uint64_t byte = bit >> 3;
  // The fast decoder's input begins at the block's first byte, its output
  // with the window, which it has made and handed out already.
  f->in_base = byte;
  f->bit = bit & 7;
  f->block_bit = bit;
  memcpy(f->out.get(), window, window_len);
  f->out_base = out - window_len;
  f->made = f->given = window_len;
  f->block_out = out;
  inf->decoder = PakDecoder::kFast;
  inf->in_left = item.compressed_size - byte;
  inf->taken = byte;
  inf->produced = out;
  inf->out_left = item.extracted_size - out;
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

// zlib's part: all of an item, or the rest of it from the block where the
// fast decoder stopped. The bytes it holds from there (held) come before the
// caller's; the first skip bytes it makes were handed out already, and are
// made into the fast decoder's buffer and dropped. Appends to *out_len.
static int inflateZlib(PakItemInflater* inf, const uint8_t** in, size_t* in_len, bool archive_ended,
                       uint8_t* out, size_t out_cap, size_t* out_len) {
  z_stream& zs = inf->zs;
  for (;;) {
    const bool from_held = inf->held_len > 0;
    const uint8_t* src = from_held ? inf->held : *in;
    uint64_t give_in =
        from_held ? inf->held_len : (*in_len < inf->in_left ? *in_len : inf->in_left);
    bool zeros = false;
    if (give_in == 0 && inf->in_left > 0 && archive_ended) {
      src = kZeros;
      give_in = inf->in_left < sizeof kZeros ? inf->in_left : sizeof kZeros;
      zeros = true;
    }
    if (give_in > UINT_MAX / 2) give_in = UINT_MAX / 2;
    const bool skipping = inf->skip > 0;
    uint8_t* dst = out + *out_len;
    uint64_t give_out = out_cap - *out_len < inf->out_left ? out_cap - *out_len : inf->out_left;
    if (skipping) {
      dst = inf->fast->out.get();
      give_out = inf->skip < inf->fast->out_size ? inf->skip : inf->fast->out_size;
    } else if (give_out == 0 && *out_len > 0) {
      return PAK_ITEM_MORE;  // the caller's space is full; the item's is not
    }
    if (give_out > UINT_MAX / 2) give_out = UINT_MAX / 2;

    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = uInt(give_in);
    zs.next_out = dst;
    zs.avail_out = uInt(give_out);
    int ret = inflateOnce(inf);
    size_t used = size_t(give_in - zs.avail_in);
    size_t made = size_t(give_out - zs.avail_out);
    inf->taken += used;
    if (from_held) {
      inf->held += used;
      inf->held_len -= used;
    } else {
      inf->in_left -= used;
      if (!zeros) {
        *in += used;
        *in_len -= used;
      }
    }
    if (skipping) {
      inf->skip -= made;
    } else {
      inf->out_left -= made;
      inf->produced += made;
      *out_len += made;
      if (zeros) inf->from_zeros += made;
    }
    const uint64_t in_rest = inf->held_len + inf->in_left;  // declared bytes not yet fed

    if (ret == Z_STREAM_END) return settle(inf, inf->skip > 0 ? PAK_ITEM_FAILED : PAK_ITEM_DONE);
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      inf->no_memory = ret == Z_MEM_ERROR;
      return settle(inf, PAK_ITEM_FAILED);
    }
    if (inf->from_zeros > PAK_ZEROS_DECIDE) return settle(inf, PAK_ITEM_FAILED);
    if (skipping) {
      // zlib makes again what the fast decoder made from these bytes.
      if (used == 0 && made == 0) return settle(inf, PAK_ITEM_FAILED);
      continue;
    }
    if (give_in == 0 && inf->in_left > 0) return PAK_ITEM_MORE;  // the caller has no input yet
    // Input and space were there and nothing moved: nothing ever will.
    if (used == 0 && made == 0 && give_in > 0 && give_out > 0) return settle(inf, PAK_ITEM_FAILED);
    if (zs.avail_in > 0) {
      // Stopped for space.
      return inf->out_left > 0 ? PAK_ITEM_MORE : settle(inf, PAK_ITEM_FAILED);
    }
    if (from_held && in_rest > 0) continue;  // on to the caller's input
    if (in_rest > 0) return PAK_ITEM_MORE;   // wants the next piece of input
    // All the declared input is in.
    if (zs.avail_out > 0 || inf->out_left == 0 || (used == 0 && made == 0))
      return settle(inf, PAK_ITEM_FAILED);
    return PAK_ITEM_MORE;
  }
}

// Gives the item to zlib from the start of the block the fast decoder is in:
// the bits of that block's first byte still to come are primed, the 32 KiB
// before it set as the dictionary (so distances before the stream's start
// stay refused), and the stored bytes the fast decoder holds from there are
// zlib's first input. The bytes of earlier blocks not yet handed out still
// go out first.
static void handOver(PakItemInflater* inf) {
  PakFastInflate* f = inf->fast.get();
  if (f->block_out > f->out_base + f->given)
    f->made = size_t(f->block_out - f->out_base);
  else
    f->made = f->given;
  inf->skip = inf->produced > f->block_out ? inf->produced - f->block_out : 0;
  inf->decoder = PakDecoder::kHandingOver;
}

static int startZlib(PakItemInflater* inf) {
  PakFastInflate* f = inf->fast.get();
  size_t at = size_t((f->block_bit >> 3) - f->in_base);
  const unsigned bit = unsigned(f->block_bit & 7);
  PakResumePoint point = bit > 0 ? resumeInByte_pak(f->in[at], bit) : PakResumePoint{};
  point.window = fastWindow_pak(f, &point.window_len);
  if (resumeInflate_pak(&inf->zs, point) != Z_OK) return -1;
  if (bit > 0) at++;
  inf->held = f->in.get() + at;
  inf->held_len = f->in_end - at;
  inf->taken = f->in_base + at;
  inf->decoder = PakDecoder::kZlib;
  return 0;
}

// The fast decoder's part: takes the caller's input into its own buffer,
// decodes, hands out; hands over to zlib when it stops short.
static int inflateFast(PakItemInflater* inf, const uint8_t** in, size_t* in_len, bool archive_ended,
                       uint8_t* out, size_t out_cap, size_t* out_len) {
  PakFastInflate* f = inf->fast.get();
  int r = -1;
  for (;;) {
    if (f->given < f->made) {
      size_t n = f->made - f->given;
      if (inf->lend && *out_len == 0) {
        // Lent where they lie: the next call slides or overwrites them.
        inf->lent = f->out.get() + f->given;
        inf->lent_len = n;
        f->given += n;
        inf->produced += n;
        inf->out_left -= n;
        return PAK_ITEM_MORE;
      }
      if (n > out_cap - *out_len) n = out_cap - *out_len;
      memcpy(out + *out_len, f->out.get() + f->given, n);
      f->given += n;
      *out_len += n;
      inf->produced += n;
      inf->out_left -= n;
      if (f->given < f->made) return PAK_ITEM_MORE;
    }
    if (inf->decoder == PakDecoder::kHandingOver) {
      if (startZlib(inf) != 0) {
        inf->no_memory = true;
        return settle(inf, PAK_ITEM_FAILED);
      }
      return inflateZlib(inf, in, in_len, archive_ended, out, out_cap, out_len);
    }
    if (r == PAK_FAST_DONE) return settle(inf, PAK_ITEM_DONE);
    if (r == PAK_FAST_ZLIB) {
      handOver(inf);
      continue;
    }
    if (r == PAK_FAST_NEED_INPUT && (*in_len == 0 || fastSpace_pak(f) == 0)) {
      // Without more input here: wait for the caller's, unless the archive
      // has none, or the block does not fit the buffer.
      if (!archive_ended && inf->in_left > 0 && fastSpace_pak(f) > 0) return PAK_ITEM_MORE;
      handOver(inf);
      continue;
    }
    // A slide moves the 32 KiB kept to the front: the buffer is let fill
    // until less than that is free, so that it moves as few as it can.
    if (f->out_size - f->made < PAK_FAST_WINDOW) slideFast_pak(f);
    uint64_t take = *in_len < inf->in_left ? *in_len : inf->in_left;
    if (take > 0) {
      size_t space = fastSpace_pak(f);
      size_t n = take < space ? size_t(take) : space;
      feedFast_pak(f, *in, n);
      *in += n;
      *in_len -= n;
      inf->in_left -= n;
      inf->taken += n;
    }
    const bool whole = inf->produced == 0 && f->made == 0 && f->out_base == 0 &&
                       inf->in_left == 0 && inf->at_fast_block == nullptr && inf->out_left > 0;
    if (whole && inf->lend && inf->out_left <= f->out_size) {
      // Lending, an item that fits the decoder's own buffer is decoded
      // there whole and lent from there: the caller's space stays
      // untouched (and out of memory) whatever the items' sizes.
      r = decodeFastWhole_pak(f, f->out.get(), size_t(inf->out_left));
      const size_t n = size_t(f->out_base);
      inf->lent = f->out.get();
      inf->lent_len = n;
      inf->produced += n;
      inf->out_left -= n;
      if (r == PAK_FAST_DONE) return settle(inf, PAK_ITEM_DONE);
      handOver(inf);  // zlib goes on from the block it stopped at
      return PAK_ITEM_MORE;
    }
    if (whole && !inf->lend && inf->out_left <= out_cap - *out_len) {
      // All of the item is held and its whole declared size fits the
      // caller's space: it is decoded there, with no copy, up to its end or
      // to the block zlib goes on from.
      r = decodeFastWhole_pak(f, out + *out_len, size_t(inf->out_left));
      const size_t n = size_t(f->out_base);
      *out_len += n;
      inf->produced += n;
      inf->out_left -= n;
      continue;
    }
    const uint64_t block_before = f->block_out;
    r = decodeFast_pak(f, inf->produced + inf->out_left, inf->in_left == 0);
    if (inf->at_fast_block != nullptr && f->block_out != block_before && r != PAK_FAST_ZLIB) {
      size_t len = 0;
      const uint8_t* window = fastWindow_pak(f, &len);
      inf->at_fast_block(inf->block_context, f->block_bit, f->block_out, window, len);
    }
  }
}

// Chooses the item's decoder at its first use, when the block hook is known.
static PakDecoder decoderOf(PakItemInflater* inf) {
  if (inf->decoder == PakDecoder::kUndecided) {
    const bool hooks_allow = inf->at_block == nullptr || inf->at_fast_block != nullptr;
    if (hooks_allow && !inf->fast) inf->fast.reset(new (std::nothrow) PakFastInflate);
    if (inf->roomy && inf->fast) roomyFast_pak(inf->fast.get());
    bool fast = hooks_allow && inf->fast && startFast_pak(inf->fast.get()) == 0;
    inf->decoder = fast ? PakDecoder::kFast : PakDecoder::kZlib;
  }
  return inf->decoder;
}

int inflateItem_pak(PakItemInflater* inf, const uint8_t** in, size_t* in_len, bool archive_ended,
                    uint8_t* out, size_t out_cap, size_t* out_len) {
  *out_len = 0;
  inf->lent = nullptr;
  inf->lent_len = 0;
  if (inf->state != PAK_ITEM_MORE) return inf->state;
  if (decoderOf(inf) == PakDecoder::kZlib)
    return inflateZlib(inf, in, in_len, archive_ended, out, out_cap, out_len);
  return inflateFast(inf, in, in_len, archive_ended, out, out_cap, out_len);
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
  PakItemInflater* inf = &reader->inflater;
  if (inf->decoder == PakDecoder::kUndecided)
    inf->roomy =
        reader->roomy && reader->stream == nullptr && reader->stored_left >= PAK_ROOMY_STORED;
  for (;;) {
    if (inf->state == PAK_ITEM_MORE && reader->in_len == 0 && reader->stored_left > 0 &&
        !reader->archive_ended) {
      size_t want =
          reader->stored_left < PAK_PIECE_SIZE ? size_t(reader->stored_left) : PAK_PIECE_SIZE;
      // While the fast decoder inflates the item, stored bytes are read
      // straight into its buffer, as far as it has space; the reader's own
      // piece stays unused.
      uint8_t* dst = reader->in.get();
      const bool direct = decoderOf(inf) == PakDecoder::kFast;
      if (direct) {
        size_t space = fastSpace_pak(inf->fast.get());
        if (want > space) want = space;
        dst = inf->fast->in.get() + inf->fast->in_end;
      }
      // With no space the block fills the decoder's buffer: it hands over.
      long long n = 0;
      if (want > 0 && reader->stream != nullptr) {
        n = (long long)(readStream_pak(reader->stream, reader->stream_item, reader->next_offset,
                                       dst, want));
      } else if (want > 0) {
        do {
          n = preadFd_pak(reader->fd, dst, want, reader->next_offset);
        } while (n < 0 && errno == EINTR);
      }
      if (want > 0 && n <= 0) {
        reader->archive_ended = true;
      } else if (n > 0) {
        reader->next_offset += uint64_t(n);
        reader->stored_left -= uint64_t(n);
        if (direct) {
          fedFast_pak(inf->fast.get(), size_t(n));
          inf->in_left -= uint64_t(n);
          inf->taken += uint64_t(n);
        } else {
          reader->in_next = dst;
          reader->in_len = size_t(n);
        }
      }
    }
    int state = inflateItem_pak(inf, &reader->in_next, &reader->in_len, reader->archive_ended, out,
                                out_cap, out_len);
    if (state != PAK_ITEM_MORE || *out_len > 0 || inf->lent_len > 0) return state;
  }
}

int readItemView_pak(PakItemReader* reader, uint8_t* scratch, size_t scratch_cap,
                     const uint8_t** data, size_t* len) {
  PakItemInflater* inf = &reader->inflater;
  inf->lend = true;
  int state = readItemPiece_pak(reader, scratch, scratch_cap, len);
  inf->lend = false;
  if (inf->lent_len > 0) {
    *data = inf->lent;
    *len = inf->lent_len;
  } else {
    *data = scratch;
  }
  return state;
}

void closeItemReader_pak(PakItemReader* reader) {
  endInflater_pak(&reader->inflater);
  reader->in.reset();
}
