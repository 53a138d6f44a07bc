// The buffers of the sizes the archive declares.
//
// Small buffers come from calloc. Large ones are anonymous mappings, advised
// to use transparent huge pages, and the last two released are kept for the
// next items: every item of this design takes two buffers of its own size, and
// a fresh page costs a fault and the kernel's zeroing, which on a large item
// is far more than clearing memory that is already there.
//
// A kept mapping must read as zeros again before it is handed out, without
// clearing memory that was never written: that would make a huge declared
// size cost memory. Whatever fills a buffer (the archive read, the inflation)
// writes a prefix of it, so on release the buffer is scanned back from the end
// of its declared size to its last non-zero byte, and on reuse only the bytes
// up to there are cleared; they were all written. A buffer whose last
// kScanLimit bytes are all zero is unmapped instead of kept.
//
// Under AddressSanitizer every buffer comes from calloc, so that its bounds
// are checked and its allocator's limits apply.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "extract.h"
#include "messages.h"

#if defined(__SANITIZE_ADDRESS__)
#define PAK_MAP_BUFFERS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAK_MAP_BUFFERS 0
#endif
#endif
#ifndef PAK_MAP_BUFFERS
#define PAK_MAP_BUFFERS 1
#endif

namespace {

constexpr size_t kMapAt = size_t(1) << 20;  // smaller buffers come from calloc
constexpr size_t kScanLimit = 64 * 1024;    // how far back a release looks
constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
constexpr int kKept = 2;

struct KeptMapping {
  uint8_t* base = nullptr;
  size_t mapped = 0;  // length of the mapping
  size_t dirty = 0;   // bytes from base that may be non-zero
};

KeptMapping kept[kKept];

size_t pageRound(size_t size) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

size_t hugeRound(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

// Huge pages only where len covers them whole, so that the last one never
// holds more memory than the buffer asked for.
void adviseHugePages(uint8_t* p, size_t len) {
  uintptr_t start = (uintptr_t(p) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (uintptr_t(p) + len) & ~(kHugePage - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void unmap(KeptMapping* m) {
  if (m->base != nullptr) munmap(m->base, m->mapped);
  *m = KeptMapping{};
}

// The smallest kept mapping that holds size bytes, or nullptr.
KeptMapping* bestFit(size_t size) {
  KeptMapping* best = nullptr;
  for (KeptMapping& m : kept)
    if (m.base != nullptr && m.mapped >= size && (best == nullptr || m.mapped < best->mapped))
      best = &m;
  return best;
}

KeptMapping* largestKept() {
  KeptMapping* largest = nullptr;
  for (KeptMapping& m : kept)
    if (m.base != nullptr && (largest == nullptr || m.mapped > largest->mapped)) largest = &m;
  return largest;
}

}  // namespace

Buffer allocBuffer(uint32_t size) {
  if (!PAK_MAP_BUFFERS || size < kMapAt)
    return Buffer(static_cast<uint8_t*>(calloc(size == 0 ? 1 : size, 1)));

  if (KeptMapping* m = bestFit(size)) {
    uint8_t* p = m->base;
    size_t mapped = m->mapped;
    // All of the dirty prefix, also past size: the release of this use scans
    // only up to size and would lose track of the rest.
    memset(p, 0, m->dirty);
    *m = KeptMapping{};
    return Buffer(p, ReleaseBytes{mapped, size});
  }
  // None fits: the largest kept mapping is the one this item replaces. Giving
  // it back first keeps the memory in use to about one item's buffers.
  if (KeptMapping* m = largestKept()) unmap(m);
  // A quarter more address space than asked for, which costs no memory until
  // written, lets a later item that is a little larger reuse the mapping.
  size_t mapped = hugeRound(size_t(size) + size / 4);
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    mapped = pageRound(size);
    p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (p == MAP_FAILED) return Buffer();
  adviseHugePages(static_cast<uint8_t*>(p), size);
  return Buffer(static_cast<uint8_t*>(p), ReleaseBytes{mapped, size});
}

int allocBufferOrFail(Buffer* buffer, uint32_t size, const char* message) {
  *buffer = allocBuffer(size);
  if (*buffer) return 0;
  writeMessage(message);
  return -1;
}

void ReleaseBytes::operator()(uint8_t* p) const {
  if (mapped == 0) {
    free(p);
    return;
  }
  size_t scan_from = declared > kScanLimit ? declared - kScanLimit : 0;
  size_t end = declared;
  while (end > scan_from && p[end - 1] == 0) end--;
  if (end == scan_from) {
    munmap(p, mapped);
    return;
  }
  KeptMapping* slot = nullptr;
  for (KeptMapping& m : kept)
    if (m.base == nullptr) slot = &m;
  if (slot == nullptr) {
    // Keep the larger two of the three.
    slot = &kept[0];
    for (KeptMapping& m : kept)
      if (m.mapped < slot->mapped) slot = &m;
    if (slot->mapped >= mapped) {
      munmap(p, mapped);
      return;
    }
    unmap(slot);
  }
  *slot = KeptMapping{p, mapped, end};
}

void releaseKeptBuffers() {
  for (KeptMapping& m : kept) unmap(&m);
}
