// The conversion of a run once both files are open and its plan fits.
//
// Makes the CSV writer (its block had before the rows, so that writing
// never needs memory), starts the write-back of a CSV on disk, counts the
// run's progress for the line a terminal shows, and converts: trcvert
// loads the whole matrix and then writes it, trcvert-chunks reads and
// writes chunk after chunk. What went wrong is given back as a failure,
// with the errno met where it was met; the messages are the caller's.

#ifndef TRCVERT_RUN_CONVERSION_H_
#define TRCVERT_RUN_CONVERSION_H_

#include <cstdint>
#include <cstdio>

#include "csv_file.h"
#include "progress.h"
#include "rows.h"
#include "run_failure.h"
#include "run_plan.h"

// What a run converts: the counts, whole or in chunks, the plan it
// follows and when it shows its progress.
struct conversion {
  run_request request;
  run_plan plan;
  progress_settings progress;
};

// What the conversion met.
struct conversion_outcome {
  run_failure failure;
  uint64_t bytes_read = 0;  // what the .bin delivered, up to the counts
  uint64_t reserved = 0;    // bytes reserved for the CSV's text
};

// Converts the counts' bytes of `in` into the open CSV, whose stream it
// leaves open for the caller to commit or discard. The matrix, or the rows
// of the chunks, are left in `kept`, which the caller holds until the
// process ends. A failed allocation anywhere is the plan's memory denied.
conversion_outcome convert_open_files(std::FILE* in, csv_file& csv,
                                      const conversion& c, trace_matrix& kept);

#endif  // TRCVERT_RUN_CONVERSION_H_
