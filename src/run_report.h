// The outcome of a run as messages on standard output and one exit status.
//
// Every message the programs print about the files comes from here, derived
// from the run's failure value and what it knows of the files: 0 for an
// exact CSV and no message, 1 for an error (no CSV was made; the old one is
// unchanged, unless it was being written in place, which the report then
// tells) and 2 for a warning (the CSV was written, but the file's length
// does not match the counts).

#ifndef TRCVERT_RUN_REPORT_H_
#define TRCVERT_RUN_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "csv_file.h"
#include "input_file.h"
#include "other_trace_files.h"
#include "run_budget.h"
#include "run_failure.h"

constexpr int kStatusError = 1;
constexpr int kStatusWarning = 2;

// The last line of a failure's report, and what a signal that ends the run
// tells, once a CSV written in place was emptied: the old CSV is gone.
extern const char kCsvCutShort[];

// The first line of a run's report when memory could not be had, for the
// traces or for the arguments' own text.
extern const char kAllocationError[];

// What the report tells besides the failure.
struct run_facts {
  std::string input_path;
  std::string output_path;
  // The counts, and the traces held at once: n_traces, or fewer for
  // trcvert-chunks' chunks.
  run_shape shape;
  uint64_t bytes_expected = 0;      // n_traces x n_samples
  uint64_t bytes_read = 0;          // what the file delivered
  int64_t input_size = -1;          // a regular file's size, -1 for a pipe
  bool more_than_expected = false;  // a pipe that held more (--strict)
  // A stream whose read a failure stopped before its end: whether it is
  // shorter than the counts is not known.
  bool length_unknown = false;
  bool csv_emptied = false;  // a CSV written in place was emptied for the text
};

// The .bin could not be opened, as `input` says. `directory` is file_path
// as given, named when it is no directory; `others` are the trace files it
// holds where the .bin does not exist.
int report_input_open_failure(const run_facts& facts, const opened_input& input,
                              const std::string& directory,
                              const std::vector<other_trace_file>& others);

// The CSV could not be opened, or may not be written.
int report_csv_refusal(const csv_open_result& csv, const std::string& path);

// The run's outcome once both files were open: the failure, if any, else
// a warning about the file's length, if any. Returns the status.
int report_run(const run_failure& failure, const run_facts& facts);

// A failure met as the CSV replaced the old one (after report_run printed
// its warnings, if any).
int report_commit_failure(const run_facts& facts, int error);

#endif  // TRCVERT_RUN_REPORT_H_
