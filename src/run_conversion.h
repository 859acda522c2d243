// The conversion of a run once both files are open and its plan fits.
//
// Makes the CSV writer (its block had before the rows, so that writing
// never needs memory), starts the write-back of a CSV on disk, counts the
// run's progress for the line a terminal shows, begins the CSV's text with
// the phase that writes, and converts in the plan's chunks (one chunk of
// all the traces for trcvert). What went wrong is given back as a failure,
// with the errno met where it was met; the messages are the caller's.

#ifndef TRCVERT_RUN_CONVERSION_H_
#define TRCVERT_RUN_CONVERSION_H_

#include <cstdint>
#include <cstdio>

#include "csv_file.h"
#include "progress.h"
#include "run_failure.h"
#include "run_plan.h"
#include "trace_matrix.h"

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
};

// Converts the plan's counts' bytes of `in` into the open CSV, whose stream
// it leaves open for the caller to commit or discard, and sets `bytes_read`
// to what the .bin delivered, up to the counts. The rows are left in
// `kept`, which the caller holds until the process ends. A failed
// allocation anywhere is the plan's memory denied.
run_failure convert_open_files(std::FILE* in, csv_file& csv,
                               const conversion& c, trace_matrix& kept,
                               uint64_t& bytes_read);

#endif  // TRCVERT_RUN_CONVERSION_H_
