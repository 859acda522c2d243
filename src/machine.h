// What the machine gives a run, measured: the memory the process can
// obtain (its limits and memory cgroup), the processors it may use (its
// affinity and CPU quota), the free room on the CSV's file system and
// where the CSV's text goes. The run's plan (run_plan.h) is computed on
// these figures alone, so that it can be tried on made-up machines.

#ifndef TRCVERT_MACHINE_H_
#define TRCVERT_MACHINE_H_

#include <cstdint>

#include "csv_file.h"
#include "run_plan.h"

// What the machine gives a run once its CSV is open: a hidden file a killed
// run left was removed by then, and its pages no longer count. A file
// written in place has its old bytes to write over: only a new file's disk
// is counted. The processors are counted only for a run that may take
// them.
run_means measure_means(const csv_file& csv, thread_choice threads);

#endif  // TRCVERT_MACHINE_H_
