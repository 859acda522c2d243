#include "progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "progress_test_seams.h"
#include "termination.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// The rate shown is measured over the last two to four seconds (or since
// the last plain line): what the run does now, not since it began.
constexpr auto kRateWindow = std::chrono::seconds(2);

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

double seconds_between(progress_clock::time_point from,
                       progress_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The longest line the terminal on `fd` shows without wrapping; 0 when
// the width is not known.
size_t terminal_width(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
  // 80 columns give 79: the last one stays free.
  return size.ws_col - 1u;
}

// A terminal that can take a line redrawn in place: TERM names one, and
// not the dumb terminal of an editor's shell buffer.
bool terminal_draws_in_place() {
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// The terminal on standard output opened anew, so that its descriptor is
// the line's alone and may be made never to wait (a dup would make standard
// output itself non-blocking); -1 when it cannot be had.
int open_own_terminal() {
  struct stat out {};
  if (fstat(STDOUT_FILENO, &out) != 0) return -1;
  int fd =
      open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat own {};
  if (fd >= 0 &&
      (fstat(fd, &own) != 0 || own.st_rdev != out.st_rdev || isatty(fd) != 1)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Writes all of `text`, on a descriptor that may wait (plain lines).
void write_all(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n > 0)
      at += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return;  // a failed line is no lost message
  }
}

// The rate since `p.rate_from`, which moves up every two seconds.
double current_rate(progress_line& p, progress_mark now) {
  if (now.at - p.rate_next.at >= kRateWindow) {
    p.rate_from = p.rate_next;
    p.rate_next = now;
  }
  const double seconds = seconds_between(p.rate_from.at, now.at);
  if (seconds <= 0 || now.done < p.rate_from.done) return 0;
  return static_cast<double>(now.done - p.rate_from.done) / seconds;
}

// The first line in place shows at once (plain lines count from the
// line's opening); every other waits its turn.
bool draw_due(const progress_line& p, progress_clock::time_point now) {
  return p.last_draw == progress_clock::time_point{} ||
         now - p.last_draw >= p.interval;
}

// `line` as the style writes it: on a line of its own, or in place, cut to
// the terminal's width.
std::string shown_text(const progress_line& p, std::string line) {
  if (p.style == progress_style::plain) return line + '\n';
  const size_t width = terminal_width(p.fd);
  if (width > 0 && line.size() > width) line.resize(width);
  return "\r" + line + "\033[K";
}

// A line in place goes out only as far as the terminal takes it at once;
// the next one starts over with '\r'.
void show(progress_line& p, const std::string& text) {
  if (p.style == progress_style::plain) {
    write_all(p.fd, text);
    return;
  }
  // A signal that ends the run from here on erases the line first.
  erase_on_termination(p.fd);
  if (write(p.fd, text.data(), text.size()) > 0)
    p.drawn = true;
  else if (!p.drawn)
    erase_on_termination(-1);  // nothing on the screen to erase
}

// What the counts say of phase `v` now.
uint64_t done_in(const progress_line& p, const progress_phase& v) {
  return p.counts != nullptr ? progress_done(*p.counts, v.measure) : 0;
}

// Draws phase `v` as the counts have it at `now`, at `rate`.
void draw(progress_line& p, const progress_phase& v,
          progress_clock::time_point now, double rate) {
  const uint64_t done = done_in(p, v);
  std::string text;
  try {
    text = shown_text(
        p, format_progress_line(v.name, done, v.total,
                                seconds_between(v.start, now), rate));
  } catch (const std::bad_alloc&) {
    return;  // a line without memory for its text is not drawn this time
  }
  p.last_draw = now;
  p.shown_phase = v.number;
  show(p, text);
}

// A phase in place that ended before it was ever shown (within a tenth of
// a second) is shown once, as it ended, before the one after it.
void draw_if_never_shown(progress_line& p, const progress_phase& v,
                         progress_clock::time_point now) {
  if (p.style != progress_style::in_place || v.number == 0 ||
      v.number <= p.shown_phase)
    return;
  const double seconds = seconds_between(v.start, now);
  const uint64_t done = done_in(p, v);
  draw(
      p, v, now,
      seconds > 0 ? static_cast<double>(std::min(done, v.total)) / seconds : 0);
}

// progress_redraw; with `even_if_early`, only a phase not shown yet, and
// whatever the time.
void redraw(progress_line& p, bool even_if_early) {
  if (p.fd < 0) return;
  progress_phase v;
  progress_phase before;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    v = p.current;
    before = p.replaced;
  }
  if (v.number == 0) return;
  const auto now = progress_clock::now();
  draw_if_never_shown(p, before, now);
  // Each phase is measured from its own start.
  if (v.number != p.measured_phase) {
    p.measured_phase = v.number;
    p.rate_from = p.rate_next = {v.start, 0};
  }
  const bool shown = v.number == p.shown_phase;
  if (even_if_early ? shown : !draw_due(p, now)) return;
  const uint64_t done = done_in(p, v);
  draw(p, v, now, current_rate(p, {now, std::min(done, v.total)}));
}

// The drawing thread: a redraw every tenth of a second, or at once when a
// phase begins, until the line closes. A phase in place that was not shown
// yet (a run that ends within a tenth of a second) is shown as the line
// closes, so that every phase shows at least once.
void draw_until_closed(progress_line& p) {
  for (;;) {
    bool closing = false;
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.wake.wait_for(hold, kRedrawInterval, [&p] {
        return p.closing || p.current.number != p.measured_phase;
      });
      closing = p.closing;
    }
    if (closing) break;
    redraw(p, false);
  }
  if (p.style == progress_style::in_place) redraw(p, true);
}

}  // namespace

void progress_erase(progress_line& p) {
  if (p.fd < 0 || !p.drawn) return;
  erase_on_termination(-1);
  // Not taken at once (a suspended terminal): the line's last text stays.
  erase_terminal_line(p.fd);
  p.drawn = false;
}

void open_progress_line(progress_line& p, uint64_t bytes,
                        const progress_counts& counts,
                        const progress_settings& s) {
  if (isatty(STDOUT_FILENO) == 1) {
    if (bytes < s.terminal_min_bytes || !terminal_draws_in_place()) return;
    p.fd = open_own_terminal();
    p.style = progress_style::in_place;
    p.interval = kRedrawInterval;
  } else {
    if (!s.plain_lines) return;
    // Shares standard output's offset, so that lines and messages follow
    // each other in a log; what the program printed before goes first.
    std::fflush(stdout);
    p.fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    p.style = progress_style::plain;
    p.interval = s.plain_interval;
    p.last_draw = progress_clock::now();
  }
  if (p.fd < 0) return;
  p.counts = &counts;
  if (!start_progress_drawer(p)) {
    close(p.fd);
    p.fd = -1;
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
    std::lock_guard<std::mutex> hold(p.lock);
    p.closing = true;
  }
  p.wake.notify_all();
  if (p.drawer.joinable()) p.drawer.join();
  progress_erase(p);
  if (p.fd < 0) return;
  // The handler never writes to a descriptor that is closed, or reused.
  erase_on_termination(-1);
  close(p.fd);
  p.fd = -1;
}

std::string format_progress_line(const char* phase, uint64_t done,
                                 uint64_t total, double elapsed_seconds,
                                 double rate) {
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
  if (elapsed_seconds < kEstimateMinSeconds || rate <= 0 ||
      done < total / 100 * kEstimateMinPercent) {
    std::snprintf(text, sizeof text, "%s %3d%%  %.1f MB/s", phase, percent,
                  rate / 1e6);
    return text;
  }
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
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.fd < 0) return;
    p.replaced = p.current;
    p.current = {phase, measure, total, progress_clock::now(),
                 p.current.number + 1};
  }
  p.wake.notify_all();
}

void progress_redraw(progress_line& p) { redraw(p, false); }
