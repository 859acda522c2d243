// The conversion of a run once both files are open and its plan fits: the
// one engine of both programs.
//
// The entry makes the CSV writer (its block had before the rows, so that
// writing never needs memory), starts the write-back of a CSV on disk,
// counts the run's progress for the line a terminal shows, begins the CSV's
// text with the phase that writes, and converts in the plan's chunks. What
// went wrong is given back as a failure, with the errno met where it was
// met; the messages are the caller's.
//
// trcvert converts one chunk of all the traces on the calling thread, so
// that the whole matrix is loaded before its first byte of text is written;
// trcvert-chunks chunks of a size that fits, for files larger than memory.
// The rows of one chunk (two where the work overlaps) are allocated once.
// Each chunk is read into them from the one input stream and written as CSV
// text in the file's order, so the CSV is byte for byte what writing the
// whole matrix gives, short and longer files included, while the memory
// used is that of a chunk or two.
//
// On several processors the work overlaps: one thread reads the next chunk
// into the second set of rows while up to kMostFormatters threads format
// the current one, each a run of whole rows into a block of text of its
// own, and the calling thread hands the blocks to the writer in the file's
// order. A row whose line is longer than a block is read, formatted and
// written in parts of an equal share of its samples, as rows of their own
// in chunks of about kDefaultChunkSamples; where its samples have no such
// share, it is read whole and formatted in segments, each a piece of its
// own. On one processor (or one thread, where the run's budget holds only
// one chunk), one chunk is read and then written before the next is read.

#ifndef TRCVERT_CONVERSION_H_
#define TRCVERT_CONVERSION_H_

#include <cstdint>
#include <cstdio>
#include <functional>

#include "csv_file.h"
#include "csv_writer.h"
#include "progress.h"
#include "rows.h"
#include "run_failure.h"
#include "run_plan.h"

// A phase of the run's progress: its name and what it counts.
struct run_phase {
  const char* name = nullptr;
  progress_measure measure = progress_measure::both;
};

// The phases a run shows: the one begun before the first read, and the one
// begun before the first text is written (none where its name is null: the
// first phase writes too). The CSV's text begins with the phase that
// writes: a CSV written in place is emptied only then.
struct run_phases {
  run_phase reading;
  run_phase writing;
};

// What a run converts: the plan it follows, the phases it shows and when it
// shows its progress.
struct conversion {
  run_plan plan;
  run_phases phases;
  progress_settings progress;
  // Where set, called once the counts' bytes are read, on the thread that
  // read them (conversion_steps::after_reading).
  std::function<void()> after_reading;
};

// Converts the plan's counts' bytes of `in` into the open CSV, whose stream
// it leaves open for the caller to commit or discard, and sets `bytes_read`
// to what the .bin delivered, up to the counts. The rows are left in
// `kept`, which the caller holds until the process ends. A failed
// allocation anywhere is the plan's memory denied.
run_failure convert_open_files(std::FILE* in, csv_file& csv,
                               const conversion& c, trace_matrix& kept,
                               uint64_t& bytes_read);

// What the caller does as the conversion goes, each step where it is due:
// before the rows are had and the first chunk is read, and before the first
// text is handed to the writer (the CSV's room reserved and its text begun,
// the progress line's phase), which is given the first chunk's rows where
// they hold the whole file. A step that gives a failure ends the
// conversion there. Once the last chunk is read whole, before its text is
// written, `after_reading` (on the reading thread where the work
// overlaps).
struct conversion_steps {
  std::function<run_failure()> before_reading;
  std::function<run_failure(const trace_matrix* whole_file)> before_writing;
  std::function<void()> after_reading;
};

// Converts the plan's counts' bytes of `in` to CSV text through `out`, a
// writer made for rows of their length and used for all chunks, in the
// plan's chunks (overlapped on plan.threads processors where the plan says
// so, one at a time where the pipeline cannot be had), and hands over the rest
// of its text at the end, also after a failure. Reads nothing past the counts'
// bytes; `bytes_read` is set to what the file delivered (samples past them were
// written as 0). Stops at the first read error, at a chunk whose text would go
// past plan.text_room (a CSV whose pages take memory), and once the writer's
// stream has failed (the caller checks the result of closing it): overlapped,
// within the chunks in flight, a read that waits on a pipe interrupted (by
// SIGURG, sent to the reading thread alone once the conversion stops, whose
// handler is held for the run, and which the other threads block meanwhile; a
// SIGURG from outside only makes the read go on). Gives the first failure met:
// a read's before a failed allocation's, and either before the writer's.
// Neither opens nor closes either stream; only the calling thread writes to
// `out`. Where out.counts is set, the bytes read and the samples written are
// counted there as the conversion goes. Threads it starts are always
// joined before it returns, also when one cannot be started. Where
// `kept_rows` is given, the rows are left there instead of freed at the
// end: a program that ends right after need not release millions of rows
// one by one.
run_failure convert_in_chunks(std::FILE* in, csv_writer& out,
                              const run_plan& plan, uint64_t& bytes_read,
                              const conversion_steps& steps = {},
                              trace_matrix* kept_rows = nullptr);

#endif  // TRCVERT_CONVERSION_H_
