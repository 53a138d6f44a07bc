// SPDX-License-Identifier: MIT
// A raw deflate decoder for one thread, faster than zlib's, that stops at
// any symbol and resumes, and that never hands out a byte zlib would not.
//
// It keeps its own input and output: the stored bytes from the start of the
// block being decoded on (the input buffer grows up to PAK_FAST_IN_MAX for a
// block that fills it), and the output from 32 KiB before the first byte
// not yet handed out; an item held whole whose declared size fits the
// caller's space is decoded straight into that space (decodeFastWhole_pak),
// with no byte written past the declared size. Whenever it meets something
// it does not take, runs out of declared space or of input for good, or
// meets a block larger than its input buffer can grow to, it stops at the
// start of the current block and hands the item over to zlib, which goes on from there
// (inflatePrime for the bits of the block's first byte, inflateSetDictionary for the 32 KiB before
// it, so that zlib's window and its reach back are those of one call). It never takes what zlib
// refuses, so every byte it made before that point is one that zlib makes too, and zlib's verdict
// over the rest is that of one call over the whole item. Where the rules of deflate decoders
// differ, and how zlib's wins:
// - Incomplete or over-subscribed codes. zlib refuses over-subscribed codes,
//   and incomplete ones except a literal/length or distance code whose codes
//   are all of length 1 (one symbol) or that has no codes at all; an unused
//   code in one is an invalid code when it comes. The tables here follow that
//   rule, and an unused code is an entry that stops for zlib. Stricter still:
//   a code-length code with no codes (which zlib takes, reading each length
//   as 0 until the missing end-of-block code fails it) stops for zlib.
// - A distance before the stream's start: stops for zlib, which refuses it.
// - A code-length repeat with nothing to repeat, or past the last length;
//   more than 286 length or 30 distance codes; no end-of-block code; block
//   type 3; length symbols 286 and 287, distance symbols 30 and 31 (only a
//   fixed block has codes for them): stops for zlib, which refuses them.
// - A stored block whose length check fails: stops for zlib, which refuses it.
// - The end of the input inside a block, its header or a stored length: bits
//   past the held input read as zeros here, so a symbol that used any is
//   taken back; with more input to come the decoder waits for it, else it
//   stops for zlib, which sees the zeros an archive that ended early gives,
//   or the stream's end.
// - Output past the declared size: the symbol that would pass it stops for
//   zlib, whose piecewise rules decide (item_reader.cpp).
#ifndef PAK_INFLATE_FAST_H
#define PAK_INFLATE_FAST_H

#include <cstddef>
#include <cstdint>
#include <memory>

enum {
  PAK_FAST_DONE = 0,        // the final block has ended
  PAK_FAST_NEED_INPUT = 1,  // the held input is used up
  PAK_FAST_NEED_ROOM = 2,   // the output buffer is full: hand out, then go on
  PAK_FAST_ZLIB = 3,        // stopped for zlib to go on from the block's start
};

constexpr size_t PAK_FAST_IN_SIZE = size_t(128) << 10;
constexpr size_t PAK_FAST_IN_MAX = size_t(1) << 20;
constexpr size_t PAK_FAST_OUT_SIZE = size_t(128) << 10;
constexpr size_t PAK_FAST_WINDOW = size_t(32) << 10;
// The buffers' sizes for a large item read front to back: each slide then
// moves 32 KiB per MiB made, and the input moves as rarely.
constexpr size_t PAK_FAST_ROOMY_SIZE = size_t(1) << 20;

struct PakFastInflate {
  // The sizes of the input and output buffers, set when they are made (the
  // first start); the input's grows as in_max allows. Smaller ones serve
  // tests; the output buffer takes at least PAK_FAST_WINDOW + 264 bytes.
  size_t in_size = PAK_FAST_IN_SIZE;
  size_t out_size = PAK_FAST_OUT_SIZE;
  // What the input buffer may grow to when one block fills it (at least
  // in_size; in_size itself keeps it from growing).
  size_t in_max = PAK_FAST_IN_MAX;

  // Input: in[0] is stored byte in_base of the item; bytes [0, in_end) are
  // held, followed by zeros.
  std::unique_ptr<uint8_t[]> in;
  uint64_t in_base = 0;
  size_t in_end = 0;
  uint64_t bit = 0;  // the next bit to read, counted from in[0]

  // Output: out[0] is output byte out_base; [0, made) are decoded and
  // [given, made) not yet handed out.
  std::unique_ptr<uint8_t[]> out;
  uint64_t out_base = 0;
  size_t made = 0;
  size_t given = 0;

  // The current block: where it starts in the input (bits from the item's
  // first stored byte) and in the output.
  uint64_t block_bit = 0;
  uint64_t block_out = 0;
  // The 32 KiB before block_out, once out no longer holds them.
  std::unique_ptr<uint8_t[]> window;
  bool window_saved = false;

  int mode = 0;  // at a block header, in a stored block, in a coded block, done
  bool last = false;
  uint32_t stored_left = 0;

  std::unique_ptr<uint32_t[]> litlen;  // the coded block's tables
  std::unique_ptr<uint32_t[]> dist;
  uint32_t lit_mask = 0;  // the index bits of their main tables, as masks
  uint32_t dist_mask = 0;
  bool fixed_loaded = false;  // the tables hold the fixed codes
};

// Makes the buffers once (they are kept across items) and readies *f for a
// new stream. Returns 0, or -1 when there is no memory.
int startFast_pak(PakFastInflate* f);

// Before a start: where *f has the default sizes, its input and output
// buffers become PAK_FAST_ROOMY_SIZE bytes, made anew at the start and kept
// that size for the items after. Sizes a caller set otherwise stay.
void roomyFast_pak(PakFastInflate* f);

// How many more stored bytes *f can hold now (after moving what it keeps to
// the front, or growing the buffer); 0 when the current block fills the
// whole input buffer and it can grow no more.
size_t fastSpace_pak(PakFastInflate* f);

// Appends n stored bytes (at most fastSpace_pak).
void feedFast_pak(PakFastInflate* f, const uint8_t* data, size_t n);

// The same for n bytes the caller has written at in + in_end itself.
void fedFast_pak(PakFastInflate* f, size_t n);

// Decodes what the held input allows, without passing out_limit bytes of
// output in all. input_final says no more input will come. Returns one of
// PAK_FAST_*.
int decodeFast_pak(PakFastInflate* f, uint64_t out_limit, bool input_final);

// Decodes a whole stream, all of whose stored bytes *f holds (nothing made
// yet), straight into dst, the size bytes of space it has in all. Returns
// PAK_FAST_DONE, with f->out_base the bytes of dst made, or PAK_FAST_ZLIB,
// with f->out_base (= f->block_out) the bytes of dst before the block zlib
// goes on from, as decodeFast_pak would have made them, and the window
// before them kept in *f. The bytes of dst past f->out_base are the
// caller's again. Either way f->out holds nothing.
int decodeFastWhole_pak(PakFastInflate* f, uint8_t* dst, size_t size);

// Drops what was handed out, keeping 32 KiB of history, so that decoding can
// go on into the space freed.
void slideFast_pak(PakFastInflate* f);

// The 32 KiB (fewer at the stream's start) before block_out, and their count.
const uint8_t* fastWindow_pak(const PakFastInflate* f, size_t* len);

#endif  // PAK_INFLATE_FAST_H
