#include "conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>

#include "chunk_plan.h"
#include "csv_reservation.h"
#include "pipeline.h"
#include "rows.h"
#include "run_budget.h"
#include "sample_text.h"
#include "trace_reader.h"
#include "write_back.h"

namespace {

// What is checked before a chunk's text is written: that it fits in the
// text room, and, for the first, the caller's step before writing.
struct chunk_gate {
  const run_plan& run;
  const conversion_steps& steps;
  const csv_writer& out;
  run_failure failure;
  bool writing = false;  // the step before writing was taken
};

// Whether chunk `c` of `plan`, in `chunk`, may be written; where its text
// does not fit, the refusal counts what was written, this chunk's text and
// the most the chunks after it can take.
bool take_chunk(chunk_gate& g, const chunk_plan& plan,
                const trace_matrix& chunk, int64_t c) {
  const uint64_t written = csv_text_bytes(g.out);
  if (!csv_text_fits(chunk, written, g.run.text_room)) {
    const int64_t after = plan.n_traces - c * plan.per_chunk - chunk.n_traces;
    const uint64_t after_bytes = after > 0 && plan.n_samples > 0
                                     ? static_cast<uint64_t>(after) *
                                           static_cast<uint64_t>(plan.n_samples)
                                     : 0;
    g.failure = text_refused(
        g.run, written + trace_csv_bytes(chunk) + kMaxSampleText * after_bytes);
    return false;
  }
  if (!g.writing) {
    g.writing = true;
    if (g.steps.before_writing)
      g.failure = g.steps.before_writing(plan.chunks == 1 ? &chunk : nullptr);
  }
  return !failed(g.failure);
}

// One chunk after the other through one set of rows: read, then written.
run_failure convert_one_at_a_time(std::FILE* in, csv_writer& out,
                                  const trace_matrix& rows,
                                  const chunk_plan& plan, chunk_gate& gate,
                                  uint64_t& bytes_read) {
  run_failure f;
  for (int64_t c = 0; c < plan.chunks; ++c) {
    const trace_matrix chunk = chunk_rows(rows, plan, c, 0);
    // Past the end of a short file the reader gives zeros: the end of file
    // stays set on the stream, so nothing that appears later is read.
    bytes_read += read_trace_rows(in, chunk, f, out.counts);
    if (failed(f)) break;
    if (c + 1 == plan.chunks && gate.steps.after_reading)
      gate.steps.after_reading();
    if (!take_chunk(gate, plan, chunk, c)) break;
    write_trace_csv(out, chunk);
    if (csv_writer_failed(out)) break;
  }
  finish_csv_writer(out);
  return f;
}

// Converts the chunks, overlapped where the plan's threads and the file's
// pieces allow it; the rows are left in `rows`.
run_failure convert_chunks(std::FILE* in, csv_writer& out, const run_plan& run,
                           chunk_gate& gate, trace_matrix& rows,
                           uint64_t& bytes_read) {
  const bool overlapped = run.overlapped;
  const chunk_plan& plan = overlapped ? run.overlapped_chunks : run.chunks;
  rows = allocate_trace_matrix(plan.rows_held, plan.n_samples);
  if (rows.rows == nullptr) return run.denied;
  run_failure f;
  const auto may_write = [&gate](const chunk_plan& p, const trace_matrix& chunk,
                                 int64_t c) {
    return take_chunk(gate, p, chunk, c);
  };
  if (overlapped &&
      convert_overlapped({in, out, rows, plan, out.counts, may_write,
                          run.denied, gate.steps.after_reading},
                         f, bytes_read))
    return f;
  if (plan.parts > 1) {  // whole rows after all, one chunk at a time
    free_trace_matrix(rows);
    rows = allocate_trace_matrix(run.chunks.rows_held, run.chunks.n_samples);
    if (rows.rows == nullptr) return run.denied;
  }
  return convert_one_at_a_time(in, out, rows, run.chunks, gate, bytes_read);
}

// The CSV's write-back, started as it is written, bounded where memory is
// tight; none for a pipe, a device or a CSV kept in memory.
write_back csv_write_back(const run_plan& plan, std::FILE* out) {
  if (plan.shape.csv != csv_storage::on_disk) return {};
  return start_write_back(fileno(out), plan.bounded_write_back);
}

// What the phases begin: the progress line's phase, and where the phase
// writes, the CSV's text, its room reserved first.
struct text_start {
  std::FILE* in;
  csv_file& csv;
  const run_plan& plan;
  progress_line& progress;
  uint64_t reserved = 0;  // bytes reserved for the CSV's text
};

// The CSV's text reserved on its file system before a byte of it is
// written, so that of runs that cannot all fit there the first to reserve
// converts: its exact size, which the file system must have room for,
// counted on the rows of the whole file where they are loaded (`whole`);
// where the count is a pass over the .bin instead, first the most the text
// can take, where that fits (what the text does not take is given back at
// the end), and the count only where not. Nothing is reserved for a CSV
// written in place, on a file system that counts no blocks or takes no
// reservation, for a text that cannot be counted (a pipe's), or for one
// beyond the room a CSV kept in memory has (the text check refuses it, as
// it goes), nor for a compressed CSV, whose size is not known before its
// text is made.
run_failure reserve_text(text_start& t, const trace_matrix* whole) {
  const run_plan& plan = t.plan;
  if (t.csv.mode != csv_mode::replacement || plan.shape.gzip ||
      disk_room(fileno(t.csv.out)) == UINT64_MAX)
    return {};
  const uint64_t most = most_csv_text(plan.shape);
  if (room_is_ample(t.csv, most)) return {};
  if (whole == nullptr && most <= plan.text_room) {
    const csv_reservation r = reserve_csv_room(t.csv, most);
    t.reserved = r.bytes;
    if (r.outcome != reservation_outcome::no_room) return {};
  }
  const std::optional<uint64_t> text =
      whole != nullptr
          ? std::optional<uint64_t>(trace_csv_bytes(*whole))
          : count_trace_text(fileno(t.in), sample_bytes(plan.shape));
  if (!text || *text > plan.text_room) return {};
  const csv_reservation r = reserve_csv_room(t.csv, *text);
  t.reserved = r.bytes;
  if (r.outcome == reservation_outcome::no_room)
    return refusal_of(failure_kind::disk_denied, *text, r.room);
  return {};
}

// Begins `phase`, and with it, where the phase writes, the CSV's text.
run_failure begin_phase(text_start& t, const run_phase& phase,
                        const trace_matrix* whole) {
  progress_begin_phase(t.progress, phase.name, phase.measure,
                       sample_bytes(t.plan.shape));
  if (phase.measure == progress_measure::reading) return {};
  if (run_failure f = reserve_text(t, whole); failed(f)) return f;
  if (int error = begin_csv_text(t.csv); error != 0)
    return failure_of(failure_kind::write_failed, error);
  return {};
}

// The .csv.gz of an empty CSV: one empty member, a gzip file all the same.
run_failure write_empty_gzip(csv_file& csv, csv_writer& writer) {
  if (int error = begin_csv_text(csv); error != 0)
    return failure_of(failure_kind::write_failed, error);
  hand_over_empty_member(writer);
  return {};
}

run_failure convert(std::FILE* in, csv_file& csv, const conversion& c,
                    trace_matrix& kept, uint64_t& bytes_read) {
  std::FILE* out = csv.out;
  const uint64_t bytes = sample_bytes(c.plan.shape);
  const bool gzip = c.plan.shape.gzip;
  // The block, and its compressor, are had before the rows, so that
  // writing never needs memory.
  csv_writer writer;
  if ((bytes != 0 || gzip) &&
      !make_csv_writer(writer, out, c.plan.shape.n_samples))
    return c.plan.denied;
  if (gzip && !add_gzip_packer(writer)) return c.plan.denied;
  // A compressed text whose whole file is loaded before it begins is held
  // to the room as its members are made, not by its chunk's plain text,
  // which would refuse what fits compressed.
  run_plan plan = c.plan;
  if (gzip && bytes != 0 &&
      c.phases.reading.measure == progress_measure::reading) {
    writer.room = plan.text_room;
    plan.text_room = UINT64_MAX;
  }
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
  text_start start{in, csv, c.plan, progress};
  conversion_steps steps;
  steps.after_reading = c.after_reading;
  steps.before_reading = [&] {
    return begin_phase(start, c.phases.reading, nullptr);
  };
  if (c.phases.writing.name != nullptr)
    steps.before_writing = [&](const trace_matrix* whole) {
      return begin_phase(start, c.phases.writing, whole);
    };
  run_failure f =
      bytes == 0 && gzip
          ? write_empty_gzip(csv, writer)
          : convert_in_chunks(in, writer, plan, bytes_read, steps, &kept);
  close_progress_line(progress);
  // Members refused for the room: the text's refusal, which the writer's
  // stop only follows.
  if (writer.room_refused) f = text_refused(c.plan, writer.room + 1);
  // A stream that failed without the writer's word: its errno is gone.
  if (std::ferror(out) != 0)
    record_failure(f, failure_of(failure_kind::write_failed, EIO));
  record_failure(f, back.failure);
  // The room reserved for the most the text could take, past what it took.
  if (!failed(f) && start.reserved > csv_text_bytes(writer))
    if (int error = give_back_unused_room(csv); error != 0)
      record_failure(f, failure_of(failure_kind::write_failed, error));
  return f;
}

}  // namespace

run_failure convert_in_chunks(std::FILE* in, csv_writer& out,
                              const run_plan& plan, uint64_t& bytes_read,
                              const conversion_steps& steps,
                              trace_matrix* kept_rows) {
  bytes_read = 0;
  if (plan.chunks.chunks == 0) return {};  // the counts cover no bytes
  if (steps.before_reading)
    if (run_failure f = steps.before_reading(); failed(f)) return f;
  chunk_gate gate{plan, steps, out, {}, false};
  trace_matrix rows;
  run_failure f = convert_chunks(in, out, plan, gate, rows, bytes_read);
  if (kept_rows != nullptr)
    *kept_rows = rows;
  else
    free_trace_matrix(rows);
  record_failure(f, gate.failure);
  record_failure(f, out.failure);
  return f;
}

run_failure convert_open_files(std::FILE* in, csv_file& csv,
                               const conversion& c, trace_matrix& kept,
                               uint64_t& bytes_read) {
  bytes_read = 0;
  try {
    return convert(in, csv, c, kept, bytes_read);
  } catch (const std::bad_alloc&) {
    return c.plan.denied;
  }
}
