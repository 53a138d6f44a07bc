// SPDX-License-Identifier: MIT
// inflate_decoders ARCHIVE.pak [ROUNDS [NAME]]: how fast each raw deflate decoder
// inflates every file item of an archive on one thread, in memory: zlib (one
// call per item, as inflate_pak), the item reader (its pieces, the decision
// included), libdeflate (whole buffers) and, where built with it, ISA-L's
// igzip. The decoders take turns round by round; each one's least processor
// time is printed with its ratio to zlib's. With NAME, only the decoders whose
// name begins with it run (for a profile of one), with ratios to the first.
#include <libdeflate.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "item_reader.h"
#include "stream.h"
#ifdef PAK_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

struct Item {
  PakItem record;
  std::vector<uint8_t> stored;
};

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Each decoder inflates one item into out (room for its extracted_size) and
// says whether it was sound.
bool withZlib(const Item& it, uint8_t* out) {
  return inflate_pak(it.stored.data(), it.record.compressed_size, out, it.record.extracted_size) ==
         0;
}

// Items the item reader's fast decoder handed to zlib, in the last round.
uint64_t handed_over = 0;

bool withItemReader(const Item& it, uint8_t* out) {
  static PakItemInflater inf;
  if (startInflater_pak(&inf, it.record) != 0) return false;
  const uint8_t* next = it.stored.data();
  size_t left = it.stored.size(), at = 0;
  int state = PAK_ITEM_MORE;
  while (state == PAK_ITEM_MORE) {
    size_t room = it.record.extracted_size - at;
    if (room > PAK_PIECE_SIZE) room = PAK_PIECE_SIZE;
    size_t made = 0;
    state = inflateItem_pak(&inf, &next, &left, true, out + at, room, &made);
    at += made;
  }
  endInflater_pak(&inf);
  if (inf.decoder != PakDecoder::kFast) handed_over++;
  return state == PAK_ITEM_DONE;
}

bool withLibdeflate(const Item& it, uint8_t* out) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t in_used, out_made;
  return libdeflate_deflate_decompress_ex(d, it.stored.data(), it.stored.size(), out,
                                          it.record.extracted_size, &in_used,
                                          &out_made) == LIBDEFLATE_SUCCESS;
}

#ifdef PAK_WITH_ISAL
bool withIsal(const Item& it, uint8_t* out) {
  static inflate_state state;
  isal_inflate_init(&state);
  state.next_in = const_cast<uint8_t*>(it.stored.data());
  state.avail_in = uint32_t(it.stored.size());
  state.next_out = out;
  state.avail_out = it.record.extracted_size;
  state.crc_flag = ISAL_DEFLATE;
  return isal_inflate_stateless(&state) == ISAL_DECOMP_OK;
}
#endif

struct Decoder {
  const char* name;
  bool (*run)(const Item&, uint8_t*);
  double best = 1e30;
  uint64_t failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s ARCHIVE.pak [ROUNDS [NAME]]\n", argv[0]);
    return 2;
  }
  int rounds = argc >= 3 ? atoi(argv[2]) : 5;
  PakArchive archive;
  PakError error;
  if (openArchive_pak(argv[1], &archive, &error) != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], describeError_pak(error).c_str());
    return 1;
  }
  std::vector<Item> items;
  uint64_t total_out = 0, largest = 0;
  const uint8_t* cursor = archive.index;
  uint32_t plen = archive.header.extracted_size;
  std::string name;
  PakItem record;
  while (plen > PAK_ITEM_SIZE && readItem_pak(&cursor, &plen, &record, &name) == 0) {
    if (record.type == ITEM_TYPE_DIRECTORY || record.compressed_size == 0) continue;
    Item it;
    it.record = record;
    it.stored.resize(record.compressed_size);
    size_t got = preadFully_pak(archive.fd, itemOffset_pak(archive.header, record),
                                it.stored.data(), record.compressed_size);
    it.stored.resize(got);
    total_out += record.extracted_size;
    if (record.extracted_size > largest) largest = record.extracted_size;
    items.push_back(std::move(it));
  }
  closeArchive_pak(&archive);
  std::unique_ptr<uint8_t[]> out(new uint8_t[largest + 1]);

  std::vector<Decoder> decoders = {
      {"zlib", withZlib}, {"item reader", withItemReader}, {"libdeflate", withLibdeflate}};
#ifdef PAK_WITH_ISAL
  decoders.push_back({"isa-l", withIsal});
#endif
  if (argc == 4) {
    std::vector<Decoder> chosen;
    for (const Decoder& d : decoders)
      if (strncmp(d.name, argv[3], strlen(argv[3])) == 0) chosen.push_back(d);
    if (chosen.empty()) {
      fprintf(stderr, "%s: no decoder named %s\n", argv[0], argv[3]);
      return 2;
    }
    decoders = chosen;
  }
  for (int r = 0; r < rounds; r++) {
    handed_over = 0;
    for (Decoder& d : decoders) {
      uint64_t failed = 0;
      double t0 = cpuSeconds();
      for (const Item& it : items)
        if (!d.run(it, out.get())) failed++;
      double t = cpuSeconds() - t0;
      if (t < d.best) d.best = t;
      d.failed = failed;
    }
  }
  printf("%zu items, %.1f MiB inflated, least of %d rounds\n", items.size(),
         double(total_out) / (1 << 20), rounds);
  for (const Decoder& d : decoders)
    printf("  %-12s %7.3f s  %7.1f MiB/s  %.3f x %s  %llu refused\n", d.name, d.best,
           double(total_out) / (1 << 20) / d.best, d.best / decoders[0].best, decoders[0].name,
           (unsigned long long)d.failed);
  printf("  the item reader handed %llu items to zlib\n", (unsigned long long)handed_over);
  return 0;
}
