#include "progress.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "termination.h"

namespace {

struct line_case {
  uint64_t done;
  uint64_t total;
  double elapsed;
  const char* line;
};

TEST(FormatProgressLine, ShowsPercentRateAndTimeLeft) {
  const line_case cases[] = {
      {0, 1000, 0.0, "loading   0%"},
      {500000000, 1000000000, 1.0, "loading  50%  500.0 MB/s  0:01 left"},
      {1000000000, 1000000000, 2.0, "loading 100%  500.0 MB/s  0:00 left"},
      {2000000, 100000000, 1.0, "loading   2%  2.0 MB/s  0:49 left"},
      {100000000, 10000000000, 1.0, "loading   1%  100.0 MB/s"},
      {200000000, 10000000000, 1.0, "loading   2%  200.0 MB/s  0:49 left"},
      {200000000, 10000000000, 100.0, "loading   2%  2.0 MB/s  1:21:40 left"},
      {2000, 1000, 1.0, "loading 100%  0.0 MB/s  0:00 left"},
      // One hour left is 1:00:00, not 60:00; a second less is 59:59.
      {500000000, 1000000000, 3600.0, "loading  50%  0.1 MB/s  1:00:00 left"},
      {500000000, 1000000000, 3599.0, "loading  50%  0.1 MB/s  59:59 left"},
      // Too early for an estimate: under a second, however far it got.
      {900, 1000, 0.5, "loading  90%  0.0 MB/s"},
      // The percentage is rounded down: 100% only at the end.
      {995, 1000, 0.0, "loading  99%"},
      {999999, 1000000, 0.0, "loading  99%"},
      // A crawl on a huge file: the estimate is capped, not overflowed.
      {uint64_t{1} << 57, uint64_t{1} << 62, 1e6,
       "loading   3%  144115.2 MB/s  999:59:59 left"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_progress_line("loading", c.done, c.total, c.elapsed),
              c.line);
}

// Each phase shows its own counts: the bytes read, the samples written, or
// their mean, rounded down and never overflowed.
TEST(ProgressDone, ShowsWhatThePhaseMeasures) {
  struct done_case {
    uint64_t read;
    uint64_t written;
    progress_measure measure;
    uint64_t done;
  };
  constexpr uint64_t kMost = UINT64_MAX;
  const done_case cases[] = {
      {60, 20, progress_measure::reading, 60},
      {60, 20, progress_measure::writing, 20},
      {60, 20, progress_measure::both, 40},
      {3, 4, progress_measure::both, 3},
      {3, 5, progress_measure::both, 4},
      {kMost, kMost, progress_measure::both, kMost},
      {kMost, kMost - 1, progress_measure::both, kMost - 1},
  };
  for (const auto& c : cases) {
    progress_counts counts;
    counts.bytes_read = c.read;
    counts.samples_written = c.written;
    EXPECT_EQ(progress_done(counts, c.measure), c.done)
        << c.read << " read, " << c.written << " written";
  }
}

TEST(ProgressLine, DoesNothingWhenOff) {
  progress_line off;
  progress_begin_phase(off, "writing", progress_measure::writing, 100);
  progress_redraw(off);
  progress_erase(off);
  close_progress_line(off);
  EXPECT_FALSE(off.drawn);
}

// A line on a stream in memory, drawn from `counts`, with no thread.
struct memory_line {
  char* text = nullptr;
  size_t size = 0;
  progress_counts counts;
  progress_line line;
  memory_line() {
    line.out = open_memstream(&text, &size);
    line.counts = &counts;
  }
  ~memory_line() { std::free(text); }
  memory_line(const memory_line&) = delete;
  memory_line& operator=(const memory_line&) = delete;
  std::string shown() {
    std::fflush(line.out);
    return std::string(text, size);
  }
};

TEST(ProgressLine, DrawsAtMostTenTimesASecondAndErasesToAnEmptyLine) {
  memory_line m;
  progress_line& p = m.line;
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  // Within a tenth of a second: neither a new phase nor a redraw draws.
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  m.counts.samples_written = 50;
  progress_redraw(p);
  progress_erase(p);
  progress_erase(p);  // nothing left to erase
  EXPECT_EQ(m.shown(), "\rloading   0%\033[K\r\033[K");
  std::fclose(std::exchange(p.out, nullptr));
}

TEST(ProgressLine, WaitsATenthOfASecondBetweenDrawsAndStartsEachPhaseAfresh) {
  memory_line m;
  progress_line& p = m.line;
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  const auto loading_start = p.phase_start;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  m.counts.bytes_read = 20;
  progress_redraw(p);  // too soon: nothing drawn
  EXPECT_EQ(m.shown(), "\rloading   0%\033[K");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  EXPECT_GT(p.phase_start, loading_start);
  EXPECT_EQ(m.shown(), "\rloading   0%\033[K\rwriting   0%\033[K");
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  m.counts.samples_written = 30;
  progress_redraw(p);  // 30 samples in a tenth of a second: 0.0 MB/s
  EXPECT_EQ(m.shown(),
            "\rloading   0%\033[K\rwriting   0%\033[K"
            "\rwriting  30%  0.0 MB/s\033[K");
  std::fclose(std::exchange(p.out, nullptr));
}

// The line's own thread redraws it from the counts while the conversion
// only counts, and closing the line ends the thread and erases the line.
TEST(ProgressLine, ItsThreadDrawsWhatTheCountsSayUntilItCloses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  progress_counts counts;
  progress_line p;
  p.out = fdopen(fds[1], "w");
  p.counts = &counts;
  ASSERT_TRUE(start_progress_drawer(p));
  progress_begin_phase(p, "converting", progress_measure::both, 100);
  counts.bytes_read = 100;
  counts.samples_written = 50;
  std::string shown;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[256];
  while (shown.find("converting  75%") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  close_progress_line(p);  // closes the writing end
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(shown.rfind("\rconverting   0%\033[K", 0), 0u) << shown;
  EXPECT_NE(shown.find("\rconverting  75%  0.0 MB/s\033[K"), std::string::npos)
      << shown;
  EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
  EXPECT_FALSE(p.drawer.joinable());
}

TEST(ProgressLine, TheSignalHandlerErasesOnlyALineThatIsShown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  progress_line p;
  p.out = out;
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  progress_erase(p);
  erase_shown_line();  // already gone: nothing more
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  erase_shown_line();  // shown: erased
  std::fclose(std::exchange(p.out, nullptr));
  std::string written;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    written.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(written,
            "\rloading   0%\033[K\r\033[K\rwriting   0%\033[K\r\033[K");
}

}  // namespace
