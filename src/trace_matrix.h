// The traces in memory: the table of rows that the reader fills and the
// CSV writer formats.

#ifndef TRCVERT_TRACE_MATRIX_H_
#define TRCVERT_TRACE_MATRIX_H_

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

#endif  // TRCVERT_TRACE_MATRIX_H_
