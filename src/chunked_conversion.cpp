#include "chunked_conversion.h"

#include <utility>

#include "sample_text.h"

namespace {

// Where the conversion stands, for the progress callback.
struct chunk_progress {
  const progress_callback& report;
  uint64_t read = 0;     // bytes of the finished chunks' rows
  uint64_t written = 0;  // samples of the finished chunks' text
  uint64_t next_report = kProgressStep;
  uint64_t writer_start = 0;  // what the writer had counted before

  void at(uint64_t read_now, uint64_t written_now) {
    step_progress(report, (read_now + written_now) / 2, next_report);
  }
  // A callback for the reader, which counts from 0 in each chunk, and one
  // for the writer, which counts all it wrote; none when nobody listens.
  progress_callback reading() {
    if (!report) return {};
    return [this](uint64_t done) { at(read + done, written); };
  }
  progress_callback writing() {
    if (!report) return {};
    return [this](uint64_t done) { at(read, done - writer_start); };
  }
};

// Whether the chunk's text fits in what `text_room` leaves beside what
// `out` has written already; counted only when its longest text would not
// fit.
bool text_fits(const csv_writer& out, const trace_matrix& chunk,
               uint64_t text_room) {
  if (text_room == UINT64_MAX) return true;
  const uint64_t written = csv_text_bytes(out);
  if (written > text_room) return false;
  const uint64_t left = text_room - written;
  if (kMaxSampleText * trace_matrix_bytes(chunk.n_traces, chunk.n_samples) <=
      left)
    return true;
  return trace_csv_bytes(chunk) <= left;
}

// traces_per_chunk, but at least 1 and at most n_traces (when there are
// any).
int32_t traces_in_chunk(int32_t n_traces, int32_t traces_per_chunk) {
  if (traces_per_chunk < 1) traces_per_chunk = 1;
  if (n_traces > 0 && traces_per_chunk > n_traces) return n_traces;
  return traces_per_chunk;
}

}  // namespace

namespace {

// Reads and writes chunk after chunk through `rows`, which hold the first
// chunk already.
void convert_rows(std::FILE* in, csv_writer& out, const chunk_options& c,
                  trace_matrix& rows, chunk_progress& p, chunked_outcome& o) {
  const int32_t per_chunk = rows.n_traces;
  const uint64_t row_bytes = static_cast<uint64_t>(c.n_samples);
  for (int64_t first = 0; first < c.n_traces; first += per_chunk) {
    trace_matrix chunk = rows;
    if (c.n_traces - first < per_chunk)
      chunk.n_traces = static_cast<int32_t>(c.n_traces - first);
    // Past the end of a short file the reader gives zeros: the end of file
    // stays set on the stream, so nothing that appears later is read.
    if (first > 0) read_trace_rows(in, chunk, p.reading());
    o.bytes_read += chunk.bytes_read;
    if (std::ferror(in) != 0) {
      o.read_failed = true;
      return;
    }
    const uint64_t chunk_bytes = chunk.n_traces * row_bytes;
    p.read += chunk_bytes;
    if (!text_fits(out, chunk, c.text_room)) {
      o.allocation_failed = true;
      o.text_needed =
          csv_text_bytes(out) + trace_csv_bytes(chunk) +
          kMaxSampleText * trace_matrix_bytes(
                               static_cast<int32_t>(c.n_traces - first -
                                                    chunk.n_traces),
                               c.n_samples);
      return;
    }
    write_trace_csv(out, chunk);
    p.written += chunk_bytes;
    if (std::ferror(out.out) != 0) return;
  }
}

}  // namespace

chunked_outcome convert_in_chunks(std::FILE* in, csv_writer& out,
                                  const chunk_options& c) {
  chunked_outcome o;
  if (trace_matrix_bytes(c.n_traces, c.n_samples) == 0) return o;
  const int32_t per_chunk = traces_in_chunk(c.n_traces, c.traces_per_chunk);
  chunk_progress p{c.progress};

  // Allocating the rows reads the first chunk into them.
  trace_matrix rows = load_trace_matrix(in, per_chunk, c.n_samples, p.reading());
  if (rows.allocation_failed) {
    o.allocation_failed = true;
    return o;
  }
  p.writer_start = out.samples_done;
  progress_callback writer_progress = std::exchange(out.progress, p.writing());
  convert_rows(in, out, c, rows, p, o);
  finish_csv_writer(out);
  out.progress = std::move(writer_progress);
  if (c.progress) c.progress((p.read + p.written) / 2);
  if (c.kept_rows != nullptr)
    *c.kept_rows = rows;
  else
    free_trace_matrix(rows);
  return o;
}
