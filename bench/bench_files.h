// The input and the CSV of one conversion, opened by the names trcvert
// gives them, for the baseline programs that compare.sh runs beside it.

#ifndef TRCVERT_BENCH_FILES_H_
#define TRCVERT_BENCH_FILES_H_

#include <cstdio>
#include <string>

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

#endif  // TRCVERT_BENCH_FILES_H_
