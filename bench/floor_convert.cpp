// The floor under trcvert's design, for bench/compare.sh: the same files,
// the same loading of the whole matrix (reader, heap tuning, input buffer),
// and then as many bytes as the CSV holds written through a "w" stream in
// 1 MiB blocks, but not formatted. What trcvert takes beyond this is the
// formatting. Not installed.
// Usage: floor_convert n_traces n_samples file_path csv_bytes

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_files.h"
#include "csv_writer.h"
#include "trace_reader.h"

namespace {

char g_input_buffer[kInputBufferSize];

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  bench_files f = open_bench_files(argv);
  uint64_t csv_bytes = std::strtoull(argv[4], nullptr, 10);
  if (f.in == nullptr || f.out == nullptr) return 2;
  std::setvbuf(f.in, g_input_buffer, _IOFBF, sizeof g_input_buffer);
  trace_matrix m = load_trace_matrix(f.in, f.n_traces, f.n_samples);
  if (m.rows == nullptr) return 2;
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
  return std::fclose(f.out) == 0 ? 0 : 2;
}
