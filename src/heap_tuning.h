// Heap tuning for the trace matrix's many row allocations.
//
// Rows stay separate malloc allocations; this only makes them cheap. Before
// the rows are allocated, the heap is told to grow in few large steps, sized
// by what the matrix still needs (at most 1 GiB a step, the last one the
// remainder, so that a matrix which fits the address space is never refused
// for the padding), and to keep rows out of mmap; each stretch the heap then
// grows by, and each row or table that malloc still maps on its own, is
// advised to use transparent huge pages, so that faulting in the rows takes a
// few hundred 2 MiB faults instead of a fault per 4 KiB. On systems without
// these facilities every call here does nothing.

#ifndef TRCVERT_HEAP_TUNING_H_
#define TRCVERT_HEAP_TUNING_H_

#include <cstddef>
#include <cstdint>

// How far the heap has been advised and padded, and what was allocated since.
struct heap_growth {
  uintptr_t advised_end = 0;
  uint64_t unchecked_bytes = 0;
  bool active = false;
  // The heap's end when tuning began, the bytes the allocations need beyond
  // it, the size of one row and the padding last set.
  uintptr_t start = 0;
  uint64_t need = 0;
  size_t row_size = 0;
  uint64_t top_pad = 0;
};

// Prepares the heap for `n_rows` allocations of `row_size` bytes, which with
// the row table take `heap_bytes` of the heap (what malloc does not map on
// its own).
heap_growth tune_heap_for_rows(int32_t n_rows, size_t row_size,
                               uint64_t heap_bytes);

// Gives the heap back malloc's own mmap threshold and padding once the rows
// are allocated, so that later allocations are placed as usual.
void finish_heap_tuning(heap_growth& growth);

// The rows that tuning leaves alone: fewer samples in all, or rows that
// malloc maps on its own whatever the threshold.
constexpr uint64_t kMinTunedBytes = uint64_t{16} << 20;
constexpr size_t kMaxMmapThreshold = size_t{32} << 20;

// malloc's own threshold: blocks of this size or more are mapped on their own.
constexpr size_t kDefaultMmapThreshold = size_t{128} << 10;

// malloc's own padding of each step the heap grows by.
constexpr uint64_t kDefaultTopPad = uint64_t{128} << 10;

// The mmap threshold in force while `n_rows` rows of `row_size` are
// allocated: blocks whose chunk reaches it are mapped on their own.
size_t mmap_threshold_for_rows(int32_t n_rows, size_t row_size);

// Advises what the heap has grown by since the last check, and `block` of
// `size` bytes if it lies outside the heap (malloc mapped it on its own);
// pads the heap's next step by what the allocations still need.
void advise_huge_pages(heap_growth& growth, const void* block, size_t size);

// The heap is checked after every megabyte of allocations, each counted
// with the most malloc adds to it, and after any block large enough to be
// mapped on its own: call this right after each allocation, before the
// memory is written. At most that megabyte is faulted in small pages before
// it is advised.
constexpr uint64_t kHeapCheckBytes = uint64_t{1} << 20;
constexpr uint64_t kMallocOverhead = 32;
inline void note_allocation(heap_growth& growth, const void* block,
                            size_t size) {
  if (!growth.active) return;
  growth.unchecked_bytes += size + kMallocOverhead;
  if (growth.unchecked_bytes < kHeapCheckBytes) return;
  growth.unchecked_bytes = 0;
  advise_huge_pages(growth, block, size);
}

#endif  // TRCVERT_HEAP_TUNING_H_
