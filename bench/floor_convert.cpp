// The floor under trcvert's design, for bench/compare.sh: the same files,
// the same loading of the whole matrix (reader, heap tuning, input buffer),
// and then as many bytes as the CSV holds written through a "w" stream in
// 1 MiB blocks, but not formatted. What trcvert takes beyond this is the
// formatting. Prints the seconds of the two phases, loading and writing
// (closing the file included), on one line. Not installed.
// Usage: floor_convert n_traces n_samples file_path csv_bytes

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_files.h"
#include "csv_writer.h"
#include "trace_reader.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  bench_files f = open_bench_files(argv);
  uint64_t csv_bytes = std::strtoull(argv[4], nullptr, 10);
  if (f.in == nullptr || f.out == nullptr) return 2;
  double load = 0;
  trace_matrix m = load_as_trcvert(f, load);
  if (m.rows == nullptr) return 2;
  auto start = std::chrono::steady_clock::now();
  // Text-like bytes from the first row, so that nothing is all zeros.
  std::vector<char> block(kCsvBlockSize);
  for (size_t k = 0; k < block.size(); ++k)
    block[k] = static_cast<char>('0' + m.rows[0][k % m.n_samples] % 10);
  for (uint64_t left = csv_bytes; left > 0;) {
    size_t n = left < block.size() ? left : block.size();
    std::fwrite(block.data(), 1, n, f.out);
    left -= n;
  }
  std::fclose(f.in);
  if (std::fclose(f.out) != 0) return 2;
  std::printf("%.3f %.3f\n", load, seconds_since(start));
  return 0;
}
