// The conversion of two open files, on each program's path: what it gives
// back is what the run reports, a failed write or read with the errno the
// system gave, and the bytes a short file delivered.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "conversion.h"
#include "rows.h"
#include "test_support.h"

namespace {

constexpr int32_t kTraces = 10;
constexpr int32_t kSamples = 7;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The runs of both programs: trcvert, and trcvert-chunks in chunks of 3
// traces on one processor and overlapped on two.
struct program_case {
  const char* name;
  bool chunked;
  int processors;
};
constexpr program_case kPrograms[] = {
    {"whole matrix", false, 1},
    {"in chunks", true, 1},
    {"in chunks, overlapped", true, 2},
};

// What the conversion gave back.
struct conversion_outcome {
  run_failure failure;
  uint64_t bytes_read = 0;
};

conversion conversion_for(const program_case& p) {
  run_request request;
  request.n_traces = kTraces;
  request.n_samples = kSamples;
  if (p.chunked) {
    request.chunk = chunk_choice::in_chunks;
    request.traces_per_chunk = 3;
    request.threads = thread_choice::usable_processors;
  }
  run_means means;
  means.csv = csv_storage::in_place;
  means.memory = kGiB;
  means.processors = p.processors;
  conversion c;
  c.plan = plan_run(request, means);
  if (p.chunked)
    c.phases.reading = {"converting", progress_measure::both};
  else
    c.phases = {{"loading", progress_measure::reading},
                {"writing", progress_measure::writing}};
  return c;
}

std::FILE* file_of(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// Converts `in` into a CSV written as a stream to `out`; closes both.
conversion_outcome convert(const program_case& p, std::FILE* in,
                           std::FILE* out) {
  csv_file csv;
  csv.mode = csv_mode::stream;
  csv.out = out;
  trace_matrix kept;
  conversion_outcome o;
  o.failure =
      convert_open_files(in, csv, conversion_for(p), kept, o.bytes_read);
  free_trace_matrix(kept);
  std::fclose(in);
  std::fclose(out);
  return o;
}

TEST(ConvertOpenFiles, AFullDiskIsAWriteFailureWithItsErrno) {
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    const conversion_outcome o =
        convert(p, file_of(pseudo_random_bytes(kTraces * kSamples, 3)), out);
    EXPECT_EQ(o.failure.kind, failure_kind::write_failed);
    EXPECT_EQ(o.failure.error, ENOSPC);
  }
}

TEST(ConvertOpenFiles, AFailedReadIsAReadFailureWithItsErrno) {
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    scratch_dir dir;  // fopen takes a directory; reading it fails
    std::FILE* in = std::fopen(dir.path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    const std::string csv = dir.file("out.csv");
    const conversion_outcome o = convert(p, in, std::fopen(csv.c_str(), "wb"));
    EXPECT_EQ(o.failure.kind, failure_kind::read_failed);
    EXPECT_EQ(o.failure.error, EISDIR);
    EXPECT_EQ(o.bytes_read, 0u);
  }
}

// A file that ends inside a trace: the CSV holds every trace, the rest
// zero, and the outcome the bytes the file had, from which the run warns.
TEST(ConvertOpenFiles, AShortFileGivesBackTheBytesItDelivered) {
  const std::string data = pseudo_random_bytes(4 * kSamples + 2, 5);
  for (const program_case& p : kPrograms) {
    SCOPED_TRACE(p.name);
    scratch_dir dir;
    const std::string csv = dir.file("out.csv");
    const conversion_outcome o =
        convert(p, file_of(data), std::fopen(csv.c_str(), "wb"));
    EXPECT_FALSE(failed(o.failure));
    EXPECT_EQ(o.bytes_read, data.size());
    EXPECT_EQ(read_file(csv), reference_csv(data, kTraces, kSamples));
  }
}

}  // namespace
