#include "run_conversion.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>

#include "chunked_conversion.h"
#include "csv_reservation.h"
#include "csv_writer.h"
#include "progress.h"
#include "run_budget.h"
#include "trace_reader.h"
#include "write_back.h"

namespace {

uint64_t bytes_expected(const conversion& c) {
  return trace_matrix_bytes(c.request.n_traces, c.request.n_samples);
}

// The CSV's text reserved on its file system before a byte of it is
// written, so that of runs that cannot all fit there the first to reserve
// converts: its exact size as `exact` counts it, which the file system must
// have room for; for trcvert-chunks, whose count is a pass over the .bin,
// first the most the text can take, where that fits (what the text does
// not take is given back at the end), and the count only where not. Nothing is
// reserved for a compressed CSV, whose size is not known before its text is
// made, for a CSV written in place, on a file system that counts no
// blocks or takes no reservation, for a text that cannot be counted (a
// pipe's), or for one beyond the room a CSV kept in memory has (the text
// check refuses it, as it goes). The bytes reserved are left in `reserved`.
template <typename Count>
run_failure reserve_text(const csv_file& csv, const conversion& c, Count exact,
                         uint64_t& reserved) {
  if (csv.mode != csv_mode::replacement || c.request.gzip ||
      disk_room(fileno(csv.out)) == UINT64_MAX)
    return {};
  const uint64_t most = most_csv_text(c.plan.shape);
  if (c.request.chunked && most <= c.plan.text_room) {
    const csv_reservation r = reserve_csv_room(csv, most);
    reserved = r.bytes;
    if (r.outcome != reservation_outcome::no_room) return {};
  }
  const std::optional<uint64_t> text = exact();
  if (!text || *text > c.plan.text_room) return {};
  const csv_reservation r = reserve_csv_room(csv, *text);
  reserved = r.bytes;
  if (r.outcome == reservation_outcome::no_room)
    return refusal_of(failure_kind::disk_denied, *text, r.room);
  return {};
}

// Loads and writes the whole matrix; the matrix is kept in `matrix`, which
// the caller holds until the process ends.
run_failure convert_whole(std::FILE* in, csv_file& csv, csv_writer& writer,
                          const conversion& c, progress_line& progress,
                          trace_matrix& matrix, conversion_outcome& o) {
  progress_begin_phase(progress, "loading", progress_measure::reading,
                       bytes_expected(c));
  matrix = load_trace_matrix(in, c.request.n_traces, c.request.n_samples,
                             writer.counts);
  o.bytes_read = matrix.bytes_read;
  if (matrix.allocation_failed) return memory_denied(c.plan);
  if (matrix.read_error != 0)
    return failure_of(failure_kind::read_failed, matrix.read_error);
  // A CSV kept in memory: its text must fit beside the matrix; compressed,
  // what its members take, counted as they are made.
  if (writes_gzip(writer))
    writer.room = c.plan.text_room;
  else if (!csv_text_fits(matrix, 0, c.plan.text_room))
    return text_refused(c.plan, trace_csv_bytes(matrix));
  const auto exact = [&matrix] {
    return std::optional<uint64_t>(trace_csv_bytes(matrix));
  };
  if (run_failure f = reserve_text(csv, c, exact, o.reserved); failed(f))
    return f;
  if (int error = begin_csv_text(csv); error != 0)
    return failure_of(failure_kind::write_failed, error);
  progress_begin_phase(progress, "writing", progress_measure::writing,
                       bytes_expected(c));
  write_trace_csv(writer, matrix);
  finish_csv_writer(writer);
  if (writer.room_refused) return text_refused(c.plan, writer.room + 1);
  return {};
}

// Reads and writes chunk after chunk through one set of rows, which is
// kept in `rows` until the process ends.
run_failure convert_chunked(std::FILE* in, csv_file& csv, csv_writer& writer,
                            const conversion& c, progress_line& progress,
                            trace_matrix& rows, conversion_outcome& o) {
  progress_begin_phase(progress, "converting", progress_measure::both,
                       bytes_expected(c));
  // A regular .bin's text is counted in a pass of its own, only where the
  // most it can take does not fit.
  const auto exact = [in, &c] {
    return count_trace_text(fileno(in), bytes_expected(c));
  };
  if (run_failure f = reserve_text(csv, c, exact, o.reserved); failed(f))
    return f;
  if (int error = begin_csv_text(csv); error != 0)
    return failure_of(failure_kind::write_failed, error);
  chunk_options options;
  options.n_traces = c.request.n_traces;
  options.n_samples = c.request.n_samples;
  options.traces_per_chunk = c.plan.shape.traces_held;
  options.text_room = c.plan.text_room;
  options.kept_rows = &rows;
  options.threads = c.plan.threads;
  const chunked_outcome chunked = convert_in_chunks(in, writer, options);
  o.bytes_read = chunked.bytes_read;
  if (read_failed(chunked))
    return failure_of(failure_kind::read_failed, chunked.read_error);
  if (chunked.allocation_failed)
    return chunked.text_needed != 0 ? text_refused(c.plan, chunked.text_needed)
                                    : memory_denied(c.plan);
  return {};
}

// The CSV's write-back, started as it is written, bounded where memory is
// tight; none for a pipe, a device or a CSV kept in memory.
write_back csv_write_back(const run_plan& plan, std::FILE* out) {
  if (plan.shape.csv != csv_storage::on_disk) return {};
  return start_write_back(fileno(out), plan.bounded_write_back);
}

// The errno of the CSV's failed stream, as the writer took it where the
// write failed.
run_failure write_failure(const csv_writer& writer) {
  return failure_of(failure_kind::write_failed,
                    writer.write_error != 0 ? writer.write_error : EIO);
}

// The .csv.gz of an empty CSV: one empty member, a gzip file all the same.
run_failure write_empty_gzip(csv_file& csv, csv_writer& writer) {
  if (int error = begin_csv_text(csv); error != 0)
    return failure_of(failure_kind::write_failed, error);
  hand_over_empty_member(writer);
  return {};
}

run_failure convert(std::FILE* in, csv_file& csv, const conversion& c,
                    trace_matrix& kept, conversion_outcome& o) {
  std::FILE* out = csv.out;
  const uint64_t bytes = bytes_expected(c);
  const bool gzip = c.request.gzip;
  // The block, and its compressor, are had before the rows, so that writing
  // never needs memory.
  csv_writer writer;
  if ((bytes != 0 || gzip) &&
      !make_csv_writer(writer, out, c.request.n_samples))
    return memory_denied(c.plan);
  if (gzip && !add_gzip_packer(writer)) return memory_denied(c.plan);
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
  run_failure f;
  if (bytes != 0) {
    f = c.request.chunked
            ? convert_chunked(in, csv, writer, c, progress, kept, o)
            : convert_whole(in, csv, writer, c, progress, kept, o);
  } else if (gzip) {
    f = write_empty_gzip(csv, writer);
  }
  close_progress_line(progress);
  if (failed(f)) return f;
  if (std::ferror(out) != 0) return write_failure(writer);
  if (back.error != 0)
    return failure_of(failure_kind::write_failed, back.error);
  // The room reserved for the most the text could take, past what it took.
  if (o.reserved > csv_text_bytes(writer))
    if (int error = give_back_unused_room(csv); error != 0)
      return failure_of(failure_kind::write_failed, error);
  return {};
}

}  // namespace

conversion_outcome convert_open_files(std::FILE* in, csv_file& csv,
                                      const conversion& c, trace_matrix& kept) {
  conversion_outcome o;
  try {
    o.failure = convert(in, csv, c, kept, o);
  } catch (const std::bad_alloc&) {
    o.failure = memory_denied(c.plan);
  }
  return o;
}
