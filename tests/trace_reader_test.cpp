#include "trace_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "heap_tuning.h"
#include "progress_counts.h"
#include "rows.h"
#include "run_budget.h"
#include "test_support.h"

namespace {

// A read-only stream over `bytes`, positioned at the start.
struct byte_stream {
  std::string bytes;
  std::FILE* file = nullptr;
  explicit byte_stream(std::string b) : bytes(std::move(b)) {
    file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
  }
  ~byte_stream() { std::fclose(file); }
};

std::string row_text(const trace_matrix& m, int32_t i) {
  return std::string(reinterpret_cast<const char*>(m.rows[i]),
                     static_cast<size_t>(m.n_samples));
}

struct load_case {
  const char* name;
  size_t file_size;
  int32_t n_traces;
  int32_t n_samples;
};

TEST(LoadTraceMatrix, FillsRowsInFileOrderAndZeroesWhatIsMissing) {
  const load_case cases[] = {
      {"exact", 12, 3, 4},        {"longer", 20, 3, 4},
      {"short mid-row", 6, 3, 4}, {"short at row end", 8, 3, 4},
      {"empty", 0, 3, 4},         {"one sample", 5, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = pseudo_random_bytes(c.file_size, 7);
    byte_stream in(data);
    run_failure failure;
    uint64_t bytes_read = 0;
    trace_matrix m = load_trace_matrix(in.file, c.n_traces, c.n_samples,
                                       failure, bytes_read);
    ASSERT_FALSE(failed(failure));
    ASSERT_NE(m.rows, nullptr);
    EXPECT_EQ(m.n_traces, c.n_traces);
    EXPECT_EQ(m.n_samples, c.n_samples);
    size_t wanted = static_cast<size_t>(c.n_traces) * c.n_samples;
    EXPECT_EQ(bytes_read, std::min(wanted, c.file_size));
    std::string expected = data.substr(0, wanted);
    expected.resize(wanted, '\0');
    std::string loaded;
    for (int32_t i = 0; i < m.n_traces; ++i) loaded += row_text(m, i);
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(std::ferror(in.file), 0);
    free_trace_matrix(m);
  }
}

// Rows come from the stream's buffer when it holds them whole and through
// fread when they straddle a refill or the end of the file: every mix of
// row and buffer size gives the file's bytes in order.
TEST(LoadTraceMatrix, RowsStraddlingTheStreamBufferArriveWhole) {
  const size_t buffer_sizes[] = {16, 20, 64, 4096};
  const load_case shapes[] = {
      {"short rows", 2000, 100, 20},
      {"rows over buffers", 2331, 7, 333},
      {"three-byte rows", 3000, 1000, 3},
      {"short file", 1990, 100, 20},
  };
  for (size_t buffer_size : buffer_sizes) {
    for (const auto& c : shapes) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " +
                   std::to_string(buffer_size));
      std::string data = pseudo_random_bytes(c.file_size, 11);
      byte_stream in(data);
      std::vector<char> buffer(buffer_size);
      std::setvbuf(in.file, buffer.data(), _IOFBF, buffer.size());
      run_failure failure;
      uint64_t bytes_read = 0;
      trace_matrix m = load_trace_matrix(in.file, c.n_traces, c.n_samples,
                                         failure, bytes_read);
      ASSERT_NE(m.rows, nullptr);
      size_t wanted = static_cast<size_t>(c.n_traces) * c.n_samples;
      std::string expected = data;
      expected.resize(wanted, '\0');
      std::string loaded;
      for (int32_t i = 0; i < m.n_traces; ++i) loaded += row_text(m, i);
      EXPECT_EQ(loaded, expected);
      EXPECT_EQ(bytes_read, std::min(wanted, c.file_size));
      free_trace_matrix(m);
    }
  }
}

TEST(LoadTraceMatrix, KeepsByteValuesUnsigned) {
  byte_stream in(std::string("\xff\x00\x80\x7f", 4));
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m = load_trace_matrix(in.file, 1, 4, failure, bytes_read);
  ASSERT_NE(m.rows, nullptr);
  EXPECT_EQ(m.rows[0][0], 255);
  EXPECT_EQ(m.rows[0][1], 0);
  EXPECT_EQ(m.rows[0][2], 128);
  EXPECT_EQ(m.rows[0][3], 127);
  free_trace_matrix(m);
}

TEST(LoadTraceMatrix, ZeroOrNegativeCountsReadAndAllocateNothing) {
  const int32_t counts[][2] = {
      {0, 4},   {4, 0},         {-1, 4},        {4, -1},
      {-5, -5}, {INT32_MAX, 0}, {0, INT32_MAX}, {INT32_MIN, INT32_MAX}};
  for (const auto& c : counts) {
    byte_stream in("abcdef");
    run_failure failure;
    uint64_t bytes_read = 0;
    trace_matrix m =
        load_trace_matrix(in.file, c[0], c[1], failure, bytes_read);
    EXPECT_EQ(m.rows, nullptr);
    EXPECT_FALSE(failed(failure));
    EXPECT_EQ(bytes_read, 0u);
    EXPECT_EQ(std::ftell(in.file), 0) << c[0] << " x " << c[1];
  }
}

#ifndef TRCVERT_UNDER_ASAN
// What the limited child loads, and what it must be able to allocate after.
struct refused_case {
  const char* name;
  int32_t n_traces;
  int32_t n_samples;
  size_t then_allocated;
};
refused_case g_refused;

int refused_in_child() {
  std::FILE* in = std::fopen("/dev/zero", "rb");
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m = load_trace_matrix(in, g_refused.n_traces,
                                     g_refused.n_samples, failure, bytes_read);
  bool refused = failure.kind == failure_kind::memory_denied &&
                 failure.error == ENOMEM && m.rows == nullptr &&
                 bytes_read == 0 && std::ftell(in) == 0;
  // The rows had before the failure were given back.
  bool freed = g_refused.then_allocated == 0 ||
               std::malloc(g_refused.then_allocated) != nullptr;
  return refused && freed ? 0 : 1;
}
#endif

// Past the footprint check (unbounded room), malloc itself fails: for the
// row table, for a row, for a row after some have been had, and for a
// table whose size a 32-bit size_t cannot hold (which must not wrap to a
// small one).
TEST(LoadTraceMatrix, AFailedAllocationOfTheTableOrARowIsReported) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  constexpr long kLimit = 256L << 20;
  const refused_case cases[] = {
      {"400 MB of row table", 50000000, 1, 0},
      {"1 GB of rows", 1000, 1000000, 0},
      {"10 rows of 40 MiB: the 7th fails, the 6 before are freed", 10, 40 << 20,
       size_t{200} << 20},
      {"a table past 4 GiB", INT32_MAX, 1, 0},
  };
  for (const auto& c : cases) {
    g_refused = c;
    EXPECT_EQ(run_in_limited_child(kLimit, refused_in_child), 0) << c.name;
  }
#endif
}

// Rows just over a page stay in the heap: mapped one by one, each would
// take two pages, and the matrix twice the memory its footprint says.
TEST(HeapTuning, RowsJustOverAPageCostAboutTheirFootprint) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator does not take malloc's tuning";
#else
  EXPECT_EQ(run_in_limited_child(
                kVastAddressSpace,
                [] {
                  std::FILE* in = std::fopen("/dev/zero", "rb");
                  uint64_t before = mapped_bytes();
                  run_failure failure;
                  uint64_t bytes_read = 0;
                  trace_matrix m =
                      load_trace_matrix(in, 4096, 4097, failure, bytes_read);
                  uint64_t grown = mapped_bytes() - before;
                  uint64_t footprint = rows_heap_bytes(4096, 4097);
                  return m.rows != nullptr && grown <= footprint / 8 * 9 ? 0
                                                                         : 1;
                }),
            0);
#endif
}

// The heap grows by the matrix, not by more: 16 rows of 1 MiB load with
// their footprint and 2 MiB to spare.
TEST(HeapTuning, AMatrixLoadsWithLittleMoreThanItsFootprint) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  const long room =
      static_cast<long>(rows_heap_bytes(16, 1 << 20)) + (2L << 20);
  EXPECT_EQ(run_in_limited_child(room,
                                 [] {
                                   std::FILE* in =
                                       std::fopen("/dev/zero", "rb");
                                   run_failure failure;
                                   uint64_t bytes_read = 0;
                                   trace_matrix m = load_trace_matrix(
                                       in, 16, 1 << 20, failure, bytes_read);
                                   return m.rows != nullptr ? 0 : 1;
                                 }),
            0);
#endif
}

// Tuning the heap for a matrix larger than an int can say (M_TOP_PAD is
// one) must leave malloc working.
TEST(HeapTuning, AMatrixOverTwoGibibytesLeavesSmallAllocationsWorking) {
  EXPECT_EQ(run_in_limited_child(kVastAddressSpace,
                                 [] {
                                   tune_heap_for_rows(1000000, 3000,
                                                      uint64_t{3} << 30);
                                   for (int i = 0; i < 100000; ++i)
                                     if (std::malloc(64) == nullptr) return 1;
                                   return 0;
                                 }),
            0);
}

TEST(LoadTraceMatrix, StopsAtAReadErrorAndLeavesItOnTheStream) {
  scratch_dir dir;
  std::FILE* in = std::fopen(dir.path.c_str(), "rb");  // opens, cannot be read
  ASSERT_NE(in, nullptr);
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m = load_trace_matrix(in, 2, 3, failure, bytes_read);
  EXPECT_NE(std::ferror(in), 0);
  EXPECT_EQ(failure.kind, failure_kind::read_failed);
  EXPECT_EQ(failure.error, EISDIR);
  EXPECT_EQ(bytes_read, 0u);
  ASSERT_NE(m.rows, nullptr);
  for (int32_t i = 0; i < 2; ++i)
    EXPECT_EQ(row_text(m, i), std::string(3, '\0'));
  free_trace_matrix(m);
  std::fclose(in);
}

// What arrived is counted, once: the whole file, or a short file's bytes
// (the zeros after them are not read).
TEST(LoadTraceMatrix, CountsTheBytesItReads) {
  for (size_t size : {size_t{10} << 20, (size_t{10} << 20) / 3}) {
    SCOPED_TRACE(size);
    byte_stream in(pseudo_random_bytes(size, 3));
    progress_counts counts;
    run_failure failure;
    uint64_t bytes_read = 0;
    trace_matrix m = load_trace_matrix(in.file, 1024, 10 << 10, failure,
                                       bytes_read, &counts);
    EXPECT_EQ(counts.bytes_read.load(), size);
    EXPECT_EQ(counts.samples_written.load(), 0u);
    free_trace_matrix(m);
  }
}

}  // namespace

// The pass that counts a regular file's text ahead of the conversion: the
// bytes the counts cover from where the descriptor stands, a byte past the
// end counted as the 0 the conversion writes for it, the offset left as it
// was; nothing for a pipe.
TEST(CountTraceText, CountsWhatTheConversionWillWrite) {
  struct count_case {
    const char* name;
    std::string file;
    off_t offset;
    uint64_t bytes;
    uint64_t text;
  };
  const std::string large(size_t{200} << 10, '\xff');  // past one pread
  const count_case cases[] = {
      {"the whole file", std::string("\x00\x0a\x64\xff", 4), 0, 4,
       2 + 3 + 4 + 4},
      {"a longer file: the counts' bytes only", "\x63\x63\x63", 0, 2, 6},
      {"a short file: the rest as zeros", "\x63", 0, 5, 3 + 4 * 2},
      {"from the descriptor's offset", "\xff\xff\x05", 2, 1, 2},
      {"nothing asked", "\xff", 0, 0, 0},
      {"over several reads", large, 0, large.size() + 3, 4 * large.size() + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    byte_stream in(c.file);
    const int fd = fileno(in.file);
    ASSERT_EQ(lseek(fd, c.offset, SEEK_SET), c.offset);
    EXPECT_EQ(count_trace_text(fd, c.bytes), std::optional<uint64_t>(c.text));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.offset);
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(count_trace_text(pipe_fds[0], 10), std::nullopt);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}
