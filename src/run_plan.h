// The plan of a run: from the counts, the CSV's storage and what the
// machine gives, what the run will hold and where, on how many threads, and
// whether it fits.
//
// Both programs follow one plan and print their refusals from its figures:
// trcvert holds the whole matrix, trcvert-chunks a chunk of it (two, and
// the blocks of text in flight, where its work overlaps on several
// processors, and only where the budget has room for that).

#ifndef TRCVERT_RUN_PLAN_H_
#define TRCVERT_RUN_PLAN_H_

#include <cstdint>

#include "csv_file.h"
#include "run_budget.h"
#include "run_failure.h"

// What the command line asks for.
struct run_request {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  bool chunked = false;          // trcvert-chunks
  int32_t traces_per_chunk = 0;  // trcvert-chunks' fourth argument; 0: default
  bool gzip = false;             // --gzip: the CSV written as a .csv.gz
};

// What the machine gives the run, measured once the CSV is open.
struct run_means {
  csv_storage csv = csv_storage::on_disk;
  uint64_t memory = 0;  // what the process can obtain
  int processors = 1;   // those it may use
  // Free room for a new CSV on its file system; UINT64_MAX for a file
  // written in place, which has its old bytes to write over.
  uint64_t disk = UINT64_MAX;
};

struct run_plan {
  run_shape shape;  // what the run holds at once, and where the CSV goes
  int threads = 1;  // processors trcvert-chunks works on
  uint64_t room = 0;
  // The text a CSV kept in memory may take in all; UINT64_MAX elsewhere.
  uint64_t text_room = UINT64_MAX;
  // The CSV's page cache held in bounds as it is written back.
  bool bounded_write_back = false;
  // Refused before anything is read or written: the memory or disk
  // refusal, with its figures; none where the run fits.
  run_failure refusal;
};

// What the machine gives a run once its CSV is open: a hidden file a killed
// run left was removed by then, and its pages no longer count. A file
// written in place has its old bytes to write over: only a new file's disk
// is counted.
run_means measure_means(const run_request& request, const csv_file& csv);

run_plan plan_run(const run_request& request, const run_means& means);

// The failure a run meets where the system refuses memory that the plan
// had room for: the plan's own need, and the system's cause.
run_failure memory_denied(const run_plan& plan);

// The failure of a CSV kept in memory whose text, `text` bytes so far and
// the most the rest can take, does not fit beside the rest of the run.
run_failure text_refused(const run_plan& plan, uint64_t text);

#endif  // TRCVERT_RUN_PLAN_H_
