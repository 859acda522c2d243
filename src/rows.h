// The traces in memory: the table of rows that the reader fills and the
// CSV writer formats, allocating them, and what they cost.
//
// Each row is a malloc allocation of its own, under a table of row
// pointers that is one more. While they are allocated the heap is tuned
// for them (heap_tuning.h, this module's helper: larger steps, rows kept
// out of mmap, huge pages). What they cost is counted here as malloc
// really places them, so that the run's budget (run_budget.h) asks this
// module for the rows' part of a run and the heap is tuned for the same
// figure.

#ifndef TRCVERT_ROWS_H_
#define TRCVERT_ROWS_H_

#include <cstdint>

// A loaded trace file: n_traces rows of n_samples samples each.
// rows is null when either count is zero or below (nothing is allocated then)
// and after a failed allocation.
struct trace_matrix {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  uint8_t** rows = nullptr;
};

// Bytes the counts cover: n_traces x n_samples, or 0 when either is <= 0.
uint64_t trace_matrix_bytes(int32_t n_traces, int32_t n_samples);

// The samples a chunk of trcvert-chunks holds by default: the size that
// converted fastest, on one processor and on four (bench/chunk_sizes.sh),
// from 1,000,000 x 1,000 to 2,000,000 x 20. Its rows and text stay in the
// processors' caches between the reading, the formatting and the writing,
// where a chunk of the whole file takes fresh pages each time.
constexpr uint64_t kDefaultChunkSamples = uint64_t{1} << 20;

// Allocates n_traces rows of n_samples bytes, as load_trace_matrix does,
// and reads nothing into them (they are not cleared): all of them and the
// row table, or none (rows is null, though the counts cover bytes). A table
// larger than the address space can hold (on 32-bit systems) fails as malloc
// would.
trace_matrix allocate_trace_matrix(int32_t n_traces, int32_t n_samples);

// Releases the rows and the row table. The program itself never calls this:
// the matrix lives until the process ends.
void free_trace_matrix(trace_matrix& matrix);

// What one set of `n_rows` rows of `n_samples` takes as malloc places them
// (without the program's buffers): the row table, each row's chunk, the
// heap's padding and the page tables; rows malloc maps on its own each
// take whole pages.
uint64_t rows_memory(int32_t n_rows, int32_t n_samples);

// The row table and rows as chunks of the heap alone: what the heap is
// tuned for before the rows are allocated.
uint64_t rows_heap_bytes(int32_t n_rows, int32_t n_samples);

// The heap's chunk for a request of `n` bytes: a size field before the
// block, aligned to 16 bytes, never smaller than four size fields.
uint64_t heap_chunk(uint64_t n);

// What one block of `n` bytes takes under malloc's own mmap threshold: its
// chunk, or whole pages of a mapping of its own.
uint64_t malloc_block_memory(uint64_t n);

// The system's page, in which mappings and the kernel's copies of files
// are counted.
uint64_t page_size();

#endif  // TRCVERT_ROWS_H_
