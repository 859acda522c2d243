// What went wrong in a run, as a value.
//
// A failure is recorded where it is met, on whichever thread meets it: what
// failed, the errno the system gave right then, and the figures of a
// refusal. It is carried to the one place that prints the run's outcome,
// which derives the messages and the status from it alone, so that nothing
// depends on errno or other state read after the fact. The first failure
// of a run is the one reported.

#ifndef TRCVERT_RUN_FAILURE_H_
#define TRCVERT_RUN_FAILURE_H_

#include <cstdint>

enum class failure_kind {
  none,
  memory_refused,  // the run's budget: it does not fit in what it can obtain
  memory_denied,   // the system refused memory the budget had room for
  disk_refused,    // the least CSV does not fit on its file system
  disk_denied,     // the file system has no room for the CSV's exact text
  length_refused,  // --strict: the file's length is not what the counts say
  read_failed,     // reading the .bin failed
  input_changed,   // the .bin was written, grown or cut while it was read
  write_failed,    // writing, flushing or renaming the CSV failed
};

struct run_failure {
  failure_kind kind = failure_kind::none;
  int error = 0;        // the errno met, 0 where the system gave none
  uint64_t needed = 0;  // bytes of memory or disk the run needs
  uint64_t room = 0;    // bytes the process can obtain, or the disk has
};

inline bool failed(const run_failure& f) {
  return f.kind != failure_kind::none;
}

// Keeps `what` unless `first` already holds a failure.
inline void record_failure(run_failure& first, const run_failure& what) {
  if (!failed(first)) first = what;
}

inline run_failure failure_of(failure_kind kind, int error) {
  run_failure f;
  f.kind = kind;
  f.error = error;
  return f;
}

inline run_failure refusal_of(failure_kind kind, uint64_t needed, uint64_t room,
                              int error = 0) {
  run_failure f = failure_of(kind, error);
  f.needed = needed;
  f.room = room;
  return f;
}

#endif  // TRCVERT_RUN_FAILURE_H_
