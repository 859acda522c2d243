// What a conversion has done so far: the counters the threads that read
// and write bump as they go, apart from the line that shows them
// (progress.h), so that reading and writing need no thread or lock.

#ifndef TRCVERT_PROGRESS_COUNTS_H_
#define TRCVERT_PROGRESS_COUNTS_H_

#include <atomic>
#include <cstdint>

// What a run has done so far. Each counter is counted by one thread at a
// time, and read by the thread that draws the line.
struct progress_counts {
  std::atomic<uint64_t> bytes_read{0};       // trace data read
  std::atomic<uint64_t> samples_written{0};  // samples formatted for the CSV
};

// Adds `n` to a counter that no other thread counts into meanwhile: a plain
// load and store, which costs the counting thread nothing per row.
inline void count_progress(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n,
                std::memory_order_relaxed);
}

#endif  // TRCVERT_PROGRESS_COUNTS_H_
