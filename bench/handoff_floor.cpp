// Writing text that another thread fills: the floor under trcvert-chunks'
// writer on this machine, for chunks_vs_dd.sh.
//
//   handoff_floor BYTES PATH
//
// One thread fills blocks of 1 MiB with text (digits and commas), in a
// ring of six as the pipeline's formatters do, and the calling thread
// writes them to PATH in order with write(2), one call a block, as
// trcvert-chunks' writer does. Nothing is formatted: what it costs over
// dd, which writes one block it never changes, is the text coming from
// another core's cache and the hand-off. Each thread waits for the other
// on a condition variable, as the pipeline's threads do: one that spins
// would take from the writer what a busy neighbour takes. PATH is left for the
// caller to remove, as dd's output is: freeing its pages is no part of writing.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{1} << 20;
constexpr uint64_t kRing = 6;

// Text of one block: the text of `pattern` (a digit and a comma over and
// over) copied in at the speed of memory, as fast as formatters on a few
// cores give it, with the block's number at its start.
void fill(char* block, const std::vector<char>& pattern, uint64_t k) {
  std::memcpy(block, pattern.data(), kBlock);
  block[0] = static_cast<char>('0' + k % 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("usage: handoff_floor BYTES PATH");
    return 2;
  }
  const uint64_t total = std::strtoull(argv[1], nullptr, 10);
  const uint64_t blocks = (total + kBlock - 1) / kBlock;
  std::vector<std::vector<char>> ring(kRing, std::vector<char>(kBlock));
  std::vector<char> pattern(kBlock);
  for (size_t i = 0; i < kBlock; ++i) pattern[i] = i % 2 == 0 ? '7' : ',';
  std::mutex lock;
  std::condition_variable to_fill;
  std::condition_variable to_write;
  uint64_t filled = 0;
  uint64_t written = 0;
  std::thread filler([&] {
    for (uint64_t k = 0; k < blocks; ++k) {
      {
        std::unique_lock<std::mutex> hold(lock);
        to_fill.wait(hold, [&] { return k - written < kRing; });
      }
      fill(ring[k % kRing].data(), pattern, k);
      std::lock_guard<std::mutex> hold(lock);
      filled = k + 1;
      to_write.notify_one();
    }
  });
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int status = fd < 0 ? 1 : 0;
  for (uint64_t k = 0; k < blocks; ++k) {
    {
      std::unique_lock<std::mutex> hold(lock);
      to_write.wait(hold, [&] { return filled > k; });
    }
    const size_t size =
        k + 1 < blocks ? kBlock : static_cast<size_t>(total - k * kBlock);
    if (status == 0 &&
        write(fd, ring[k % kRing].data(), size) != static_cast<ssize_t>(size))
      status = 1;
    std::lock_guard<std::mutex> hold(lock);
    written = k + 1;
    to_fill.notify_one();
  }
  filler.join();
  if (fd >= 0 && close(fd) != 0) status = 1;
  if (status != 0) std::puts("handoff_floor: the write failed");
  return status;
}
