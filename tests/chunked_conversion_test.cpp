#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunk_plan.h"
#include "conversion.h"
#include "conversion_plan.h"
#include "csv_writer.h"
#include "csv_writer_test_seams.h"
#include "progress.h"
#include "rows.h"
#include "run_budget.h"
#include "test_support.h"
#include "trace_reader.h"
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
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix m =
      load_trace_matrix(in.file, n_traces, n_samples, failure, bytes_read);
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

// What a conversion gave back: its failure, the bytes read, and the plan it
// was given.
struct chunked_outcome {
  run_failure failure;
  uint64_t bytes_read = 0;
  run_plan plan;
};

bool read_failed(const chunked_outcome& o) {
  return o.failure.kind == failure_kind::read_failed;
}

// A refusal for memory: the rows, or a chunk's text past the text room.
bool allocation_failed(const chunked_outcome& o) {
  return o.failure.kind == failure_kind::memory_refused ||
         o.failure.kind == failure_kind::memory_denied;
}

// The plan of a conversion in chunks of `traces_per_chunk` on `threads`
// processors with room to spare, whose CSV is kept in memory where its text
// has a room.
run_plan plan_for(int32_t n_traces, int32_t n_samples, int32_t traces_per_chunk,
                  int threads, uint64_t text_room) {
  run_plan plan = plan_in_chunks(
      n_traces, n_samples, traces_per_chunk, threads,
      text_room == UINT64_MAX ? csv_storage::in_place : csv_storage::in_memory);
  EXPECT_EQ(plan.threads, threads);
  plan.text_room = text_room;
  return plan;
}

// convert_in_chunks through a writer of its own to `out`.
chunked_outcome convert_to(std::FILE* in, std::FILE* out, int32_t n_traces,
                           int32_t n_samples, int32_t traces_per_chunk,
                           progress_counts* counts = nullptr, int threads = 1,
                           uint64_t text_room = UINT64_MAX) {
  csv_writer writer;
  if (!make_csv_writer(writer, out, n_samples)) {
    ADD_FAILURE() << "no CSV block";
    return {};
  }
  writer.counts = counts;
  chunked_outcome o;
  o.plan = plan_for(n_traces, n_samples, traces_per_chunk, threads, text_room);
  o.failure = convert_in_chunks(in, writer, o.plan, o.bytes_read);
  return o;
}

struct chunked_run {
  chunked_outcome outcome;
  std::string csv;
  long input_position = 0;  // where the input stream was left
};

chunked_run run_chunked(std::FILE* in, int32_t n_traces, int32_t n_samples,
                        int32_t traces_per_chunk,
                        progress_counts* counts = nullptr, int threads = 1,
                        uint64_t text_room = UINT64_MAX) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  chunked_run r;
  r.outcome = convert_to(in, out, n_traces, n_samples, traces_per_chunk, counts,
                         threads, text_room);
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

// One thread, and several: the reader, the writer and one formatter or
// more (with more pieces in flight than blocks, and fewer).
constexpr int kThreadCounts[] = {1, 2, 3, 6};

// Chunks of one trace (of seven on several threads where there are many),
// of 97 (whose bytes do not line up with the stream's
// 256 KiB buffer, so chunks begin and end inside it), of 700 (several
// pieces of text a chunk where rows are short) and of more traces than the
// file holds, on every shape and thread count: the whole matrix's CSV,
// byte for byte.
TEST(ConvertInChunks, GivesTheWholeMatrixCsvForEveryShapeChunkAndThreadCount) {
  const shape_case shapes[] = {
      {"three-byte rows", 1000, 3, 3000},
      {"short rows over buffer refills", 20000, 20, 400000},
      {"rows straddling the buffer", 600, 1000, 600000},
      {"many pieces a chunk", 6000, 1000, 6000000},
      {"many pieces a chunk, short mid-chunk", 6000, 1000, 4321000},
      {"rows longer than the buffer", 3, 300000, 900000},
      {"one row of many blocks", 1, 700001, 700001},
      {"one row of many blocks, short mid-row", 1, 700001, 500000},
      {"rows of a block and a sample", 4, 262145, 4 * 262145},
      {"one row read in parts", 1, 1 << 20, 1 << 20},
      {"rows read in parts, short mid-part", 3, 300000, 450017},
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
    for (int threads : kThreadCounts)
      // Thousands of one-trace chunks, handed between threads one by one,
      // take seconds: seven traces a chunk do the same on several threads.
      for (int32_t chunk : {threads == 1 || c.n_traces <= 1000 ? 1 : 7, 97, 700,
                            c.n_traces + 5}) {
        SCOPED_TRACE(std::string(c.name) + ", chunks of " +
                     std::to_string(chunk) + ", threads " +
                     std::to_string(threads));
        input_stream in(file_of(data));
        chunked_run r =
            run_chunked(in.file, c.n_traces, c.n_samples, chunk, {}, threads);
        EXPECT_FALSE(allocation_failed(r.outcome));
        EXPECT_FALSE(read_failed(r.outcome));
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
  for (const auto& c : cases)
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " +
                   std::to_string(threads));
      failing_source source{c.good_bytes};
      input_stream in(failing_after(source));
      chunked_run r =
          run_chunked(in.file, kTraces, kSamples, kChunk, {}, threads);
      EXPECT_TRUE(read_failed(r.outcome));
      EXPECT_FALSE(allocation_failed(r.outcome));
      EXPECT_TRUE(r.csv ==
                  whole_csv(std::string(c.traces_written * kSamples, '\0'),
                            c.traces_written, kSamples));
    }

  scratch_dir dir;  // fopen takes a directory; reading it fails
  input_stream in(std::fopen(dir.path.c_str(), "rb"));
  ASSERT_NE(in.file, nullptr);
  chunked_run r = run_chunked(in.file, kTraces, kSamples, kChunk);
  EXPECT_TRUE(read_failed(r.outcome));
  EXPECT_EQ(r.csv, "");
}

// A full disk: the run stops with the first chunk, or within the chunks in
// flight when the work overlaps, instead of reading the rest of the file
// for nothing.
TEST(ConvertInChunks, StopsReadingOnceTheOutputFails) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    input_stream in(zeros_of(8 << 20));
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    chunked_outcome o = convert_to(in.file, out, 8192, 1024, 1000, {}, threads);
    EXPECT_NE(std::ferror(out), 0);
    std::fclose(out);
    EXPECT_FALSE(read_failed(o));
    if (threads == 1) {
      EXPECT_EQ(o.bytes_read, 1000u * 1024);
    } else {
      EXPECT_GE(o.bytes_read, 1000u * 1024);
      EXPECT_LE(o.bytes_read, 3000u * 1024) << "read on past the failure";
    }
  }
}

// A full disk while the input is a pipe whose writer stalls, the next
// chunk only half there: the run ends all the same, on any thread count
// (in a child, so that a hang is a failure, not a test that never ends).
TEST(ConvertInChunks, AFailedWriteEndsTheRunWhileAReadWaits) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    scratch_dir dir;
    const std::string fifo = dir.file("in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The feed stays open, and never says more.
      const int feed = open(fifo.c_str(), O_RDWR);
      std::thread([feed] {
        const std::string chunk_and_a_half(1500 * 1024, '\x7f');
        if (write(feed, chunk_and_a_half.data(), chunk_and_a_half.size()) < 0)
          _exit(2);
      }).detach();
      input_stream in(std::fopen(fifo.c_str(), "rb"));
      std::FILE* out = std::fopen("/dev/full", "wb");
      chunked_outcome o =
          convert_to(in.file, out, 8192, 1024, 1000, {}, threads);
      _exit(std::ferror(out) != 0 && !read_failed(o) ? 0 : 1);
    }
    ASSERT_TRUE(ends_within(pid, 10)) << "the run hung";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The text a CSV kept in memory may take: the chunks whose text fits are
// written, the first that does not is refused as an allocation failure,
// counted by its longest text, or by its real length where that does not
// fit.
TEST(ConvertInChunks, WritesTheChunksWhoseTextFitsTheRoomForIt) {
  constexpr int32_t kTraces = 600;
  constexpr int32_t kSamples = 1000;
  constexpr int32_t kChunk = 100;
  struct room_case {
    const char* name;
    char byte;
    uint64_t text_room;
    int32_t traces_written;
  };
  const room_case cases[] = {
      {"255s: two chunks of 400,000 bytes fit", '\xff', 1000000, 200},
      {"255s: the first does not", '\xff', 399999, 0},
      {"255s: all fit exactly", '\xff', 2400000, 600},
      {"zeros fit by their real length", '\0', 1200000, 600},
      {"zeros: one byte short of the last chunk", '\0', 1199999, 500},
  };
  for (const auto& c : cases)
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " +
                   std::to_string(threads));
      const std::string data(size_t{kTraces} * kSamples, c.byte);
      input_stream in(file_of(data));
      chunked_run r = run_chunked(in.file, kTraces, kSamples, kChunk, {},
                                  threads, c.text_room);
      EXPECT_EQ(allocation_failed(r.outcome), c.traces_written < kTraces);
      EXPECT_TRUE(
          r.csv ==
          whole_csv(
              data.substr(0, static_cast<size_t>(c.traces_written) * kSamples),
              c.traces_written, kSamples));
    }
}

// The figure of a text-room refusal is the text of the chunks as they
// are, on any number of threads: the writer counts a chunk's text on its
// rows, so the reader may not read the chunk after next into them before
// the writer has taken the chunk on. Traces of one chunk each, whose text
// is 2, 3 and 4 bytes a sample in turn: the fourth does not fit, and the
// figure counts its 2 bytes a sample (not the 4 of the sixth, which would
// share its rows), and 4 for each trace after it.
TEST(ConvertInChunks, ARefusedChunksFigureIsItsOwnTextOnAnyThreadCount) {
  constexpr int32_t kTraces = 10;
  constexpr int32_t kSamples = 1000;
  std::string data;
  for (int32_t t = 0; t < kTraces; ++t)
    data += std::string(kSamples, "\x00\x32\xc8"[t % 3]);  // 0, 50, 200
  // The first three, 9000 bytes, fit; the fourth's 2000 do not.
  const uint64_t room = 9000 + 2000 - 1;
  const uint64_t needed = 9000 + 2000 + 4 * 6 * kSamples;
  for (int threads : kThreadCounts) {
    // Many times: the reader gets ahead of the writer in some runs only.
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", round " +
                   std::to_string(round));
      input_stream in(file_of(data));
      chunked_run r =
          run_chunked(in.file, kTraces, kSamples, 1, {}, threads, room);
      ASSERT_TRUE(allocation_failed(r.outcome));
      ASSERT_EQ(r.outcome.failure.needed,
                text_refused(r.outcome.plan, needed).needed);
      ASSERT_TRUE(r.csv ==
                  whole_csv(data.substr(0, 3 * kSamples), 3, kSamples));
    }
  }
}

// The conversion counts every byte it reads and every sample it writes,
// once: the bytes the file had, and all the samples (a short file's rest is
// written as zeros), whatever the chunks and the threads.
TEST(ConvertInChunks, CountsWhatItReadsAndWrites) {
  constexpr int32_t kTraces = 16384;
  constexpr int32_t kSamples = 1024;
  const uint64_t total = trace_matrix_bytes(kTraces, kSamples);
  struct count_case {
    const char* name;
    uint64_t file_size;
    int32_t traces_per_chunk;
  };
  const count_case cases[] = {
      {"many chunks", total, 1000},
      {"one chunk", total, kTraces},
      {"short file, many chunks", total / 3, 1000},
  };
  for (const auto& c : cases)
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " +
                   std::to_string(threads));
      input_stream in(zeros_of(static_cast<off_t>(c.file_size)));
      progress_counts counts;
      run_chunked(in.file, kTraces, kSamples, c.traces_per_chunk, &counts,
                  threads);
      EXPECT_EQ(counts.bytes_read.load(), c.file_size);
      EXPECT_EQ(counts.samples_written.load(), total);
    }
}

void write_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The bytes read are counted as they arrive, not once a chunk is read: half
// of a one-chunk file through a pipe shows before the rest is sent. The
// feeding thread waits for that (or gives up after a long while, and the
// test fails) before it sends the rest.
TEST(ConvertInChunks, CountsTheBytesReadAsTheyArrive) {
  constexpr int32_t kTraces = 256;
  constexpr int32_t kSamples = 4096;
  const std::string half(size_t{kTraces} * kSamples / 2, '\x07');
  for (int threads : {1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    progress_counts counts;
    bool seen_half = false;
    std::thread feeder([&] {
      write_all(fds[1], half);
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(seen_half = counts.bytes_read.load() >= half.size()) &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      write_all(fds[1], half);
      close(fds[1]);
    });
    input_stream in(fdopen(fds[0], "rb"));
    chunked_run r =
        run_chunked(in.file, kTraces, kSamples, kTraces, &counts, threads);
    feeder.join();
    EXPECT_TRUE(seen_half);
    EXPECT_EQ(r.outcome.bytes_read, 2 * half.size());
    EXPECT_EQ(counts.samples_written.load(), 2 * half.size());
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
  chunked_outcome o = convert_to(in.file, out, kTraces, kSamples, 1024);
  bool written = std::ferror(out) == 0;
  std::fclose(out);
  return !allocation_failed(o) && !read_failed(o) && written &&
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

// What the run's budget is told the conversion holds: one set of rows and
// one block where it runs one chunk at a time, two sets and the blocks in
// flight (in blocks of the writer's size) where it overlaps.
TEST(ChunkHoldings, CountTheSecondSetOfRowsAndTheBlocksInFlight) {
  struct holdings_case {
    const char* name;
    int32_t n_traces;
    int32_t n_samples;
    int32_t per_chunk;
    int threads;
    int32_t row_sets;
    int32_t csv_blocks;
  };
  const holdings_case cases[] = {
      {"one processor", 1000000, 1000, 1048, 1, 1, 1},
      {"four: two formatters, six blocks", 1000000, 1000, 1048, 4, 2, 7},
      {"sixteen: four formatters, ten blocks", 1000000, 1000, 1048, 16, 2, 11},
      {"one chunk of one piece", 100, 1000, 100, 4, 1, 1},
      {"lines of 4 MB: blocks of a piece", 100, 1000000, 1, 4, 2, 7},
      {"lines of 12 MB: blocks of a piece", 100, 3000000, 1, 4, 2, 7},
      {"no samples", 100, 0, 1, 4, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const chunk_holdings h =
        chunk_holdings_for(c.n_traces, c.n_samples, c.per_chunk, c.threads);
    EXPECT_EQ(h.row_sets, c.row_sets);
    EXPECT_EQ(h.csv_blocks, c.csv_blocks);
  }
}

}  // namespace
