#include "csv_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "csv_writer_test_seams.h"
#include "progress_counts.h"
#include "sample_text.h"
#include "test_support.h"

namespace {

// A matrix over `data` (n_traces x n_samples bytes) that the test owns.
struct owned_matrix {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t*> table;
  trace_matrix matrix;
  owned_matrix(const std::string& data, int32_t n_traces, int32_t n_samples) {
    matrix.n_traces = n_traces;
    matrix.n_samples = n_samples;
    for (int32_t i = 0; i < n_traces; ++i) {
      auto begin = data.begin() + static_cast<long>(i) * n_samples;
      storage.emplace_back(begin, begin + n_samples);
      table.push_back(storage.back().data());
    }
    matrix.rows = table.data();
  }
};

// The CSV of `m`; `counts`, where given, counts the samples written;
// without `vector`, through the table formatter alone.
std::string csv_of(const trace_matrix& m, size_t block_size = kCsvBlockSize,
                   progress_counts* counts = nullptr, bool vector = true) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  write_whole_trace_csv(out, m, counts, block_size, vector);
  std::fclose(out);
  std::string csv(text, size);
  std::free(text);
  return csv;
}

struct format_case {
  const char* name;
  std::string bytes;
  int32_t n_traces;
  int32_t n_samples;
  std::string csv;
};

TEST(WriteTraceCsv, FormatsEachTraceAsOneLine) {
  const format_case cases[] = {
      {"example", std::string("\x00\x7f\xff\x01\x02\x03", 6), 2, 3,
       "0,127,255\n1,2,3\n"},
      {"unsigned", std::string("\x00\x80\xff", 3), 1, 3, "0,128,255\n"},
      {"one sample a trace", std::string("\x09\x0a\x63\x64", 4), 4, 1,
       "9\n10\n99\n100\n"},
      {"all zero", std::string(5, '\0'), 1, 5, "0,0,0,0,0\n"},
      {"one trace, one sample", std::string("\xc8", 1), 1, 1, "200\n"},
  };
  for (const auto& c : cases) {
    owned_matrix m(c.bytes, c.n_traces, c.n_samples);
    EXPECT_EQ(csv_of(m.matrix), c.csv) << c.name;
  }
}

TEST(WriteTraceCsv, WritesEveryByteValueAsPrintfWould) {
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  owned_matrix m(all + all, 2, 256);
  EXPECT_EQ(csv_of(m.matrix), reference_csv(all + all, 2, 256));
}

TEST(WriteTraceCsv, NoSamplesOrNoTracesGiveAnEmptyFile) {
  owned_matrix m("abc", 3, 1);
  for (auto shape :
       {std::pair{0, 1}, std::pair{3, 0}, std::pair{-1, 1}, std::pair{3, -1}}) {
    trace_matrix t = m.matrix;
    t.n_traces = shape.first;
    t.n_samples = shape.second;
    EXPECT_EQ(csv_of(t), "");
  }
  trace_matrix no_rows;
  no_rows.n_traces = 3;
  no_rows.n_samples = 3;
  EXPECT_EQ(csv_of(no_rows), "");
}

// Small blocks fill mid-sample-run, mid-row and exactly at a row's end;
// rows around the vector formatter's threshold and width, and enough short
// rows to be formatted in batches laid end to end (and a few left over),
// with the vector formatters and with the table alone. Progress ends at
// every sample, whichever way the rows went.
TEST(WriteTraceCsv, BlockBoundariesNeverChangeTheText) {
  const int32_t shapes[][2] = {{7, 1},    {5, 3},    {3, 17},  {2, 1000},
                               {40, 9},   {3, 63},   {3, 64},  {3, 65},
                               {2, 95},   {2, 97},   {2, 128}, {4100, 1},
                               {1000, 7}, {310, 20}, {70, 63}, {3, 1000}};
  for (bool vector : {true, false}) {
    for (const auto& s : shapes) {
      std::string data =
          pseudo_random_bytes(static_cast<size_t>(s[0]) * s[1], 11);
      owned_matrix m(data, s[0], s[1]);
      std::string expected = reference_csv(data, s[0], s[1]);
      for (size_t block : {1, 4, 5, 6, 7, 8, 11, 16, 63, 64, 129, 4096}) {
        progress_counts counts;
        EXPECT_EQ(csv_of(m.matrix, block, &counts, vector), expected)
            << s[0] << " x " << s[1] << ", block " << block
            << (vector ? "" : ", table only");
        EXPECT_EQ(counts.samples_written.load(),
                  static_cast<uint64_t>(s[0]) * static_cast<uint64_t>(s[1]))
            << s[0] << " x " << s[1] << ", block " << block;
      }
    }
  }
}

TEST(WriteTraceCsv, RowsLongerThanTheBlockStayWhole) {
  const int32_t n = 1 << 20;  // about 3.6 MiB of text on one line
  std::string data = pseudo_random_bytes(2 * static_cast<size_t>(n), 5);
  owned_matrix m(data, 2, n);
  EXPECT_EQ(csv_of(m.matrix), reference_csv(data, 2, n));
}

// Long rows one by one and short rows in batches: once the stream has
// failed, not another block is formatted (their samples are not counted).
TEST(WriteTraceCsv, StopsOnceTheStreamFails) {
  for (auto [n_traces, n_samples] :
       {std::pair{1000, 1000}, std::pair{1000000, 7}}) {
    SCOPED_TRACE(std::to_string(n_traces) + " x " + std::to_string(n_samples));
    std::string data = pseudo_random_bytes(
        static_cast<size_t>(n_traces) * static_cast<size_t>(n_samples), 2);
    owned_matrix m(data, n_traces, n_samples);
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    progress_counts counts;
    write_whole_trace_csv(full, m.matrix, &counts, 4096);
    EXPECT_NE(std::ferror(full), 0);
    // Gave up within the first blocks.
    EXPECT_LT(counts.samples_written.load(), uint64_t{4096} * 4);
    std::fclose(full);
  }
}

// Whole lines into a caller's buffer, as threads of their own format them:
// short rows in batches (and a batch's remainder), rows at the vector
// threshold and long rows, with the vector formatters and the table alone,
// each the reference text and within the bound.
TEST(FormatCsvLines, GivesWholeLinesWithinTheBound) {
  const int32_t shapes[][2] = {{1, 1},    {5, 3},   {300, 20}, {1025, 4},
                               {3, 63},   {3, 64},  {2, 97},   {2, 1000},
                               {4100, 1}, {70, 63}, {1, 5000}};
  for (bool vector : {true, false}) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(std::to_string(s[0]) + " x " + std::to_string(s[1]) +
                   (vector ? "" : ", table only"));
      std::string data =
          pseudo_random_bytes(static_cast<size_t>(s[0]) * s[1], 3);
      owned_matrix m(data, s[0], s[1]);
      const auto n_rows = static_cast<size_t>(s[0]);
      const auto n = static_cast<size_t>(s[1]);
      std::vector<char> out(csv_lines_bound(n_rows, n));
      const csv_line_format f = csv_line_format_for(n, vector);
      char* end = format_csv_lines(out.data(), m.matrix.rows, n_rows, f);
      ASSERT_LE(end, out.data() + out.size() - kSampleTextSlack);
      EXPECT_EQ(std::string(out.data(), end), reference_csv(data, s[0], s[1]));
    }
  }
}

// One writer for several matrices in turn: their lines end to end, the
// bytes handed over counted, the hook told after each block with the
// total so far, and the progress counted over all of them.
TEST(CsvWriter, WritesMatricesInTurnAndCountsWhatItHandsOver) {
  const std::string data = pseudo_random_bytes(300 * 20, 9);
  owned_matrix m(data, 300, 20);
  trace_matrix first = m.matrix;
  first.n_traces = 120;
  trace_matrix second = m.matrix;
  second.rows += 120;
  second.n_traces = 180;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  std::vector<uint64_t> handed;
  progress_counts counts;
  csv_writer w;
  ASSERT_TRUE(make_csv_writer(w, out, 20, 512));
  w.counts = &counts;
  w.after_block = [&](uint64_t bytes) { handed.push_back(bytes); };
  write_trace_csv(w, first);
  EXPECT_EQ(counts.samples_written.load(), 120u * 20);
  write_trace_csv(w, second);
  finish_csv_writer(w);
  std::fclose(out);
  const std::string csv(text, size);
  std::free(text);
  EXPECT_EQ(csv, reference_csv(data, 300, 20));
  EXPECT_EQ(w.bytes_written, csv.size());
  EXPECT_EQ(csv_text_bytes(w), csv.size());
  EXPECT_EQ(counts.samples_written.load(), 300u * 20);
  ASSERT_GT(handed.size(), 2u);
  EXPECT_TRUE(std::is_sorted(handed.begin(), handed.end()));
  EXPECT_EQ(handed.back(), csv.size());
}

TEST(WriteTraceCsv, ReportsABlockItCannotHaveAndWritesNothing) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  // 256 KiB of address space to spare and a block of 64 MiB: more than
  // malloc keeps free (larger blocks are mapped afresh).
  EXPECT_EQ(run_in_limited_child(
                256L << 10,
                [] {
                  char text[16];
                  std::FILE* out = fmemopen(text, sizeof text, "w");
                  csv_writer w;
                  bool had_block = make_csv_writer(w, out, 1, size_t{64} << 20);
                  return !had_block && std::ftell(out) == 0 ? 0 : 1;
                }),
            0);
#endif
}

}  // namespace

namespace {

TEST(WriteTraceCsv, ABlockThatCannotBeCompressedIsAWriteErrorNotAGap) {
  scratch_dir dir;
  std::FILE* out = std::fopen(dir.file("x.csv.gz").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  csv_writer w;
  ASSERT_TRUE(make_csv_writer(w, out, 20, 512));
  ASSERT_TRUE(add_gzip_packer(w));
  // A member's room too small for any member: the library gives nothing.
  w.gzip.room = 8;
  const std::string data = pseudo_random_bytes(100 * 20, 5);
  owned_matrix m(data, 100, 20);
  write_trace_csv(w, m.matrix);
  finish_csv_writer(w);
  EXPECT_TRUE(csv_writer_failed(w));
  EXPECT_EQ(w.failure.kind, failure_kind::write_failed);
  EXPECT_EQ(w.failure.error, EIO);
  EXPECT_NE(std::ferror(out), 0);
  std::fclose(out);
}

}  // namespace
