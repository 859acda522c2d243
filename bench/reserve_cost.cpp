// What reserving the CSV's room costs, for choosing when the programs
// reserve it: `mib` MiB of CSV text written in blocks of 1 MiB to a new
// file in `dir` and flushed with fsync, as it is and after fallocate
// (FALLOC_FL_KEEP_SIZE) of exactly its size, or of the most a text of its
// samples can take (4 bytes a sample, 3.57 the mean: 1.12 times its size)
// with what the text did not take given back by ftruncate; the fallocate
// alone; and the pass trcvert-chunks makes over a .bin to count its text
// exactly (pread and count, the .bin in the page cache). Each timed `runs`
// times, the modes in turn; prints the median and the range in seconds,
// and each mode's median over the plain write's.
// Usage: reserve_cost dir [mib] [runs]   (default 1024 5)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sample_text.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t kBlock = size_t{1} << 20;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

enum class mode { plain, exact, most, fallocate_alone, count_pass };

const char* name_of(mode m) {
  switch (m) {
    case mode::plain:
      return "write + fsync";
    case mode::exact:
      return "fallocate exact + write + fsync";
    case mode::most:
      return "fallocate most + write + trim + fsync";
    case mode::fallocate_alone:
      return "fallocate exact alone";
    case mode::count_pass:
      return "count pass over the .bin";
  }
  return "";
}

// One timed run of `m`; -1 where a call failed.
double run_once(mode m, const std::string& dir, uint64_t bytes,
                const std::vector<char>& text, int bin_fd) {
  const std::string path = dir + "/reserve_cost.csv";
  const auto start = clock_type::now();
  if (m == mode::count_pass) {
    std::vector<uint8_t> buffer(kBlock);
    uint64_t counted = 0;
    for (off_t at = 0;;) {
      const ssize_t n = pread(bin_fd, buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      counted += samples_text_bytes(buffer.data(), static_cast<size_t>(n));
      at += n;
    }
    const double s = seconds_of(start);
    return counted > 0 ? s : -1;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  if (m == mode::exact || m == mode::fallocate_alone)
    ok = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0;
  if (m == mode::most)
    ok = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0,
                   static_cast<off_t>(bytes / 357 * 400)) == 0;
  if (m != mode::fallocate_alone) {
    for (uint64_t done = 0; ok && done < bytes; done += kBlock)
      ok = write(fd, text.data(), kBlock) == static_cast<ssize_t>(kBlock);
    if (m == mode::most)
      ok = ok && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ok = ok && fsync(fd) == 0;
  }
  const double s = seconds_of(start);
  close(fd);
  unlink(path.c_str());
  // The blocks freed before the next run.
  sync();
  return ok ? s : -1;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: reserve_cost dir [mib] [runs]\n", stdout);
    return 1;
  }
  const std::string dir = argv[1];
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const uint64_t bytes = mib * kBlock;
  // Text of uniformly random samples, one block repeated.
  std::vector<char> text(kBlock);
  uint32_t state = 12345;
  for (size_t i = 0; i < text.size();) {
    state = state * 1103515245u + 12345u;
    const int sample = static_cast<int>(state >> 24);
    const std::string s = std::to_string(sample) + ",";
    for (char c : s)
      if (i < text.size()) text[i++] = c;
  }
  // The .bin whose text is about `mib` MiB: 1 / 3.57 of it.
  const std::string bin = dir + "/reserve_cost.bin";
  int bin_fd = open(bin.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (bin_fd < 0) return 1;
  std::vector<uint8_t> samples(kBlock);
  for (uint8_t& b : samples)
    b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  for (uint64_t done = 0; done < bytes * 100 / 357; done += kBlock)
    if (write(bin_fd, samples.data(), kBlock) != static_cast<ssize_t>(kBlock))
      return 1;
  const mode modes[] = {mode::plain, mode::exact, mode::most,
                        mode::fallocate_alone, mode::count_pass};
  std::vector<std::vector<double>> times(std::size(modes));
  for (int r = 0; r < runs; ++r)
    for (size_t m = 0; m < std::size(modes); ++m)
      times[m].push_back(run_once(modes[m], dir, bytes, text, bin_fd));
  close(bin_fd);
  unlink(bin.c_str());
  std::printf("%llu MiB of text in %s, %d runs: median (range) seconds\n",
              static_cast<unsigned long long>(mib), dir.c_str(), runs);
  const double plain = median_of(times[0]);
  for (size_t m = 0; m < std::size(modes); ++m) {
    const auto [low, high] =
        std::minmax_element(times[m].begin(), times[m].end());
    const double med = median_of(times[m]);
    std::printf("  %-40s %8.4f (%.4f-%.4f)  %.3f of the plain write\n",
                name_of(modes[m]), med, *low, *high, med / plain);
  }
  return 0;
}
