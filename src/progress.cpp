/*
 * Keeps one status line on the terminal, computed from counters the conversion advances. A drawing
 * thread wakes at intervals and redraws under the line's mutex; phase changes and erasures take
 * the same mutex, so their output does not interleave. When no line is wanted, `out` stays null,
 * and drawing and erasing do nothing. Closing ends the thread before it erases the line and closes
 * the stream.
 */
#include "progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <new>

#include "termination.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Longer estimates are shown as this (999:59:59); they mean nothing anyway.
constexpr double kMaxShownSeconds = 999 * 3600 + 59 * 60 + 59;

std::string format_duration(double seconds) {
  // Capped before rounding, so that a huge estimate fits the integer and the buffer. 3725 seconds
  // give 1:02:05, and 125 give 2:05.
  long long s = std::llround(std::min(seconds, kMaxShownSeconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600,
                  s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

constexpr char kEraseLine[] = "\r\033[K";

// The longest line the terminal on `fd` shows without wrapping; 0 when
// the width is not known.
size_t terminal_width(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
  // 80 columns give 79: the last one stays free.
  return size.ws_col - 1u;
}

// Draws the line as the counts have it now; `p.lock` is held. A line whose
// text cannot have memory is not drawn this time: the conversion goes on.
void draw(progress_line& p) {
  const uint64_t done =
      p.counts != nullptr ? progress_done(*p.counts, p.measure) : 0;
  double elapsed =
      std::chrono::duration<double>(clock_type::now() - p.phase_start).count();
  std::string line;
  try {
    line = format_progress_line(p.phase, done, p.total, elapsed);
  } catch (const std::bad_alloc&) {
    return;
  }
  size_t width = terminal_width(fileno(p.out));
  // A wrapped line would leave its upper part behind, since "\r" goes back only to the start of
  // the row the cursor is on.
  if (width > 0 && line.size() > width) line.resize(width);
  std::fprintf(p.out, "\r%s\033[K", line.c_str());
  // A signal that ends the run from here on erases the line first.
  erase_on_termination(fileno(p.out));
  std::fflush(p.out);
  p.last_draw = clock_type::now();
  p.drawn = true;
}

void redraw_held(progress_line& p) {
  if (p.out == nullptr || clock_type::now() - p.last_draw < kRedrawInterval)
    return;
  draw(p);
}

void erase_held(progress_line& p) {
  if (p.out == nullptr || !p.drawn) return;
  erase_on_termination(-1);
  std::fputs(kEraseLine, p.out);
  std::fflush(p.out);
  p.drawn = false;
}

// The drawing thread: a redraw every tenth of a second until the line
// closes.
void draw_until_closed(progress_line& p) {
  std::unique_lock<std::mutex> hold(p.lock);
  while (!p.closing) {
    // The wait releases the lock, which lets phase changes and closing in. An early wake draws
    // nothing extra, because redraw_held checks the time itself.
    p.wake.wait_for(hold, kRedrawInterval);
    if (!p.closing) redraw_held(p);
  }
}

}  // namespace

void open_progress_line(progress_line& p, uint64_t bytes,
                        const progress_counts& counts) {
  if (bytes < kProgressMinBytes || isatty(STDOUT_FILENO) != 1) return;
  // A descriptor of its own lets the line's stream be closed while standard output stays open.
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  if ((p.out = fdopen(fd, "w")) == nullptr) {
    close(fd);
    return;
  }
  // Set before the thread starts, because drawing reads it.
  p.counts = &counts;
  if (!start_progress_drawer(p)) {
    std::fclose(p.out);
    p.out = nullptr;
  }
}

bool start_progress_drawer(progress_line& p) {
  try {
    p.drawer = std::thread(draw_until_closed, std::ref(p));
  } catch (...) {
    return false;
  }
  return true;
}

progress_line::~progress_line() { close_progress_line(*this); }

void close_progress_line(progress_line& p) {
  {
    // Set under the lock, so that the drawer cannot miss it between its check and its wait.
    std::lock_guard<std::mutex> hold(p.lock);
    p.closing = true;
  }
  p.wake.notify_all();
  // Joined with the lock released: the drawer must take it again to see the flag and end.
  if (p.drawer.joinable()) p.drawer.join();
  progress_erase(p);
  if (p.out != nullptr) std::fclose(p.out);
  // Null makes a second close, such as the destructor's after an explicit one, do nothing.
  p.out = nullptr;
}

std::string format_progress_line(const char* phase, uint64_t done,
                                 uint64_t total, double elapsed_seconds) {
  // Without this cap, `total - done` below could wrap around.
  if (done > total) done = total;
  int percent = total == 0
                    ? 100
                    : static_cast<int>(100.0 * static_cast<double>(done) /
                                       static_cast<double>(total));
  char text[96];
  if (done == 0 || elapsed_seconds <= 0) {
    std::snprintf(text, sizeof text, "%s %3d%%", phase, percent);
    return text;
  }
  double rate = static_cast<double>(done) / elapsed_seconds;
  // Dividing first keeps the product from overflowing; a total below 100 makes this bound 0,
  // leaving only the time to decide.
  if (elapsed_seconds < kEstimateMinSeconds ||
      done < total / 100 * kEstimateMinPercent) {
    std::snprintf(text, sizeof text, "%s %3d%%  %.1f MB/s", phase, percent,
                  rate / 1e6);
    return text;
  }
  // The rate is above zero here. With 25 of 100 million done in 10 seconds it is 2.5 million a
  // second, which leaves 30 seconds.
  double left = static_cast<double>(total - done) / rate;
  std::snprintf(text, sizeof text, "%s %3d%%  %.1f MB/s  %s left", phase,
                percent, rate / 1e6, format_duration(left).c_str());
  return text;
}

uint64_t progress_done(const progress_counts& counts,
                       progress_measure measure) {
  // Relaxed loads are enough, as the counts are only displayed and guard no other data.
  const uint64_t read = counts.bytes_read.load(std::memory_order_relaxed);
  const uint64_t written =
      counts.samples_written.load(std::memory_order_relaxed);
  switch (measure) {
    case progress_measure::reading:
      return read;
    case progress_measure::writing:
      return written;
    case progress_measure::both:
      break;
  }
  // The mean, halved before adding so that the sum cannot overflow; the last term restores what
  // halving dropped. For 3 and 5 it is 1 + 2 + 1 = 4.
  return read / 2 + written / 2 + (read % 2 + written % 2) / 2;
}

void progress_begin_phase(progress_line& p, const char* phase,
                          progress_measure measure, uint64_t total) {
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.out == nullptr) return;
  // Only the pointer is kept, so the text must outlive the phase.
  p.phase = phase;
  p.measure = measure;
  p.total = total;
  p.phase_start = clock_type::now();
  // The first line shows at once; a new phase waits its turn like any redraw.
  if (!p.drawn || p.phase_start - p.last_draw >= kRedrawInterval) draw(p);
}

void progress_redraw(progress_line& p) {
  std::lock_guard<std::mutex> hold(p.lock);
  redraw_held(p);
}

void progress_erase(progress_line& p) {
  std::lock_guard<std::mutex> hold(p.lock);
  erase_held(p);
}
