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

// M_TOP_PAD is an int: larger matrices grow the heap in steps of this.
constexpr uint64_t kMaxTopPad = uint64_t{1} << 30;

// A padding this small could be used up between two checks and then asked
// for once more: below it the heap grows by what each allocation needs.
constexpr uint64_t kMinTopPad = 2 * kHeapCheckBytes;

#ifdef TRCVERT_TUNE_HEAP
uintptr_t heap_end() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

// Whole huge pages within [begin, end).
void advise_range(uintptr_t begin, uintptr_t end) {
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The heap's next step takes the allocation that needs it, this padding,
// and a few bytes more: the padding is what the allocations still need
// beyond what the heap has grown by and that allocation.
void pad_next_step(heap_growth& g, uintptr_t end) {
  uint64_t grown = end - g.start + g.row_size;
  uint64_t pad = g.need > grown ? g.need - grown : 0;
  if (pad > kMaxTopPad) pad = kMaxTopPad;
  if (pad < kMinTopPad) pad = 0;
  if (pad == g.top_pad) return;
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  g.top_pad = pad;
}
#endif

bool tuned(int32_t n_rows, size_t row_size) {
  return n_rows > 0 &&
         static_cast<uint64_t>(n_rows) * row_size >= kMinTunedBytes;
}

}  // namespace

heap_growth tune_heap_for_rows(int32_t n_rows, size_t row_size,
                               uint64_t heap_bytes) {
  heap_growth g;
#ifdef TRCVERT_TUNE_HEAP
  if (!tuned(n_rows, row_size)) return g;
  g.advised_end = g.start = heap_end();
  g.active = true;
  // Rows this long are mapped on their own whatever the threshold: the
  // heap is left as it is.
  if (row_size >= kMaxMmapThreshold) return g;
  mallopt(M_MMAP_THRESHOLD,
          static_cast<int>(mmap_threshold_for_rows(n_rows, row_size)));
  g.need = heap_bytes;
  g.row_size = row_size;
  g.top_pad = UINT64_MAX;
  pad_next_step(g, g.start);
#else
  (void)n_rows;
  (void)row_size;
  (void)heap_bytes;
#endif
  return g;
}

size_t mmap_threshold_for_rows(int32_t n_rows, size_t row_size) {
#ifdef TRCVERT_TUNE_HEAP
  // Small matrices gain nothing worth a system call; rows this long are
  // mapped whatever the threshold (glibc's bound for it on 64-bit systems).
  if (tuned(n_rows, row_size) && row_size < kMaxMmapThreshold)
    return row_size + 4096;
#else
  (void)n_rows;
  (void)row_size;
#endif
  return kDefaultMmapThreshold;
}

void finish_heap_tuning(heap_growth& g) {
#ifdef TRCVERT_TUNE_HEAP
  // Rows mapped on their own whatever the threshold changed nothing.
  if (g.active && g.row_size > 0) {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kDefaultMmapThreshold));
    mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
  }
  g.active = false;
#else
  (void)g;
#endif
}

void advise_huge_pages(heap_growth& g, const void* block, size_t size) {
#ifdef TRCVERT_TUNE_HEAP
  if (!g.active) return;
  uintptr_t end = heap_end();
  if (end > g.advised_end) {
    advise_range(g.advised_end, end);
    g.advised_end = end;
    if (g.need > 0) pad_next_step(g, end);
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
