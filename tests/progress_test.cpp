#include "progress.h"

#include <gtest/gtest.h>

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
      // Too early for an estimate: under a second, however far it got.
      {900, 1000, 0.5, "loading  90%  0.0 MB/s"},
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

}  // namespace
