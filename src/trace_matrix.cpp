/*
 * Computes a matrix's size from its two counts.
 */
#include "trace_matrix.h"

uint64_t trace_matrix_bytes(int32_t n_traces, int32_t n_samples) {
  if (n_traces <= 0 || n_samples <= 0) return 0;
  // Widened before multiplying, since 65536 x 65536 would overflow int32_t.
  return static_cast<uint64_t>(n_traces) * static_cast<uint64_t>(n_samples);
}
