#include "run_conversion.h"

#include <cerrno>
#include <new>

#include "chunked_conversion.h"
#include "csv_writer.h"
#include "progress.h"
#include "write_back.h"

namespace {

uint64_t bytes_expected(const run_plan& plan) {
  return trace_matrix_bytes(plan.shape.n_traces, plan.shape.n_samples);
}

// The CSV's write-back, started as it is written, bounded where memory is
// tight; none for a pipe, a device or a CSV kept in memory.
write_back csv_write_back(const run_plan& plan, std::FILE* out) {
  if (plan.shape.csv != csv_storage::on_disk) return {};
  return start_write_back(fileno(out), plan.bounded_write_back);
}

// Begins `phase`, and with it the CSV's text where the phase writes.
run_failure begin_phase(const run_phase& phase, csv_file& csv,
                        progress_line& progress, uint64_t bytes) {
  if (phase.measure != progress_measure::reading)
    if (int error = begin_csv_text(csv); error != 0)
      return failure_of(failure_kind::write_failed, error);
  progress_begin_phase(progress, phase.name, phase.measure, bytes);
  return {};
}

run_failure convert(std::FILE* in, csv_file& csv, const conversion& c,
                    trace_matrix& kept, uint64_t& bytes_read) {
  std::FILE* out = csv.out;
  const uint64_t bytes = bytes_expected(c.plan);
  // The block is had before the rows, so that writing never needs memory.
  csv_writer writer;
  if (bytes != 0 && !make_csv_writer(writer, out, c.plan.shape.n_samples))
    return memory_denied(c.plan);
  write_back back = csv_write_back(c.plan, out);
  writer.after_block = [&back](uint64_t written) {
    note_bytes_written(back, written);
  };
  // The conversion counts what it does; the line, where one is shown,
  // draws it from a thread of its own, which the conversion never waits
  // for.
  progress_counts counts;
  writer.counts = &counts;
  progress_line progress;
  open_progress_line(progress, bytes, counts, c.progress);
  conversion_steps steps;
  steps.before_reading = [&] {
    return begin_phase(c.phases.reading, csv, progress, bytes);
  };
  if (c.phases.writing.name != nullptr)
    steps.before_writing = [&] {
      return begin_phase(c.phases.writing, csv, progress, bytes);
    };
  run_failure f =
      convert_in_chunks(in, writer, c.plan, bytes_read, steps, &kept);
  close_progress_line(progress);
  // A stream that failed without the writer's word: its errno is gone.
  if (std::ferror(out) != 0)
    record_failure(f, failure_of(failure_kind::write_failed, EIO));
  if (back.error != 0)
    record_failure(f, failure_of(failure_kind::write_failed, back.error));
  return f;
}

}  // namespace

run_failure convert_open_files(std::FILE* in, csv_file& csv,
                               const conversion& c, trace_matrix& kept,
                               uint64_t& bytes_read) {
  bytes_read = 0;
  try {
    return convert(in, csv, c, kept, bytes_read);
  } catch (const std::bad_alloc&) {
    return memory_denied(c.plan);
  }
}
