// One conversion timed phase by phase, for bench/compare.sh: the matrix
// loaded as trcvert loads it (reader, heap tuning, input buffer), then
// formatted and written to the CSV as trcvert writes it (closing the file
// included), then formatted once more into /dev/null, which leaves the
// formatting and the stream's handling alone. Prints the three times in
// seconds on one line. Not installed.
// Usage: phase_convert n_traces n_samples file_path [csv_block_bytes]

#include <cstdio>
#include <cstdlib>

#include "bench_files.h"
#include "csv_writer_test_seams.h"
#include "trace_reader.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const size_t block =
      argc == 5 ? std::strtoull(argv[4], nullptr, 10) : kCsvBlockSize;
  bench_files f = open_bench_files(argv);
  std::FILE* null = std::fopen("/dev/null", "w");
  if (f.in == nullptr || f.out == nullptr || null == nullptr) return 2;
  double load = 0;
  trace_matrix m = load_as_trcvert(f, load);
  if (m.rows == nullptr) return 2;
  auto start = std::chrono::steady_clock::now();
  write_whole_trace_csv(f.out, m, {}, block);
  if (std::fclose(f.out) != 0) return 2;
  const double write = seconds_since(start);
  start = std::chrono::steady_clock::now();
  write_whole_trace_csv(null, m, {}, block);
  std::fclose(null);
  const double format = seconds_since(start);
  std::printf("%.3f %.3f %.3f\n", load, write, format);
  return 0;
}
