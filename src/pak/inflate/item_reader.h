// SPDX-License-Identifier: MIT
// One file item's data as a stream: compressed pieces in, inflated pieces
// out, in bounded memory whatever the item declares.
//
// Format notes. An item declares compressed_size stored bytes at
// 40 + header compressed_size + position, holding one raw deflate stream that
// inflates to at most extracted_size bytes. The item is sound exactly when a
// single inflate over all compressed_size bytes, into extracted_size bytes of
// space, reaches the end of the stream:
// - the stream must end within extracted_size bytes of output; an exact fit
//   is sound;
// - stored bytes after the stream's end are ignored;
// - declared bytes that the archive does not hold (it ends early) read as
//   zeros;
// - a stream that ends short of extracted_size is sound, and the rest of the
//   item reads as zeros;
// - an item with compressed_size 0 is not inflated at all: it is sound and
//   reads as extracted_size zeros.
// A stream fed only zeros never ends once it has made more than a stored
// block's worth of output from them: every code then decodes the same way,
// a literal or a match again and again (an end of block would have come at
// once, and the zeros after it make a stored block whose lengths disagree).
// So past PAK_ZEROS_DECIDE bytes made from zeros the item is judged failed
// there, as the single call would judge it at the end, and a few hundred
// bytes of archive cannot make it inflate gigabytes first.
// Feeding the same bytes in pieces gives exactly that decision.
#ifndef PAK_ITEM_READER_H
#define PAK_ITEM_READER_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "inflate_fast.h"
#include "format.h"

constexpr uint64_t PAK_ZEROS_DECIDE = uint64_t(1) << 20;

enum {
  PAK_ITEM_FAILED = -1,  // the item does not inflate within its sizes
  PAK_ITEM_DONE = 0,     // the stream ended: the item is sound
  PAK_ITEM_MORE = 1,     // call again
};

// Which decoder inflates an item: the fast one (inflate_fast.h) until it
// stops short of the stream's end, then zlib from the start of that block;
// zlib alone when a block hook is set or the fast one has no memory.
enum class PakDecoder {
  kUndecided,
  kFast,
  kHandingOver,  // the fast decoder's last bytes go out, then zlib's
  kZlib,
};

// The inflation of one item, fed by the caller.
struct PakItemInflater {
  z_stream zs{};
  bool started = false;     // inflateInit2 has run
  uint64_t in_left = 0;     // declared compressed bytes not yet fed
  uint64_t out_left = 0;    // space left of extracted_size
  uint64_t produced = 0;    // inflated bytes so far
  uint64_t from_zeros = 0;  // of those, made while fed zeros past the archive's end
  uint64_t taken = 0;       // declared bytes fed so far, zeros included
  bool no_memory = false;   // FAILED because zlib ran out of memory, not the stream
  int state = PAK_ITEM_MORE;
  // When set, called at every boundary between two blocks of the stream: in
  // and out are the stored bytes taken and the bytes made up to there, and
  // zs->data_type & 7 counts the bits of the byte before in that are still to
  // come. Set by those who keep access points into the item (random_access.h);
  // the output and the decision are the same either way.
  void (*at_block)(void* context, z_stream* zs, uint64_t in, uint64_t out) = nullptr;
  void* block_context = nullptr;
  // When set, told of block starts the fast decoder has passed, now and then
  // (after each of its runs, where the block it stands in is a new one): bit
  // counts from the item's first stored bit, out is the output before the
  // block, and window holds the window_len bytes just before out (up to 32
  // KiB). With it, at_block is told only of the boundaries in zlib's part,
  // and the fast decoder inflates as it does without either hook.
  void (*at_fast_block)(void* context, uint64_t bit, uint64_t out, const uint8_t* window,
                        size_t window_len) = nullptr;
  // Items are inflated by the fast decoder (inflate_fast.h), whose buffers
  // are kept from item to item, until it hands over to zlib; with at_block
  // set, zlib inflates all of the item.
  std::unique_ptr<PakFastInflate> fast;
  PakDecoder decoder = PakDecoder::kUndecided;
  const uint8_t* held = nullptr;  // stored bytes zlib takes before the caller's
  size_t held_len = 0;
  uint64_t skip = 0;  // bytes zlib makes again that were handed out already
  // Set for a call that may lend bytes: what the fast decoder made is then
  // handed out where it lies (lent, lent_len), valid until the next call,
  // rather than copied into the caller's space.
  bool lend = false;
  const uint8_t* lent = nullptr;
  size_t lent_len = 0;
  // The fast decoder takes its large buffers for this item (roomyFast_pak).
  bool roomy = false;
};

// Prepares *inf for item. Returns 0, or -1 when zlib cannot (no memory).
int startInflater_pak(PakItemInflater* inf, const PakItem& item);

// Prepares *inf for item part way through its stream, at the start of a
// block that the item's inflation passed before: bit counts from the item's
// first stored bit, out is the output before that block, and window the
// window_len bytes just before out (32 KiB, or all of out where it is
// less). The fast decoder goes on from there, handing over to zlib as it
// does from the start; the caller feeds stored bytes from byte bit / 8 on.
// Only for an item already found sound: the decision is that of the part
// from there on. Returns 0, or -1 when there is no memory.
int resumeInflaterAt_pak(PakItemInflater* inf, const PakItem& item, uint64_t bit, uint64_t out,
                         const uint8_t* window, size_t window_len);

// Inflates from *in (*in_len bytes of the item's stored data, taken in order
// from its first byte) into out (out_cap bytes of space); advances *in and
// *in_len past what was used and sets *out_len to the bytes produced. Bytes
// past the item's compressed_size are left unused. archive_ended says that
// the archive holds no more of the item's bytes than those given: the rest of
// compressed_size is then fed as zeros. Returns PAK_ITEM_MORE until the
// decision is made, then PAK_ITEM_DONE or PAK_ITEM_FAILED (and the same on
// every later call). MORE with *in_len left 0 asks for more input; MORE with
// input left asks for more space.
int inflateItem_pak(PakItemInflater* inf, const uint8_t** in, size_t* in_len, bool archive_ended,
                    uint8_t* out, size_t out_cap, size_t* out_len);

// Releases the zlib state; *inf may be started again afterwards.
void endInflater_pak(PakItemInflater* inf);

// The stored size from which an item read front to back from a file is a
// large one (PakItemReader::roomy).
constexpr uint64_t PAK_ROOMY_STORED = uint64_t(4) << 20;

// One item of an archive that can be read at an offset (a file), read in
// pieces with pread. Holds one piece of input.
struct PakStream;
struct PakItemReader {
  int fd = -1;
  // An archive read front to back (stream.h): set after openItemReader_pak,
  // with the item's number there; its bytes then come from the stream.
  PakStream* stream = nullptr;
  size_t stream_item = 0;
  uint64_t next_offset = 0;  // where the next stored piece is read from
  uint64_t stored_left = 0;  // stored bytes of the item not yet read
  bool archive_ended = false;
  // Set by an owner that can spare the memory: an item of at least
  // PAK_ROOMY_STORED stored bytes read from the file (no stream) is
  // inflated with the fast decoder's large buffers, kept for the items after.
  bool roomy = false;
  std::unique_ptr<uint8_t[]> in;
  const uint8_t* in_next = nullptr;
  size_t in_len = 0;
  PakItemInflater inflater;
};

// The offset of an item's stored data: 40 + header compressed_size +
// position, which may pass 4 GiB.
uint64_t itemOffset_pak(const PakHeader& header, const PakItem& item);

// How many of the compressed_size stored bytes that begin at offset lie past
// the end of an archive of archive_size bytes: the bytes an item whose
// archive was cut short reads as zeros, whatever its stream makes of them.
uint64_t storedBytesMissing_pak(uint64_t archive_size, uint64_t offset, uint64_t compressed_size);

// Prepares *reader for item of the archive open at fd. Returns 0, or -1 when
// there is no memory for the piece buffer or zlib's state.
int openItemReader_pak(PakItemReader* reader, int fd, const PakHeader& header, const PakItem& item);

// The same for an item whose stored bytes begin at offset of the archive.
int openItemReaderAt_pak(PakItemReader* reader, int fd, uint64_t offset, const PakItem& item);

// Inflates the next piece of the item into out (out_cap bytes, at least 1),
// setting *out_len. Returns PAK_ITEM_MORE (call again), PAK_ITEM_DONE (the
// stream has ended; the bytes of extracted_size past reader->inflater.produced
// are zeros, which the caller adds) or PAK_ITEM_FAILED. A read error of the
// archive counts as its end, as a short file does.
int readItemPiece_pak(PakItemReader* reader, uint8_t* out, size_t out_cap, size_t* out_len);

// The same, handing the piece out where it lies: in the fast decoder's own
// buffer where it made the bytes there, else in scratch (scratch_cap bytes,
// at least 1). *data stays valid until the next call on reader.
int readItemView_pak(PakItemReader* reader, uint8_t* scratch, size_t scratch_cap,
                     const uint8_t** data, size_t* len);

void closeItemReader_pak(PakItemReader* reader);

#endif  // PAK_ITEM_READER_H
