#include "chunked_conversion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "chunk_plan.h"
#include "csv_writer.h"
#include "pipeline.h"
#include "run_budget.h"
#include "sample_text.h"

namespace {

// One chunk after the other through one set of rows: read, then written.
chunked_outcome convert_one_at_a_time(const chunk_run& run) {
  std::FILE* in = run.in;
  csv_writer& out = run.out;
  const trace_matrix& rows = run.rows;
  const chunk_plan& plan = run.plan;
  const uint64_t text_room = run.text_room;
  chunked_outcome o;
  for (int64_t c = 0; c < plan.chunks; ++c) {
    trace_matrix chunk = chunk_rows(rows, plan, c, 0);
    // Past the end of a short file the reader gives zeros: the end of file
    // stays set on the stream, so nothing that appears later is read.
    read_trace_rows(in, chunk, out.counts);
    o.bytes_read += chunk.bytes_read;
    if ((o.read_error = chunk.read_error) != 0) break;
    if (!take_chunk_text(out, chunk, plan, c, text_room, o)) break;
    write_trace_csv(out, chunk);
    if (csv_writer_failed(out)) break;
  }
  finish_csv_writer(out);
  return o;
}

}  // namespace

chunk_holdings chunk_holdings_for(int32_t n_traces, int32_t n_samples,
                                  int32_t traces_per_chunk, int threads,
                                  bool gzip) {
  chunk_holdings h;
  const int32_t per_chunk = traces_in_chunk(n_traces, traces_per_chunk);
  if (n_traces <= 0 || n_samples <= 0 ||
      !overlaps(n_traces, n_samples, per_chunk, threads))
    return h;
  h.row_sets = kRowSets;
  // The pipeline's blocks in units of the writer's, and the writer's own.
  const size_t unit = kCsvBlockSize + kSampleTextSlack;
  const size_t units = (block_bytes(n_samples) + unit - 1) / unit;
  h.csv_blocks =
      static_cast<int32_t>(1 + blocks_for(threads, n_samples, gzip) * units);
  return h;
}

chunked_outcome convert_in_chunks(std::FILE* in, csv_writer& out,
                                  const chunk_options& c) {
  chunked_outcome o;
  if (trace_matrix_bytes(c.n_traces, c.n_samples) == 0) return o;
  const chunk_plan whole_rows =
      plan_chunks(c.n_traces, c.n_samples, c.traces_per_chunk);
  const bool overlapped =
      overlaps(c.n_traces, c.n_samples, whole_rows.per_chunk, c.threads);
  const int32_t parts = overlapped ? row_parts_for(c.n_traces, c.n_samples) : 1;
  const chunk_plan plan = parts > 1 ? plan_parts(c.n_traces, c.n_samples, parts,
                                                 whole_rows.per_chunk)
                                    : whole_rows;
  trace_matrix rows = allocate_chunk_rows(plan, overlapped ? kRowSets : 1);
  if (rows.allocation_failed) {
    o.allocation_failed = true;
    return o;
  }
  if (!overlapped ||
      !convert_overlapped({in, out, rows, plan, c.text_room, c.threads}, o)) {
    if (parts > 1) {  // whole rows after all, one chunk at a time
      free_trace_matrix(rows);
      rows = allocate_chunk_rows(whole_rows, 1);
      if (rows.allocation_failed) {
        o.allocation_failed = true;
        return o;
      }
    }
    o = convert_one_at_a_time({in, out, rows, whole_rows, c.text_room, 1});
  }
  if (c.kept_rows != nullptr)
    *c.kept_rows = rows;
  else
    free_trace_matrix(rows);
  // The caller learns a failed write's errno from errno, as after fwrite.
  if (out.write_error != 0) errno = out.write_error;
  return o;
}
