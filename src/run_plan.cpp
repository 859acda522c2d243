#include "run_plan.h"

#include <cerrno>

#include "chunk_plan.h"
#include "saturating.h"

namespace {

// The traces held at once: all of them, or the chunk given, or the
// default chunk for the room there is.
run_shape held_shape(const run_request& r, const run_means& m) {
  if (r.chunk == chunk_choice::whole_file)
    return whole_matrix_shape(r.n_traces, r.n_samples, m.csv);
  const int32_t per_chunk =
      r.traces_per_chunk > 0
          ? r.traces_per_chunk
          : default_traces_per_chunk(r.n_traces, r.n_samples, m.csv, m.memory);
  return chunked_shape(r.n_traces, r.n_samples, per_chunk, m.csv);
}

// What the run holds on `threads` processors.
run_shape shape_for(const run_request& r, const run_means& m, int threads) {
  run_shape s = held_shape(r, m);
  s.gzip = r.gzip;
  const chunk_holdings held = chunk_holdings_for(
      s.n_traces, s.n_samples, s.traces_held, threads, s.gzip);
  s.row_sets = held.row_sets;
  s.csv_blocks = held.csv_blocks;
  return s;
}

// The processors a run works on: those it may, where the run is large
// enough to gain from them and the budget has room for its work overlapped
// on them, a CSV kept in memory with its longest text; else one, so that
// the overlap never makes a run refused that one chunk at a time converts.
int threads_for(const run_request& r, const run_means& m) {
  if (r.threads == thread_choice::calling_thread || m.processors < 2) return 1;
  const uint64_t samples =
      static_cast<uint64_t>(r.n_traces) * static_cast<uint64_t>(r.n_samples);
  if (!r.gzip && samples < r.least_overlapped_samples) return 1;
  const run_shape s = shape_for(r, m, m.processors);
  const bool fits = m.csv == csv_storage::in_memory
                        ? csv_text_room(s, m.memory) >= most_csv_text(s)
                        : check_memory(s, m.memory).fits;
  return fits ? m.processors : 1;
}

// A run that cannot fit in memory, or whose least CSV cannot fit on its
// file system, is refused before anything is read or written.
run_failure refusal_for(const run_plan& p, const run_means& m) {
  const memory_check memory = check_memory(p.shape, p.room);
  if (!memory.fits)
    return refusal_of(failure_kind::memory_refused, memory.needed, p.room);
  const uint64_t least =
      least_csv_bytes(p.shape.n_traces, p.shape.n_samples, p.shape.gzip);
  if (least > m.disk)
    return refusal_of(failure_kind::disk_refused, least, m.disk);
  return {};
}

// The chunks the conversion reads, one at a time and overlapped.
void cut_into_chunks(run_plan& p) {
  const run_shape& s = p.shape;
  if (sample_bytes(s) == 0) return;
  p.chunks = plan_chunks(s.n_traces, s.n_samples, s.traces_held);
  p.overlapped = overlaps(s.n_traces, s.n_samples, s.traces_held, p.threads);
  const int32_t parts =
      p.overlapped ? row_parts_for(s.n_traces, s.n_samples) : 1;
  p.overlapped_chunks =
      parts > 1 ? plan_parts(s.n_traces, s.n_samples, parts, s.traces_held)
                : p.chunks;
  p.chunks.rows_held = chunk_rows_held(p.chunks, 1);
  if (p.overlapped) plan_overlap(p.overlapped_chunks, p.threads, s.gzip);
}

}  // namespace

run_plan plan_run(const run_request& request, const run_means& means) {
  run_plan p;
  p.room = means.memory;
  p.threads = threads_for(request, means);
  p.shape = shape_for(request, means, p.threads);
  cut_into_chunks(p);
  p.text_refusal = refusal_of(failure_kind::memory_refused,
                              total_memory(run_memory(p.shape, 0)), p.room);
  if (means.csv == csv_storage::in_memory) {
    p.text_room = csv_text_room(p.shape, p.room);
    p.text_page = page_size();
  }
  p.bounded_write_back = page_cache_bounded(p.shape, p.room);
  p.refusal = refusal_for(p, means);
  p.denied = memory_denied(p);
  return p;
}

run_failure memory_denied(const run_plan& plan) {
  return refusal_of(failure_kind::memory_denied,
                    check_memory(plan.shape, plan.room).needed, plan.room,
                    ENOMEM);
}

run_failure text_refused(const run_plan& plan, uint64_t text) {
  const uint64_t pages =
      plan.text_page == 0 ? 0 : round_up(text, plan.text_page);
  run_failure f = plan.text_refusal;
  f.needed = saturating_add(f.needed, pages);
  return f;
}
