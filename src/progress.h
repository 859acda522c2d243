// Progress of a conversion: what the threads that read and write count as
// they go, and the one line on the terminal (or the plain lines in a log)
// that shows it.
//
// The reader and the writer only count, into a progress_counts
// (progress_counts.h): they never draw, pace or ask whether anybody
// watches. A progress_line's own thread alone writes what is shown, from
// the counts, and no lock the conversion
// takes is ever held across that write: a terminal whose output is
// suspended (Ctrl-S) holds up the line, never the conversion.
//
// On a terminal (not a dumb one) the line is redrawn in place with '\r',
// ten times a second, cut to the terminal's width, as
// "writing  42%  830.5 MB/s  0:03 left", through a descriptor of its own
// that never waits: a terminal that does not take a line at once misses
// it. It is erased at the end, so that the terminal is left showing only
// the program's messages. Asked for (--progress) where standard output is
// no terminal, the same text goes out as a plain line every few seconds,
// for a batch job's log. The rate is that of the last few seconds; the
// time left is shown once a phase has run a second and done 2%: earlier
// estimates mean nothing.

#ifndef TRCVERT_PROGRESS_H_
#define TRCVERT_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "progress_counts.h"

// Inputs at least this large show a progress line on a terminal.
constexpr uint64_t kProgressMinBytes = uint64_t{64} << 20;

// How often a plain line is printed, the first one when the run has lasted
// that long.
constexpr std::chrono::milliseconds kPlainLineInterval{5000};

// When a run shows its progress, and how.
struct progress_settings {
  // Plain lines where standard output is no terminal (--progress).
  bool plain_lines = false;
  uint64_t terminal_min_bytes = kProgressMinBytes;
  std::chrono::milliseconds plain_interval = kPlainLineInterval;
};

// Which counts a phase shows: the bytes read, the samples written, or the
// mean of both (a conversion that reads and writes each sample once).
enum class progress_measure { reading, writing, both };

// A line redrawn in place on a terminal, or plain lines one after another.
enum class progress_style { in_place, plain };

using progress_clock = std::chrono::steady_clock;

// The done count at a moment: where the rate is measured from.
struct progress_mark {
  progress_clock::time_point at{};
  uint64_t done = 0;
};

// A phase as the converting thread began it.
struct progress_phase {
  const char* name = "";
  progress_measure measure = progress_measure::reading;
  uint64_t total = 0;  // bytes of trace data in the phase
  progress_clock::time_point start{};
  uint64_t number = 0;  // 0: none; each phase one more than the last
};

struct progress_line {
  int fd = -1;  // the line's own descriptor; -1: progress is off
  progress_style style = progress_style::in_place;
  std::chrono::milliseconds interval{100};  // between two lines drawn
  const progress_counts* counts = nullptr;
  // Held only to read or change the phases and `closing`, never across a
  // write.
  std::mutex lock{};
  progress_phase current{};
  progress_phase replaced{};  // the one before, shown late if never shown
  // The drawing side's own: what it drew last, and when.
  uint64_t measured_phase = 0;  // the phase the rate marks are of
  uint64_t shown_phase = 0;     // the phase of the last line drawn
  progress_clock::time_point last_draw{};
  progress_mark rate_from{};  // the rate is measured since this mark...
  progress_mark rate_next{};  // ...until it moves up to this one
  bool drawn = false;         // a line is on the screen now
  // The thread that redraws the line, woken early by a new phase or the end.
  std::thread drawer{};
  std::condition_variable wake{};
  bool closing = false;
  // A line left open (a way out past close_progress_line) is closed, so
  // that its thread never outlives it.
  ~progress_line();
};

// Shows the progress of a run over `bytes` of trace data, counted in
// `counts`: a line in place when standard output is a terminal whose TERM
// is set and not "dumb" and the run has at least `s.terminal_min_bytes`;
// plain lines, with `s.plain_lines`, when standard output is no terminal;
// else (or when no descriptor or thread can be had for it) progress stays
// off. Its writes go through a descriptor of its own, so that a failed one
// (a terminal that hung up) never counts as a lost message.
void open_progress_line(progress_line& p, uint64_t bytes,
                        const progress_counts& counts,
                        const progress_settings& s = {});

// Ends the drawing thread, erases the line where the terminal takes it at
// once, and closes its descriptor.
void close_progress_line(progress_line& p);

// The text of one progress line (without '\r'): phase, percent, rate in
// MB/s (10^6 bytes, `rate` bytes a second) and the time the phase still
// needs at that rate.
// The shortest phase and share done after which the time left is shown.
constexpr double kEstimateMinSeconds = 1.0;
constexpr uint64_t kEstimateMinPercent = 2;
std::string format_progress_line(const char* phase, uint64_t done,
                                 uint64_t total, double elapsed_seconds,
                                 double rate);

// What the counts say of a phase that shows `measure`.
uint64_t progress_done(const progress_counts& counts, progress_measure measure);

// Starts a phase of `total` bytes and wakes the drawing thread to show it.
// Never writes, and never waits for the line.
void progress_begin_phase(progress_line& p, const char* phase,
                          progress_measure measure, uint64_t total);

// Removes the line from the screen, if one is shown and the terminal takes
// the erase at once.
void progress_erase(progress_line& p);

#endif  // TRCVERT_PROGRESS_H_
