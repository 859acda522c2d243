// Binary trace file reader and the in-memory trace matrix.
//
// A binary trace file is the bare concatenation of traces of equal length,
// one unsigned byte per sample, with no header: the caller supplies the shape.
// load_trace_matrix reads it into a table of separately allocated rows.

#ifndef TRCVERT_TRACE_READER_H_
#define TRCVERT_TRACE_READER_H_

#include <cstdint>
#include <cstdio>
#include <functional>

#include "obtainable_memory.h"

// Called now and then with the number of bytes (or samples) done so far.
using progress_callback = std::function<void(uint64_t bytes_done)>;

// Progress is reported about every this many bytes or samples, not per row.
constexpr uint64_t kProgressStep = uint64_t{4} << 20;

// Calls `progress` once `done` has reached `next_report`, and sets the next
// report a step further on.
inline void step_progress(const progress_callback& progress, uint64_t done,
                          uint64_t& next_report) {
  if (!progress || done < next_report) return;
  progress(done);
  next_report = done + kProgressStep;
}

// A loaded trace file: n_traces rows of n_samples samples each.
// rows is null when either count is zero or below (nothing is allocated then)
// and after a failed allocation.
struct trace_matrix {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  uint8_t** rows = nullptr;
  // Bytes the file delivered into the rows; samples past them hold 0.
  uint64_t bytes_read = 0;
  // The matrix did not fit in memory; rows is null.
  bool allocation_failed = false;
};

// Bytes the counts cover: n_traces x n_samples, or 0 when either is <= 0.
uint64_t trace_matrix_bytes(int32_t n_traces, int32_t n_samples);

// Memory the matrix needs: the samples plus the row table and the
// allocator's cost of each row.
uint64_t trace_matrix_footprint(int32_t n_traces, int32_t n_samples);

// Reads n_traces rows of n_samples bytes from `in`, one block read per row.
// A short file leaves the rest zero and stops reading, as does a read error
// (which the caller sees through ferror(in)). Neither opens nor closes `in`.
// A matrix whose footprint exceeds `memory_room` bytes is refused before
// anything is allocated or read; so is one whose allocation fails.
trace_matrix load_trace_matrix(std::FILE* in, int32_t n_traces,
                               int32_t n_samples,
                               const progress_callback& progress = {},
                               uint64_t memory_room = obtainable_memory());

// Allocates n_traces rows of n_samples bytes, as load_trace_matrix does,
// and reads nothing into them (they are not cleared).
trace_matrix allocate_trace_matrix(int32_t n_traces, int32_t n_samples,
                                   uint64_t memory_room);

// Reads the next m.n_traces rows from `in` into the rows `m` already holds,
// as load_trace_matrix reads them (a short file or a read error leaves the
// rest zero and stops), and sets m.bytes_read to what arrived. One set of
// rows can so take a file in turns.
void read_trace_rows(std::FILE* in, trace_matrix& m,
                     const progress_callback& progress = {});

// Releases the rows and the row table. The program itself never calls this:
// the matrix lives until the process ends.
void free_trace_matrix(trace_matrix& matrix);

#endif  // TRCVERT_TRACE_READER_H_
