// Baseline for bench/compare.sh: the same files and names as trcvert, but
// the CSV written with one fprintf per sample. Not installed.
// Usage: printf_convert n_traces n_samples file_path

#include <cstdio>

#include "bench_files.h"
#include "trace_reader.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  bench_files f = open_bench_files(argv);
  if (f.in == nullptr || f.out == nullptr) return 2;
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m =
      load_trace_matrix(f.in, f.n_traces, f.n_samples, failure, bytes_read);
  if (m.rows == nullptr) return 2;
  for (int32_t i = 0; i < m.n_traces; ++i)
    for (int32_t j = 0; j < m.n_samples; ++j)
      std::fprintf(f.out, j == m.n_samples - 1 ? "%d\n" : "%d,", m.rows[i][j]);
  std::fclose(f.in);
  return std::fclose(f.out) == 0 ? 0 : 2;
}
