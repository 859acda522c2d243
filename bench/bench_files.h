// The input and the CSV of one conversion, opened by the names trcvert
// gives them, and the matrix loaded as trcvert loads it, for the baseline
// programs that compare.sh runs beside it.

#ifndef TRCVERT_BENCH_FILES_H_
#define TRCVERT_BENCH_FILES_H_

#include <chrono>
#include <cstdio>
#include <string>

#include "rows.h"
#include "run_budget.h"
#include "trace_reader.h"
#include "trcvert.h"

struct bench_files {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
};

// From the arguments n_traces n_samples file_path; in or out is null when
// it could not be opened.
inline bench_files open_bench_files(char** argv) {
  bench_files f;
  f.n_traces = parse_count(argv[1]).value_or(0);
  f.n_samples = parse_count(argv[2]).value_or(0);
  std::string in_path =
      compose_trace_path(argv[3], f.n_traces, kInputPathTemplate);
  std::string out_path =
      compose_trace_path(argv[3], f.n_traces, kOutputPathTemplate);
  f.in = std::fopen(in_path.c_str(), "rb");
  f.out = std::fopen(out_path.c_str(), "w");
  return f;
}

// Seconds from `start` to now, for the programs that time their phases.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The matrix loaded from `f.in` as trcvert loads it, through an input buffer
// of the same size; `seconds` is what it took.
inline trace_matrix load_as_trcvert(const bench_files& f, double& seconds) {
  static char input_buffer[kInputBufferSize];
  std::setvbuf(f.in, input_buffer, _IOFBF, sizeof input_buffer);
  const auto start = std::chrono::steady_clock::now();
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m =
      load_trace_matrix(f.in, f.n_traces, f.n_samples, failure, bytes_read);
  seconds = seconds_since(start);
  return m;
}

#endif  // TRCVERT_BENCH_FILES_H_
