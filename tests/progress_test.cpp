#include "progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

TEST(ProgressLine, DoesNothingWhenOff) {
  progress_line off;
  progress_begin_phase(off, "writing", 100);
  progress_update(off, 50);
  progress_erase(off);
  EXPECT_FALSE(off.drawn);
}

TEST(ProgressLine, DrawsAtMostTenTimesASecondAndErasesToAnEmptyLine) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  progress_line p;
  p.out = out;
  progress_begin_phase(p, "loading", 100);
  // Within a tenth of a second: neither a new phase nor an update redraws.
  progress_begin_phase(p, "writing", 100);
  progress_update(p, 50);
  progress_erase(p);
  progress_erase(p);  // nothing left to erase
  std::fclose(out);
  EXPECT_EQ(std::string(text, size), "\rloading   0%\033[K\r\033[K");
  std::free(text);
}

TEST(ProgressLine, WaitsATenthOfASecondBetweenDrawsAndStartsEachPhaseAfresh) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  progress_line p;
  p.out = out;
  progress_begin_phase(p, "loading", 100);
  const auto loading_start = p.phase_start;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  progress_update(p, 10);  // too soon: nothing drawn
  std::fflush(out);
  EXPECT_EQ(std::string(text, size), "\rloading   0%\033[K");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  progress_begin_phase(p, "writing", 100);
  EXPECT_GT(p.phase_start, loading_start);
  std::fflush(out);
  EXPECT_EQ(std::string(text, size),
            "\rloading   0%\033[K\rwriting   0%\033[K");
  std::fclose(out);
  std::free(text);
}

TEST(ProgressLine, TheSignalHandlerErasesOnlyALineThatIsShown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  progress_line p;
  p.out = out;
  progress_begin_phase(p, "loading", 100);
  progress_erase(p);
  erase_shown_line();  // already gone: nothing more
  progress_begin_phase(p, "writing", 100);
  erase_shown_line();  // shown: erased
  std::fclose(out);
  std::string written;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    written.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(written,
            "\rloading   0%\033[K\r\033[K\rwriting   0%\033[K\r\033[K");
}

}  // namespace
