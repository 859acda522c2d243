// Progress of a conversion: the pacing of the reports the reader, the
// writer and the chunked conversion make, and the line that shows them.
//
// When standard output is a terminal, a single line such as
// "writing  42%  830.5 MB/s  0:03 left" is redrawn in place with '\r', at most
// ten times a second, cut to the terminal's width, and erased again before
// any message is printed and at the end, so the terminal is left showing
// only the program's messages. The time left is shown once a phase has run
// a second and done 2%: earlier estimates mean nothing.

#ifndef TRCVERT_PROGRESS_H_
#define TRCVERT_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Called now and then with the number of bytes (or samples) done so far.
using progress_callback = std::function<void(uint64_t bytes_done)>;

// Progress is reported about every this many bytes or samples, not per row.
constexpr uint64_t kProgressStep = uint64_t{4} << 20;

// Calls `progress` once `done` has reached `next_report`, and sets the next
// report a step further on.
inline void step_progress(const progress_callback& progress, uint64_t done,
                          uint64_t& next_report) {
  if (!progress || done < next_report) return;
  progress(done);
  next_report = done + kProgressStep;
}

// Inputs at least this large show a progress line on a terminal.
constexpr uint64_t kProgressMinBytes = uint64_t{64} << 20;

struct progress_line {
  std::FILE* out = nullptr;  // null: progress is off
  const char* phase = "";
  uint64_t total = 0;  // bytes of trace data in the phase
  std::chrono::steady_clock::time_point phase_start;
  std::chrono::steady_clock::time_point last_draw;
  bool drawn = false;  // a line is on the screen now
};

// A line for a run over `bytes` of trace data: on when standard output is a
// terminal and the run is at least kProgressMinBytes, else off. The line
// has a stream of its own on the terminal, so that its failed writes (a
// terminal that hung up) never count as lost messages.
progress_line make_progress_line(uint64_t bytes);

// Erases the line and closes its stream.
void close_progress_line(progress_line& p);

// A callback that redraws `p` with each report; `p` must outlive it.
progress_callback progress_to(progress_line& p);

// The text of one progress line (without '\r'): phase, percent, rate in
// MB/s (10^6 bytes) and the time the phase still needs.
// The shortest phase and share done after which the time left is shown.
constexpr double kEstimateMinSeconds = 1.0;
constexpr uint64_t kEstimateMinPercent = 2;
std::string format_progress_line(const char* phase, uint64_t done,
                                 uint64_t total, double elapsed_seconds);

// Starts a phase of `total` bytes and draws its first line, unless a line
// was drawn less than a tenth of a second ago.
void progress_begin_phase(progress_line& p, const char* phase, uint64_t total);

// Redraws the line if a tenth of a second has passed since the last draw.
void progress_update(progress_line& p, uint64_t done);

// Removes the line from the screen, if one is shown.
void progress_erase(progress_line& p);

#endif  // TRCVERT_PROGRESS_H_
