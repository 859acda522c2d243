#include "heap_tuning.h"

#include <climits>

#if defined(__GLIBC__) && defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#define TRCVERT_TUNE_HEAP 1
#endif

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Small matrices gain nothing worth a system call.
constexpr uint64_t kMinTunedBytes = uint64_t{16} << 20;

// glibc's upper bound for M_MMAP_THRESHOLD on 64-bit systems.
constexpr size_t kMaxMmapThreshold = size_t{32} << 20;

// M_TOP_PAD is an int: larger matrices grow the heap in steps of this.
constexpr uint64_t kMaxTopPad = uint64_t{1} << 30;

#ifdef TRCVERT_TUNE_HEAP
uintptr_t heap_end() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

// Whole huge pages within [begin, end).
void advise_range(uintptr_t begin, uintptr_t end) {
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
#endif

}  // namespace

heap_growth tune_heap_for_rows(uint64_t total_bytes, size_t row_size) {
  heap_growth g;
#ifdef TRCVERT_TUNE_HEAP
  if (total_bytes < kMinTunedBytes) return g;
  if (row_size < kMaxMmapThreshold)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(row_size + 4096));
  uint64_t pad = total_bytes < kMaxTopPad ? total_bytes : kMaxTopPad;
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  g.advised_end = heap_end();
  g.active = true;
#else
  (void)total_bytes;
  (void)row_size;
#endif
  return g;
}

void advise_huge_pages(heap_growth& g, const void* block, size_t size) {
#ifdef TRCVERT_TUNE_HEAP
  if (!g.active) return;
  uintptr_t end = heap_end();
  if (end > g.advised_end) {
    advise_range(g.advised_end, end);
    g.advised_end = end;
  }
  auto at = reinterpret_cast<uintptr_t>(block);
  // malloc maps blocks of its own above the heap.
  if (block != nullptr && size >= kHugePage && at >= end)
    advise_range(at, at + size);
#else
  (void)g;
  (void)block;
  (void)size;
#endif
}
