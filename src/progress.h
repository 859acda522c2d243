// Progress of a conversion: what the threads that read and write count as
// they go, and the one line on the terminal that shows it.
//
// The reader and the writer only count, into a progress_counts: they never
// draw, pace or ask whether anybody watches. When standard output is a
// terminal, a progress_line alone owns the line there: a thread of its own
// redraws it from the counts, in place with '\r', ten times a second, cut
// to the terminal's width, as "writing  42%  830.5 MB/s  0:03 left"; it is
// erased before the run prints a message and at the end, so the terminal is
// left showing only the program's messages. The time left is shown once a
// phase has run a second and done 2%: earlier estimates mean nothing.

#ifndef TRCVERT_PROGRESS_H_
#define TRCVERT_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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

// Inputs at least this large show a progress line on a terminal.
constexpr uint64_t kProgressMinBytes = uint64_t{64} << 20;

// Which counts a phase shows: the bytes read, the samples written, or the
// mean of both (a conversion that reads and writes each sample once).
enum class progress_measure { reading, writing, both };

struct progress_line {
  std::FILE* out = nullptr;  // null: progress is off
  const progress_counts* counts = nullptr;
  // Held while the line is drawn or erased and while the phase changes.
  std::mutex lock{};
  const char* phase = "";
  progress_measure measure = progress_measure::reading;
  uint64_t total = 0;  // bytes of trace data in the phase
  std::chrono::steady_clock::time_point phase_start{};
  std::chrono::steady_clock::time_point last_draw{};
  bool drawn = false;  // a line is on the screen now
  // The thread that redraws the line, woken early to end.
  std::thread drawer{};
  std::condition_variable wake{};
  bool closing = false;
  // A line left open (a way out past close_progress_line) is closed, so
  // that its thread never outlives it.
  ~progress_line();
};

// Shows a line for a run over `bytes` of trace data, counted in `counts`:
// when standard output is a terminal and the run is at least
// kProgressMinBytes; else (or when no thread can be had for it) progress
// stays off. The line has a stream of its own on the terminal, so that its
// failed writes (a terminal that hung up) never count as lost messages.
void open_progress_line(progress_line& p, uint64_t bytes,
                        const progress_counts& counts);

// Starts the thread that redraws `p`, whose stream and counts are set;
// false, and nothing started, when no thread can be had.
bool start_progress_drawer(progress_line& p);

// Ends the drawing thread, erases the line and closes its stream.
void close_progress_line(progress_line& p);

// The text of one progress line (without '\r'): phase, percent, rate in
// MB/s (10^6 bytes) and the time the phase still needs.
// The shortest phase and share done after which the time left is shown.
constexpr double kEstimateMinSeconds = 1.0;
constexpr uint64_t kEstimateMinPercent = 2;
std::string format_progress_line(const char* phase, uint64_t done,
                                 uint64_t total, double elapsed_seconds);

// What the counts say of a phase that shows `measure`.
uint64_t progress_done(const progress_counts& counts, progress_measure measure);

// Starts a phase of `total` bytes and draws its first line, unless a line
// was drawn less than a tenth of a second ago.
void progress_begin_phase(progress_line& p, const char* phase,
                          progress_measure measure, uint64_t total);

// Redraws the line from the counts if a tenth of a second has passed since
// the last draw: what the drawing thread does ten times a second.
void progress_redraw(progress_line& p);

// Removes the line from the screen, if one is shown.
void progress_erase(progress_line& p);

#endif  // TRCVERT_PROGRESS_H_
