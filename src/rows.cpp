#include "rows.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "heap_tuning.h"
#include "saturating.h"

namespace {

// malloc's chunks: a size field before the block, aligned to 16 bytes (on
// 32-bit systems too), never smaller than four size fields.
constexpr uint64_t kSizeField = sizeof(size_t);
constexpr uint64_t kChunkAlign = alignof(std::max_align_t) > 2 * sizeof(size_t)
                                     ? alignof(std::max_align_t)
                                     : 2 * sizeof(size_t);
constexpr uint64_t kMinChunk = 4 * sizeof(size_t);

// What the kernel keeps for each mapping of its own (its entry in the
// process's map, charged to a memory cgroup).
constexpr uint64_t kMappingCost = 512;

// A page table's entry for each page of memory used.
constexpr uint64_t kPageTableShare = 512;

// A transparent huge page, which a tuned heap's rows are advised to use.
constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

// The block malloc gives a request of `n` bytes under `threshold`: its
// chunk in the heap, or a mapping of its own, which takes whole pages.
uint64_t block_cost(uint64_t n, uint64_t threshold) {
  const uint64_t chunk = heap_chunk(n);
  if (chunk < threshold) return chunk;
  return round_up(chunk + kSizeField, page_size()) + kMappingCost;
}

uint64_t blocks_cost(int32_t n_blocks, uint64_t n, uint64_t threshold) {
  return saturating_mul(positive(n_blocks), block_cost(n, threshold));
}

void free_rows(uint8_t** rows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) std::free(rows[i]);
  std::free(rows);
}

// The row table and every row, or nothing at all. A table larger than the
// address space can hold (on 32-bit systems) fails as malloc would.
uint8_t** allocate_rows(int32_t n_rows, int32_t n_samples) {
  const uint64_t table_bytes = static_cast<uint64_t>(n_rows) * sizeof(uint8_t*);
  if (table_bytes > PTRDIFF_MAX) return nullptr;
  const auto table_size = static_cast<size_t>(table_bytes);
  const auto row_size = static_cast<size_t>(n_samples);
  const uint64_t heap_bytes = rows_heap_bytes(n_rows, n_samples);
  heap_growth growth = tune_heap_for_rows(n_rows, row_size, heap_bytes);
  auto** rows = static_cast<uint8_t**>(std::malloc(table_size));
  if (rows == nullptr) {
    finish_heap_tuning(growth);
    return nullptr;
  }
  note_allocation(growth, rows, table_size);
  for (int32_t i = 0; i < n_rows; ++i) {
    rows[i] = static_cast<uint8_t*>(std::malloc(row_size));
    if (rows[i] == nullptr) {
      finish_heap_tuning(growth);
      free_rows(rows, i);
      return nullptr;
    }
    note_allocation(growth, rows[i], row_size);
  }
  finish_heap_tuning(growth);
  return rows;
}

}  // namespace

uint64_t trace_matrix_bytes(int32_t n_traces, int32_t n_samples) {
  if (n_traces <= 0 || n_samples <= 0) return 0;
  return static_cast<uint64_t>(n_traces) * static_cast<uint64_t>(n_samples);
}

trace_matrix allocate_trace_matrix(int32_t n_traces, int32_t n_samples) {
  trace_matrix m;
  m.n_traces = n_traces;
  m.n_samples = n_samples;
  if (trace_matrix_bytes(n_traces, n_samples) == 0) return m;
  m.rows = allocate_rows(n_traces, n_samples);
  return m;
}

void free_trace_matrix(trace_matrix& matrix) {
  if (matrix.rows != nullptr) free_rows(matrix.rows, matrix.n_traces);
  matrix.rows = nullptr;
}

uint64_t rows_heap_bytes(int32_t n_rows, int32_t n_samples) {
  if (n_rows <= 0 || n_samples <= 0) return 0;
  const uint64_t threshold =
      mmap_threshold_for_rows(n_rows, static_cast<size_t>(n_samples));
  const uint64_t table = heap_chunk(positive(n_rows) * sizeof(uint8_t*));
  const uint64_t row = heap_chunk(positive(n_samples));
  return (table < threshold ? table : 0) +
         (row < threshold ? positive(n_rows) * row : 0);
}

uint64_t rows_memory(int32_t n_rows, int32_t n_samples) {
  if (n_rows <= 0 || n_samples <= 0) return 0;
  const uint64_t threshold =
      mmap_threshold_for_rows(n_rows, static_cast<size_t>(n_samples));
  const uint64_t placed =
      saturating_add(block_cost(positive(n_rows) * sizeof(uint8_t*), threshold),
                     blocks_cost(n_rows, positive(n_samples), threshold));
  // The heap grows in steps padded by what is still to come, or by malloc's
  // own padding, to a whole page; a tuned heap's last huge page is taken
  // whole.
  // The huge page and the page tables (one 512th) are charged by the kernel
  // whenever it can, and so are counted, though no run has been seen to
  // fail without them: where a memory cgroup cannot take a huge page the
  // kernel maps small ones instead, and the page tables, about 2 MiB for
  // 1 GiB of rows, fit in the slack of the other figures (a tmpfs run
  // still converted at 2 MiB below the need). Left out, the need would
  // rest on that slack alone.
  uint64_t padding = kDefaultTopPad + 2 * page_size();
  if (threshold != kDefaultMmapThreshold) padding += kHugePageBytes;
  return saturating_add(placed, padding + placed / kPageTableShare);
}

uint64_t heap_chunk(uint64_t n) {
  return std::max(kMinChunk, round_up(n + kSizeField, kChunkAlign));
}

uint64_t malloc_block_memory(uint64_t n) {
  return block_cost(n, kDefaultMmapThreshold);
}

uint64_t page_size() {
  static const uint64_t size = [] {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint64_t>(page) : uint64_t{4096};
  }();
  return size;
}
