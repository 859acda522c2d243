// The plan of a conversion in chunks on a made-up machine with memory to
// spare, for the tests that run the conversion itself.

#ifndef TRCVERT_TESTS_CONVERSION_PLAN_H_
#define TRCVERT_TESTS_CONVERSION_PLAN_H_

#include <cstdint>

#include "run_plan.h"

// Chunks of `per_chunk` traces on `processors`, however few samples, the
// CSV stored as `csv`.
inline run_plan plan_in_chunks(int32_t n_traces, int32_t n_samples,
                               int32_t per_chunk, int processors,
                               csv_storage csv = csv_storage::on_disk) {
  run_request request;
  request.n_traces = n_traces;
  request.n_samples = n_samples;
  request.chunk = chunk_choice::in_chunks;
  request.traces_per_chunk = per_chunk;
  request.threads = thread_choice::usable_processors;
  request.least_overlapped_samples = 0;  // the processors given, on any size
  run_means means;
  means.csv = csv;
  means.memory = uint64_t{64} << 30;
  means.processors = processors;
  return plan_run(request, means);
}

#endif  // TRCVERT_TESTS_CONVERSION_PLAN_H_
