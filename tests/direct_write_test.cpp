// The CSV writer's writes through a write-only stream's descriptor: the
// whole text through short and interrupted writes, the chunked CSV through
// a file on one thread and several, and a write that fails mid-run with
// its errno kept.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "conversion.h"
#include "conversion_plan.h"
#include "csv_writer.h"
#include "csv_writer_test_seams.h"
#include "rows.h"
#include "test_support.h"
#include "trace_reader.h"

namespace {

// The bytes as a matrix loaded as trcvert loads it, and its CSV through
// stdio, as trcvert writes it.
struct loaded {
  std::FILE* in = nullptr;
  trace_matrix matrix;
  std::string csv;

  loaded(const std::string& bytes, int32_t n_traces, int32_t n_samples) {
    in = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), in);
    std::rewind(in);
    run_failure failure;
    uint64_t bytes_read = 0;
    matrix = load_trace_matrix(in, n_traces, n_samples, failure, bytes_read);
    std::rewind(in);
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    write_whole_trace_csv(out, matrix);
    std::fclose(out);
    csv.assign(text, size);
    std::free(text);
  }
  ~loaded() {
    free_trace_matrix(matrix);
    std::fclose(in);
  }
  loaded(const loaded&) = delete;
  loaded& operator=(const loaded&) = delete;
};

void do_nothing(int) {}

// Installs a handler for `signal` without SA_RESTART, so that a write it
// interrupts returns early; the old one comes back after.
struct interrupting_signal {
  int signal;
  struct sigaction old {};
  explicit interrupting_signal(int s) : signal(s) {
    struct sigaction action {};
    action.sa_handler = do_nothing;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &old);
  }
  ~interrupting_signal() { sigaction(signal, &old, nullptr); }
  interrupting_signal(const interrupting_signal&) = delete;
  interrupting_signal& operator=(const interrupting_signal&) = delete;
};

// A pipe whose reader takes a little at a time while the writing thread
// is interrupted by a signal again and again: its writes end short (some
// bytes taken) or fail with EINTR (none), and the writer goes on until the
// whole text is through.
TEST(DirectWrite, TheWholeTextThroughShortAndInterruptedWrites) {
  const loaded m(pseudo_random_bytes(400 * 1000, 3), 400, 1000);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const interrupting_signal interrupt(SIGUSR2);
  std::string received;
  std::thread reader([&] {
    char some[4096];
    ssize_t n;
    while ((n = read(ends[0], some, sizeof some)) > 0) {
      received.append(some, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer_thread = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(writer_thread, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::FILE* out = fdopen(ends[1], "w");
  ASSERT_NE(out, nullptr);
  csv_writer w;
  ASSERT_TRUE(make_csv_writer(w, out, 1000));
  EXPECT_EQ(w.fd, ends[1]);
  write_trace_csv(w, m.matrix);
  finish_csv_writer(w);
  done = true;
  interrupter.join();
  EXPECT_FALSE(csv_writer_failed(w)) << std::strerror(w.failure.error);
  std::fclose(out);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(w.bytes_written, m.csv.size());
  EXPECT_TRUE(received == m.csv)
      << "got " << received.size() << " of " << m.csv.size() << " bytes";
}

// The chunked CSV through a write-only file, as the programs write it:
// rows of many pieces a chunk, short rows and one row longer than a block,
// on one thread and several, byte for byte trcvert's.
TEST(DirectWrite, ChunkedCsvThroughAFileIsTrcvertsOnOneThreadAndSeveral) {
  struct shape {
    int32_t n_traces;
    int32_t n_samples;
  };
  for (const shape s : {shape{3000, 1000}, shape{50000, 20}, shape{1, 700001},
                        shape{3, 300000}}) {
    const loaded m(
        pseudo_random_bytes(static_cast<size_t>(s.n_traces) * s.n_samples, 7),
        s.n_traces, s.n_samples);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::to_string(s.n_traces) + " x " +
                   std::to_string(s.n_samples) + ", threads " +
                   std::to_string(threads));
      scratch_dir dir;
      std::FILE* out = std::fopen(dir.file("csv").c_str(), "w");
      ASSERT_NE(out, nullptr);
      csv_writer w;
      ASSERT_TRUE(make_csv_writer(w, out, s.n_samples));
      ASSERT_GE(w.fd, 0) << "not written through the descriptor";
      const run_plan plan =
          plan_in_chunks(s.n_traces, s.n_samples, 500, threads);
      std::rewind(m.in);
      uint64_t bytes_read = 0;
      convert_in_chunks(m.in, w, plan, bytes_read);
      EXPECT_FALSE(csv_writer_failed(w));
      std::fclose(out);
      EXPECT_TRUE(read_file(dir.file("csv")) == m.csv)
          << "CSV differs from trcvert's";
    }
  }
}

// A file size limit that the text reaches mid-block: the write that
// crosses it ends short, the next fails with EFBIG. The run stops there,
// the stream reports the failure as ferror, and the errno is the writer's
// and the run's failure's; the text up to the limit is in the file.
TEST(DirectWrite, AWriteThatFailsMidRunKeepsItsErrno) {
  constexpr rlim_t kLimit = (rlim_t{2} << 20) + 123;
  const loaded m(pseudo_random_bytes(3000 * 1000, 9), 3000, 1000);
  const interrupting_signal no_kill(SIGXFSZ);  // the write fails instead
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    scratch_dir dir;
    std::FILE* out = std::fopen(dir.file("csv").c_str(), "w");
    ASSERT_NE(out, nullptr);
    csv_writer w;
    ASSERT_TRUE(make_csv_writer(w, out, 1000));
    const run_plan plan = plan_in_chunks(3000, 1000, 100, threads);
    std::rewind(m.in);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    uint64_t bytes_read = 0;
    const run_failure failure = convert_in_chunks(m.in, w, plan, bytes_read);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(w.failure.error, EFBIG);
    EXPECT_EQ(failure.kind, failure_kind::write_failed);
    EXPECT_EQ(failure.error, EFBIG);
    EXPECT_NE(std::ferror(out), 0);
    EXPECT_EQ(w.bytes_written, kLimit);
    std::fclose(out);
    EXPECT_TRUE(read_file(dir.file("csv")) == m.csv.substr(0, kLimit));
  }
}

// The same through the program: the message names the errno.
TEST(DirectWrite, TheProgramReportsAWriteThatFailsMidRun) {
  scratch_dir dir;
  write_file(dir.file(bin_name("3")), pseudo_random_bytes(3000 * 1000, 4));
  run_options limited;
  limited.program = TRCVERT_CHUNKS_BINARY;
  limited.file_size_limit = (2 << 20) + 123;
  expect_run(run_trcvert({"3000", "1000", dir.path}, limited), 1,
             write_error(dir.file(csv_name("3")), "File too large"));
  EXPECT_FALSE(file_exists(dir.file(csv_name("3"))));
}

}  // namespace
