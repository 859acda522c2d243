#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "progress_test_seams.h"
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
  // At the rate of the whole time elapsed.
  for (const auto& c : cases) {
    const double rate =
        static_cast<double>(std::min(c.done, c.total)) / c.elapsed;
    EXPECT_EQ(format_progress_line("loading", c.done, c.total, c.elapsed,
                                   c.elapsed > 0 ? rate : 0),
              c.line);
  }
}

// A rate of nothing (a stall) shows no estimate: it would be endless.
TEST(FormatProgressLine, ARunThatStallsShowsNoTimeLeft) {
  EXPECT_EQ(format_progress_line("loading", 500, 1000, 10.0, 0.0),
            "loading  50%  0.0 MB/s");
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

// A line in place on a pipe that never waits, drawn from `counts` by the
// test's own calls, with no thread.
struct pipe_line {
  int fds[2] = {-1, -1};
  std::string text;
  progress_counts counts;
  progress_line line;
  pipe_line() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    line.fd = fds[1];
    line.counts = &counts;
  }
  ~pipe_line() {
    close_progress_line(line);
    close(fds[0]);
  }
  pipe_line(const pipe_line&) = delete;
  pipe_line& operator=(const pipe_line&) = delete;
  // Everything written so far.
  std::string shown() {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }
};

TEST(ProgressLine, DrawsAtMostTenTimesASecondAndErasesToAnEmptyLine) {
  pipe_line m;
  progress_line& p = m.line;
  progress_redraw(p);  // no phase yet: nothing to show
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  EXPECT_EQ(m.shown(), "");  // the phase is the drawing side's to show
  progress_redraw(p);
  // Within a tenth of a second: neither a new phase nor a redraw draws.
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  m.counts.samples_written = 50;
  progress_redraw(p);
  progress_erase(p);
  progress_erase(p);  // nothing left to erase
  EXPECT_EQ(m.shown(), "\rloading   0%\033[K\r\033[K");
}

TEST(ProgressLine, WaitsATenthOfASecondBetweenDrawsAndStartsEachPhaseAfresh) {
  pipe_line m;
  progress_line& p = m.line;
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  progress_redraw(p);
  const auto loading_start = p.current.start;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  m.counts.bytes_read = 20;
  progress_redraw(p);  // too soon: nothing drawn
  EXPECT_EQ(m.shown(), "\rloading   0%\033[K");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  progress_redraw(p);
  EXPECT_GT(p.current.start, loading_start);
  EXPECT_EQ(m.shown(), "\rloading   0%\033[K\rwriting   0%\033[K");
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  m.counts.samples_written = 30;
  progress_redraw(p);  // 30 samples in a tenth of a second: 0.0 MB/s
  EXPECT_EQ(m.shown(),
            "\rloading   0%\033[K\rwriting   0%\033[K"
            "\rwriting  30%  0.0 MB/s\033[K");
}

// The line's own thread redraws it from the counts while the conversion
// only counts, and closing the line ends the thread and erases the line.
TEST(ProgressLine, ItsThreadDrawsWhatTheCountsSayUntilItCloses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  progress_counts counts;
  progress_line p;
  p.fd = fds[1];
  p.counts = &counts;
  ASSERT_TRUE(start_progress_drawer(p));
  progress_begin_phase(p, "converting", progress_measure::both, 100);
  std::string shown;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[256];
  // Reads until `text` shows, or for 30 seconds.
  const auto read_until = [&](const char* text) {
    while (shown.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fds[0], POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("converting   0%");
  counts.bytes_read = 100;
  counts.samples_written = 50;
  read_until("converting  75%");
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
  pipe_line m;
  progress_line& p = m.line;
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  progress_redraw(p);
  progress_erase(p);
  erase_shown_line();  // already gone: nothing more
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  progress_redraw(p);
  erase_shown_line();  // shown: erased
  EXPECT_EQ(m.shown(),
            "\rloading   0%\033[K\r\033[K\rwriting   0%\033[K\r\033[K");
}

// A terminal that takes nothing (its output suspended) holds up neither a
// new phase, nor the line's drawing side, nor its erasing at the end or by
// a signal: what it does not take at once is dropped.
TEST(ProgressLine, ATerminalThatTakesNothingHoldsUpNothing) {
  pipe_line m;
  progress_line& p = m.line;
  const std::string filler(4096, 'x');
  while (write(m.fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_TRUE(start_progress_drawer(p));
  progress_begin_phase(p, "loading", progress_measure::reading, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  progress_begin_phase(p, "writing", progress_measure::writing, 100);
  erase_shown_line();
  close_progress_line(p);
  EXPECT_FALSE(p.drawer.joinable());
  EXPECT_EQ(m.shown().find('\r'), std::string::npos);
}

// The rate shown is what the run does now: a phase that did nothing for a
// minute (memory faulted in before the first byte was read) and then read
// 100 MB shows the rate of the last seconds, not 100 MB over the minute.
TEST(ProgressLine, ShowsTheRateOfTheLastSeconds) {
  pipe_line m;
  progress_line& p = m.line;
  progress_begin_phase(p, "loading", progress_measure::reading,
                       uint64_t{1} << 40);
  p.current.start -= std::chrono::seconds(60);
  const auto first = std::chrono::steady_clock::now();
  progress_redraw(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  m.counts.bytes_read = 100000000;
  progress_redraw(p);
  const double span =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first)
          .count();
  const std::string shown = m.shown();
  const size_t rate_at = shown.rfind("%  ");
  ASSERT_NE(rate_at, std::string::npos) << shown;
  const double mb_per_s = std::strtod(shown.c_str() + rate_at + 3, nullptr);
  // At least 100 MB over the time between the two draws.
  EXPECT_GE(mb_per_s, 100.0 / span - 0.1) << shown;
  EXPECT_LT(span, 60.0);
}

}  // namespace
