// What this machine's memory takes, for reading trcvert's figures: reading,
// writing and copying memory already in use, and writing memory fresh from
// the kernel (2 MiB pages where the kernel gives them, as the matrix gets,
// and 4 KiB pages), each over `mib` MiB and timed `runs` times. Prints the
// median and the range of each in GB/s. Not installed.
// Usage: memory_rates [mib] [runs]   (default 1024 5)

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_of(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

char* map_fresh(size_t size, bool huge) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return static_cast<char*>(p);
}

// Seconds of one pass of `what` over the buffers.
enum class pass { read, write, copy, fresh_huge, fresh_small };

double time_pass(pass what, char* a, char* b, size_t size) {
  const auto start = clock_type::now();
  switch (what) {
    case pass::read: {
      uint64_t sum = 0;
      const auto* words = reinterpret_cast<const uint64_t*>(a);
      for (size_t k = 0; k < size / 8; ++k) sum += words[k];
      __asm__ volatile("" : : "r"(sum));
      break;
    }
    case pass::write:
      std::memset(a, 1, size);
      break;
    case pass::copy:
      std::memcpy(b, a, size);
      break;
    case pass::fresh_huge:
    case pass::fresh_small: {
      char* fresh = map_fresh(size, what == pass::fresh_huge);
      if (fresh == nullptr) return -1;
      std::memset(fresh, 1, size);
      const double s = seconds_of(start);
      munmap(fresh, size);
      return s;
    }
  }
  __asm__ volatile("" : : "r"(a), "r"(b) : "memory");
  return seconds_of(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t size = mib << 20;
  char* a = map_fresh(size, true);
  char* b = map_fresh(size, true);
  if (a == nullptr || b == nullptr || runs < 1) return 2;
  std::memset(a, 0, size);
  std::memset(b, 0, size);
  struct named_pass {
    const char* name;
    pass what;
    double bytes_per_pass;  // bytes the pass reads plus writes
  };
  const named_pass passes[] = {
      {"read memory in use", pass::read, 1},
      {"write memory in use (memset)", pass::write, 1},
      {"copy memory in use (memcpy; read + write)", pass::copy, 2},
      {"write fresh memory, 2 MiB pages (memset)", pass::fresh_huge, 1},
      {"write fresh memory, 4 KiB pages (memset)", pass::fresh_small, 1},
  };
  std::printf("%zu MiB, %d runs: median (range) in GB/s\n", mib, runs);
  for (const named_pass& p : passes) {
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
      double s = time_pass(p.what, a, b, size);
      if (s <= 0) return 2;
      rates.push_back(p.bytes_per_pass * static_cast<double>(size) / s / 1e9);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%s: %.1f (%.1f-%.1f)\n", p.name, rates[rates.size() / 2],
                rates.front(), rates.back());
  }
  return 0;
}
