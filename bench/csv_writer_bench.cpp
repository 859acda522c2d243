// write_trace_csv with the vector formatters where this processor has them
// and with the portable table alone, each formatter by itself, and one
// snprintf per sample, in the same run, on long and on 20-sample rows; the
// writers write to /dev/null so that only formatting and stream handling
// count.
// Run: build/bench/bench/csv_writer_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "csv_writer_test_seams.h"
#include "sample_text.h"

namespace {

struct bench_matrix {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t*> table;
  trace_matrix matrix;
  uint64_t csv_bytes = 0;
};

// Pseudo-random samples of every value; csv_bytes is the text they make.
bench_matrix make_matrix(int32_t n_traces, int32_t n_samples) {
  bench_matrix b;
  uint32_t x = 12345;
  for (int32_t i = 0; i < n_traces; ++i) {
    std::vector<uint8_t> row(static_cast<size_t>(n_samples));
    for (auto& v : row) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(x >> 24);
      b.csv_bytes += v >= 100 ? 4 : v >= 10 ? 3 : 2;
    }
    b.storage.push_back(std::move(row));
  }
  for (auto& row : b.storage) b.table.push_back(row.data());
  b.matrix = {n_traces, n_samples, b.table.data()};
  return b;
}

// The straightforward writer: snprintf of each sample, fwrite of its text.
void write_with_snprintf(std::FILE* out, const trace_matrix& m) {
  char text[8];
  for (int32_t i = 0; i < m.n_traces; ++i) {
    for (int32_t j = 0; j < m.n_samples; ++j) {
      int n =
          std::snprintf(text, sizeof text,
                        j == m.n_samples - 1 ? "%d\n" : "%d,", m.rows[i][j]);
      std::fwrite(text, 1, static_cast<size_t>(n), out);
    }
  }
}

template <void (*write)(std::FILE*, const trace_matrix&)>
void run(benchmark::State& state) {
  bench_matrix b = make_matrix(static_cast<int32_t>(state.range(0)),
                               static_cast<int32_t>(state.range(1)));
  std::FILE* out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    write(out, b.matrix);
    std::fflush(out);
  }
  std::fclose(out);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * b.csv_bytes));
  state.counters["ns/sample"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * state.range(0) * state.range(1),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void write_fast(std::FILE* out, const trace_matrix& m) {
  write_whole_trace_csv(out, m);
}

void write_table_only(std::FILE* out, const trace_matrix& m) {
  write_whole_trace_csv(out, m, nullptr, kCsvBlockSize, false);
}

// write_trace_csv as the program runs it: the vector formatter for long rows
// where the processor has it.
void BM_write_trace_csv(benchmark::State& state) { run<write_fast>(state); }
// The same with the portable table formatter alone.
void BM_write_trace_csv_table(benchmark::State& state) {
  run<write_table_only>(state);
}
// Times `format_once`, which formats `samples` samples into memory, and
// reports the time a sample; skipped where the formatter is missing.
template <typename F>
void time_formatting(benchmark::State& state, bool available, size_t samples,
                     F format_once) {
  if (!available) {
    state.SkipWithError("this processor has no vector formatter");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_once());
    benchmark::ClobberMemory();
  }
  state.counters["ns/sample"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(samples),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

sample_formatter table_formatter() { return format_samples_portable; }

// Each sample formatter alone on one row, every row length forced.
template <sample_formatter (*formatter)()>
void BM_format(benchmark::State& state) {
  sample_formatter format = formatter();
  const auto n = static_cast<size_t>(state.range(0));
  bench_matrix b = make_matrix(1, static_cast<int32_t>(n));
  std::vector<char> text(n * kMaxSampleText + kSampleTextSlack);
  time_formatting(state, format != nullptr, n,
                  [&] { return format(text.data(), b.matrix.rows[0], n); });
}
// The line formatters alone on 200 rows laid end to end, as the writer
// batches rows shorter than the vector sample formatter's threshold.
template <bool vector>
void BM_format_lines(benchmark::State& state) {
  line_formatter format =
      vector ? vector_line_formatter() : format_lines_portable;
  const auto n = static_cast<size_t>(state.range(0));
  const size_t rows = 200;
  bench_matrix b = make_matrix(1, static_cast<int32_t>(rows * n));
  std::vector<char> text(rows * n * kMaxSampleText + kSampleTextSlack);
  time_formatting(state, format != nullptr, rows * n, [&] {
    return format(text.data(), b.matrix.rows[0], rows, n);
  });
}
void BM_snprintf_per_sample(benchmark::State& state) {
  run<write_with_snprintf>(state);
}

// Long traces, and many short ones.
BENCHMARK(BM_write_trace_csv)->Args({2000, 5000})->Args({500000, 20});
BENCHMARK(BM_write_trace_csv_table)->Args({2000, 5000})->Args({500000, 20});
BENCHMARK(BM_format<avx512_sample_formatter>)->Arg(20)->Arg(64)->Arg(5000);
BENCHMARK(BM_format<avx2_sample_formatter>)->Arg(20)->Arg(64)->Arg(5000);
BENCHMARK(BM_format<table_formatter>)->Arg(20)->Arg(64)->Arg(5000);
BENCHMARK(BM_format_lines<true>)->Arg(20);
BENCHMARK(BM_format_lines<false>)->Arg(20);
BENCHMARK(BM_snprintf_per_sample)->Args({2000, 5000})->Args({500000, 20});

}  // namespace

BENCHMARK_MAIN();
