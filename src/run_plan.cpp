#include "run_plan.h"

#include <cerrno>
#include <cstdio>

#include "chunked_conversion.h"
#include "obtainable_memory.h"
#include "usable_processors.h"

namespace {

// Where the CSV's text goes, as the budget counts it: a pipe or device
// takes it as it comes, a hidden file on tmpfs or ramfs keeps it in memory,
// any other file in pages the kernel writes back.
csv_storage storage_of(const csv_file& csv) {
  switch (csv.mode) {
    case csv_mode::stream:
      return csv_storage::in_place;
    case csv_mode::in_place:
      return csv_storage::on_disk;
    case csv_mode::replacement:
      break;
  }
  return csv_file_in_memory(csv) ? csv_storage::in_memory
                                 : csv_storage::on_disk;
}

// What the run holds on `threads` processors.
run_shape shape_for(const run_request& r, const run_means& m, int threads) {
  if (!r.chunked) {
    run_shape s = whole_matrix_shape(r.n_traces, r.n_samples, m.csv);
    s.gzip = r.gzip;
    return s;
  }
  const int32_t per_chunk =
      r.traces_per_chunk > 0
          ? r.traces_per_chunk
          : default_traces_per_chunk(r.n_traces, r.n_samples, m.csv, m.memory);
  run_shape s = chunked_shape(r.n_traces, r.n_samples, per_chunk, m.csv);
  s.gzip = r.gzip;
  const chunk_holdings held = chunk_holdings_for(
      r.n_traces, r.n_samples, s.traces_held, threads, r.gzip);
  s.row_sets = held.row_sets;
  s.csv_blocks = held.csv_blocks;
  return s;
}

// The processors trcvert-chunks uses: those it may, where the budget has
// room for its work overlapped on them, a CSV kept in memory with its
// longest text; else one, so that the overlap never makes a run refused
// that one chunk at a time converts.
int threads_for(const run_request& r, const run_means& m) {
  if (!r.chunked || m.processors < 2) return 1;
  const run_shape s = shape_for(r, m, m.processors);
  const bool fits = m.csv == csv_storage::in_memory
                        ? csv_text_room(s, m.memory) >= most_csv_text(s)
                        : check_memory(s, m.memory).fits;
  return fits ? m.processors : 1;
}

// A run that cannot fit in memory, or whose least CSV cannot fit on its
// file system, is refused before anything is read or written.
run_failure refusal_for(const run_request& r, const run_plan& p,
                        const run_means& m) {
  const memory_check memory = check_memory(p.shape, p.room);
  if (!memory.fits)
    return refusal_of(failure_kind::memory_refused, memory.needed, p.room);
  const uint64_t least = least_csv_bytes(r.n_traces, r.n_samples, r.gzip);
  if (least > m.disk)
    return refusal_of(failure_kind::disk_refused, least, m.disk);
  return {};
}

}  // namespace

run_means measure_means(const run_request& request, const csv_file& csv) {
  run_means m;
  m.csv = storage_of(csv);
  m.memory = obtainable_memory();
  m.processors = request.chunked ? usable_processors() : 1;
  if (csv.mode == csv_mode::replacement) m.disk = disk_room(csv_text_fd(csv));
  return m;
}

run_plan plan_run(const run_request& request, const run_means& means) {
  run_plan p;
  p.room = means.memory;
  p.threads = threads_for(request, means);
  p.shape = shape_for(request, means, p.threads);
  if (means.csv == csv_storage::in_memory)
    p.text_room = csv_text_room(p.shape, p.room);
  p.bounded_write_back = page_cache_bounded(p.shape, p.room);
  p.refusal = refusal_for(request, p, means);
  return p;
}

run_failure memory_denied(const run_plan& plan) {
  return refusal_of(failure_kind::memory_denied,
                    check_memory(plan.shape, plan.room).needed, plan.room,
                    ENOMEM);
}

run_failure text_refused(const run_plan& plan, uint64_t text) {
  return refusal_of(failure_kind::memory_refused,
                    total_memory(run_memory(plan.shape, text)), plan.room);
}
