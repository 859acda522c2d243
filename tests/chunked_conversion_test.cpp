#include "chunked_conversion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "run_budget.h"
#include "test_support.h"
#include "trcvert.h"

namespace {

// A read stream with the program's own input buffer, over the bytes given
// (a file), a sparse file of zeros, or a stream that fails after some bytes.
struct input_stream {
  std::vector<char> buffer = std::vector<char>(kInputBufferSize);
  std::FILE* file = nullptr;

  explicit input_stream(std::FILE* f) : file(f) {
    if (file != nullptr)
      std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  }
  ~input_stream() {
    if (file != nullptr) std::fclose(file);
  }
  input_stream(const input_stream&) = delete;
  input_stream& operator=(const input_stream&) = delete;
};

std::FILE* file_of(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

std::FILE* zeros_of(off_t size) {
  std::FILE* f = std::tmpfile();
  if (ftruncate(fileno(f), size) != 0) std::abort();
  return f;
}

// Hands out `good` bytes of zeros, then fails as a disk would.
struct failing_source {
  uint64_t good;
  uint64_t given = 0;
};

ssize_t read_then_fail(void* cookie, char* into, size_t size) {
  auto* s = static_cast<failing_source*>(cookie);
  if (s->given == s->good) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min<uint64_t>(size, s->good - s->given);
  std::memset(into, 0, n);
  s->given += n;
  return static_cast<ssize_t>(n);
}

std::FILE* failing_after(failing_source& source) {
  cookie_io_functions_t io{};
  io.read = read_then_fail;
  return fopencookie(&source, "rb", io);
}

// What converting the whole matrix gives: trcvert's own output.
std::string whole_csv(const std::string& bytes, int32_t n_traces,
                      int32_t n_samples) {
  input_stream in(file_of(bytes));
  trace_matrix m =
      load_trace_matrix(in.file, n_traces, n_samples);
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  write_whole_trace_csv(out, m);
  std::fclose(out);
  free_trace_matrix(m);
  std::string csv(text, size);
  std::free(text);
  return csv;
}

// convert_in_chunks through a writer of its own to `out`.
chunked_outcome convert_to(std::FILE* in, std::FILE* out, int32_t n_traces,
                           int32_t n_samples, int32_t traces_per_chunk,
                           const progress_callback& progress = {}) {
  csv_writer writer;
  if (!make_csv_writer(writer, out, n_samples)) {
    ADD_FAILURE() << "no CSV block";
    return {};
  }
  chunk_options options;
  options.n_traces = n_traces;
  options.n_samples = n_samples;
  options.traces_per_chunk = traces_per_chunk;
  options.progress = progress;
  return convert_in_chunks(in, writer, options);
}

struct chunked_run {
  chunked_outcome outcome;
  std::string csv;
  long input_position = 0;  // where the input stream was left
};

chunked_run run_chunked(std::FILE* in, int32_t n_traces, int32_t n_samples,
                        int32_t traces_per_chunk,
                        const progress_callback& progress = {}) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  chunked_run r;
  r.outcome =
      convert_to(in, out, n_traces, n_samples, traces_per_chunk, progress);
  r.input_position = std::ftell(in);
  std::fclose(out);
  r.csv.assign(text, size);
  std::free(text);
  return r;
}

struct shape_case {
  const char* name;
  int32_t n_traces;
  int32_t n_samples;
  size_t file_size;
};

// Chunks of one trace, of 97 (whose bytes do not line up with the stream's
// 256 KiB buffer, so chunks begin and end inside it) and of more traces than
// the file holds, on every shape: the whole matrix's CSV, byte for byte.
TEST(ConvertInChunks, GivesTheWholeMatrixCsvForEveryShapeAndChunk) {
  const shape_case shapes[] = {
      {"three-byte rows", 1000, 3, 3000},
      {"short rows over buffer refills", 20000, 20, 400000},
      {"rows straddling the buffer", 600, 1000, 600000},
      {"rows longer than the buffer", 3, 300000, 900000},
      {"short mid-row", 600, 1000, 333333},
      {"short at a trace's end", 600, 1000, 300000},
      {"empty file", 600, 1000, 0},
      {"longer file", 600, 1000, 650000},
      {"no traces", 0, 1000, 5000},
      {"no samples", 600, 0, 5000},
  };
  for (const auto& c : shapes) {
    const std::string data = pseudo_random_bytes(c.file_size, 5);
    const std::string want = whole_csv(data, c.n_traces, c.n_samples);
    const uint64_t counted = trace_matrix_bytes(c.n_traces, c.n_samples);
    for (int32_t chunk : {1, 97, c.n_traces + 5}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " +
                   std::to_string(chunk));
      input_stream in(file_of(data));
      chunked_run r = run_chunked(in.file, c.n_traces, c.n_samples, chunk);
      EXPECT_FALSE(r.outcome.allocation_failed);
      EXPECT_FALSE(r.outcome.read_failed);
      const uint64_t delivered = std::min<uint64_t>(c.file_size, counted);
      EXPECT_EQ(r.outcome.bytes_read, delivered);
      EXPECT_EQ(static_cast<uint64_t>(r.input_position), delivered)
          << "read past the counts' bytes";
      EXPECT_TRUE(r.csv == want) << "CSV differs from the whole matrix's";
    }
  }
}

// A read error stops the run: the chunks before it are written, the one it
// hit is not (its rows would hold zeros for data the file has).
TEST(ConvertInChunks, AReadErrorStopsBeforeTheChunkItHit) {
  constexpr int32_t kTraces = 600;
  constexpr int32_t kSamples = 1000;
  constexpr int32_t kChunk = 100;  // 100,000 bytes
  struct error_case {
    const char* name;
    uint64_t good_bytes;
    int32_t traces_written;
  };
  const error_case cases[] = {
      {"in the first chunk", 5000, 0},
      {"mid-chunk, within a stream buffer", 250000, 200},
      {"at a chunk's first byte", 300000, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failing_source source{c.good_bytes};
    input_stream in(failing_after(source));
    chunked_run r = run_chunked(in.file, kTraces, kSamples, kChunk);
    EXPECT_TRUE(r.outcome.read_failed);
    EXPECT_FALSE(r.outcome.allocation_failed);
    EXPECT_TRUE(r.csv ==
                whole_csv(std::string(c.traces_written * kSamples, '\0'),
                          c.traces_written, kSamples));
  }

  scratch_dir dir;  // fopen takes a directory; reading it fails
  input_stream in(std::fopen(dir.path.c_str(), "rb"));
  ASSERT_NE(in.file, nullptr);
  chunked_run r = run_chunked(in.file, kTraces, kSamples, kChunk);
  EXPECT_TRUE(r.outcome.read_failed);
  EXPECT_EQ(r.csv, "");
}

// A full disk: the run stops with the first chunk instead of reading the
// rest of the file for nothing.
TEST(ConvertInChunks, StopsReadingOnceTheOutputFails) {
  input_stream in(zeros_of(8 << 20));
  std::FILE* out = std::fopen("/dev/full", "wb");
  ASSERT_NE(out, nullptr);
  chunked_outcome o =
      convert_to(in.file, out, 8192, 1024, 1000);
  EXPECT_NE(std::ferror(out), 0);
  std::fclose(out);
  EXPECT_FALSE(o.read_failed);
  EXPECT_EQ(o.bytes_read, 1000u * 1024);
}


// Progress climbs once over the whole file, through the reading and the
// writing of each chunk, and ends at the file's size, short file or not.
TEST(ConvertInChunks, ReportsProgressOverTheWholeFile) {
  constexpr int32_t kTraces = 16384;
  constexpr int32_t kSamples = 1024;
  const uint64_t total = trace_matrix_bytes(kTraces, kSamples);
  struct progress_case {
    const char* name;
    uint64_t file_size;
    int32_t traces_per_chunk;
  };
  const progress_case cases[] = {
      {"many chunks", total, 1000},
      {"one chunk", total, kTraces},
      {"short file, many chunks", total / 3, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_stream in(zeros_of(static_cast<off_t>(c.file_size)));
    std::vector<uint64_t> seen;
    run_chunked(in.file, kTraces, kSamples, c.traces_per_chunk,
                [&](uint64_t done) { seen.push_back(done); });
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_LE(seen.front(), total / 2) << "nothing while reading";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](uint64_t done) {
      return done > total / 2 && done < total;
    })) << "nothing while writing";
    EXPECT_EQ(seen.back(), total);
  }
}

#ifndef TRCVERT_UNDER_ASAN
// 64 MiB of traces in 1 MiB chunks under 32 MiB of address space: only one
// chunk's rows may be held at a time.
int convert_under_the_limit() {
  constexpr int32_t kTraces = 65536;
  constexpr int32_t kSamples = 1024;
  input_stream in(zeros_of(off_t{kTraces} * kSamples));
  std::FILE* out = std::fopen("/dev/null", "wb");
  chunked_outcome o =
      convert_to(in.file, out, kTraces, kSamples, 1024);
  bool written = std::ferror(out) == 0;
  std::fclose(out);
  return !o.allocation_failed && !o.read_failed && written &&
                 o.bytes_read == trace_matrix_bytes(kTraces, kSamples)
             ? 0
             : 1;
}
#endif

TEST(ConvertInChunks, HoldsOneChunkOfRowsWhereTheFileWouldNotFit) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  EXPECT_EQ(run_in_limited_child(32L << 20, convert_under_the_limit), 0);
#endif
}

}  // namespace
