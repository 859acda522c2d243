// Baseline for bench/compare.sh: the same files and names as trcvert, but
// the CSV written with one fprintf per sample. Not installed.
// Usage: printf_convert n_traces n_samples file_path

#include <cstdio>

#include "trace_reader.h"
#include "trcvert.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int32_t n_traces = parse_count(argv[1]);
  int32_t n_samples = parse_count(argv[2]);
  std::string in_path =
      compose_trace_path(argv[3], n_traces, kInputPathTemplate);
  std::string out_path =
      compose_trace_path(argv[3], n_traces, kOutputPathTemplate);
  std::FILE* in = std::fopen(in_path.c_str(), "rb");
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  if (in == nullptr || out == nullptr) return 2;
  trace_matrix m = load_trace_matrix(in, n_traces, n_samples);
  if (m.rows == nullptr) return 2;
  for (int32_t i = 0; i < n_traces; ++i)
    for (int32_t j = 0; j < n_samples; ++j)
      std::fprintf(out, j == n_samples - 1 ? "%d\n" : "%d,", m.rows[i][j]);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 2;
}
