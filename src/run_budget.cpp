#include "run_budget.h"

#include <algorithm>
#include <cstddef>

#include "csv_writer.h"
#include "gzip_members.h"
#include "rows.h"
#include "sample_text.h"
#include "saturating.h"
#include "write_back.h"

namespace {

constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// The program's own allocations after the check: the streams' buffers,
// names, the progress line, the stack as it grows.
constexpr uint64_t kProgramBytes = uint64_t{256} << 10;

// The file system's own memory for a file being written back (journal,
// extents, buffer heads), charged beside its pages.
constexpr uint64_t kWriteBackSlack = kMiB;

// The small chunk a CSV kept in memory leaves the most room beside.
constexpr uint64_t kSmallChunkBytes = kMiB;

// The CSV block, with the formatters' slack, as malloc places it.
uint64_t csv_block_cost() {
  return malloc_block_memory(kCsvBlockSize + kSampleTextSlack);
}

// A CSV block's compressor and member room, where the CSV is compressed.
uint64_t gzip_block_cost(const run_shape& s) {
  if (!s.gzip) return 0;
  return malloc_block_memory(
      gzip_packer_bytes(kCsvBlockSize + kSampleTextSlack));
}

// Everything but the rows and the text.
uint64_t fixed_memory(const run_shape& s) {
  return saturating_add(kInputBufferSize + kProgramBytes,
                        saturating_mul(positive(s.csv_blocks),
                                       csv_block_cost() + gzip_block_cost(s)));
}

uint64_t page_cache_margin(const run_shape& s) {
  if (s.csv != csv_storage::on_disk) return 0;
  return saturating_add(kBoundedPageCache + kWriteBackSlack,
                        saturating_mul(positive(s.csv_blocks), kCsvBlockSize));
}

}  // namespace

run_shape whole_matrix_shape(int32_t n_traces, int32_t n_samples,
                             csv_storage csv) {
  run_shape s;
  s.n_traces = n_traces;
  s.n_samples = n_samples;
  s.traces_held = n_traces;
  s.csv = csv;
  return s;
}

run_shape chunked_shape(int32_t n_traces, int32_t n_samples,
                        int32_t traces_per_chunk, csv_storage csv) {
  run_shape s = whole_matrix_shape(n_traces, n_samples, csv);
  s.traces_held = std::clamp(traces_per_chunk, 1, std::max(n_traces, 1));
  return s;
}

uint64_t total_memory(const memory_need& need) {
  return saturating_add(saturating_add(need.rows, need.buffers),
                        saturating_add(need.page_cache, need.csv_text));
}

memory_need run_memory(const run_shape& s, uint64_t csv_text) {
  memory_need need;
  need.rows = saturating_mul(positive(s.row_sets),
                             rows_memory(s.traces_held, s.n_samples));
  need.buffers = fixed_memory(s);
  need.page_cache = page_cache_margin(s);
  if (s.csv == csv_storage::in_memory && csv_text > 0)
    need.csv_text = round_up(csv_text, page_size());
  return need;
}

uint64_t sample_bytes(const run_shape& s) {
  return positive(s.n_traces) * positive(s.n_samples);
}

uint64_t least_csv_text(const run_shape& s) {
  const uint64_t text = kMinSampleText * sample_bytes(s);
  return s.gzip ? least_gzip_bytes(text) : text;
}

uint64_t most_csv_text(const run_shape& s) {
  return kMaxSampleText * sample_bytes(s);
}

memory_check check_memory(const run_shape& s, uint64_t room) {
  memory_check c;
  c.fits = total_memory(run_memory(s, least_csv_text(s))) <= room;
  c.needed = total_memory(run_memory(s, most_csv_text(s)));
  return c;
}

uint64_t csv_text_room(const run_shape& s, uint64_t room) {
  return saturating_sub(room, total_memory(run_memory(s, 0)));
}

bool csv_text_fits(const trace_matrix& m, uint64_t written, uint64_t room) {
  if (room == UINT64_MAX) return true;
  if (written > room) return false;
  const uint64_t left = room - written;
  if (kMaxSampleText * positive(m.n_traces) * positive(m.n_samples) <= left)
    return true;
  return trace_csv_bytes(m) <= left;
}

bool page_cache_bounded(const run_shape& s, uint64_t room) {
  if (s.csv != csv_storage::on_disk) return false;
  memory_need need = run_memory(s, 0);
  need.page_cache = most_csv_text(s);
  return total_memory(need) > room;
}

int32_t default_traces_per_chunk(int32_t n_traces, int32_t n_samples,
                                 csv_storage csv, uint64_t room) {
  if (n_traces <= 0 || n_samples <= 0) return std::max(n_traces, 1);
  const run_shape one = chunked_shape(n_traces, n_samples, 1, csv);
  const uint64_t per_trace = heap_chunk(positive(n_samples)) + sizeof(uint8_t*);
  uint64_t free = saturating_sub(room, total_memory(run_memory(one, 0)));
  uint64_t rows_room = free / 2;
  if (csv == csv_storage::in_memory) {
    rows_room = std::min(rows_room, saturating_sub(free, most_csv_text(one)));
    rows_room = std::max(rows_room, kSmallChunkBytes);
  }
  uint64_t fitting = std::min<uint64_t>(
      {rows_room / per_trace, static_cast<uint64_t>(n_traces),
       std::max<uint64_t>(kDefaultChunkSamples / positive(n_samples), 1)});
  // Rows that malloc maps on its own take whole pages: fewer of them fit.
  const uint64_t cost = rows_memory(
      static_cast<int32_t>(std::max<uint64_t>(fitting, 1)), n_samples);
  if (cost > rows_room && fitting > 1)
    fitting = static_cast<uint64_t>(static_cast<double>(fitting) *
                                    static_cast<double>(rows_room) /
                                    static_cast<double>(cost));
  return static_cast<int32_t>(std::max<uint64_t>(fitting, 1));
}

uint64_t least_csv_bytes(int32_t n_traces, int32_t n_samples, bool gzip) {
  run_shape s = whole_matrix_shape(n_traces, n_samples, csv_storage::on_disk);
  s.gzip = gzip;
  return least_csv_text(s);
}

refusal_figures figures_in_mib(uint64_t needed, uint64_t room) {
  refusal_figures f;
  f.room_mib = room / kMiB;
  f.needed_mib = needed / kMiB + (needed % kMiB != 0);
  return f;
}

refusal_figures refusal_in_mib(uint64_t needed, uint64_t room) {
  refusal_figures f = figures_in_mib(needed, room);
  if (f.needed_mib <= f.room_mib) f.needed_mib = f.room_mib + 1;
  return f;
}

namespace {

// `bytes` under 1 MiB in whole KiB, rounded up or down; 1024 KiB reads as
// 1 MiB.
size_figure kib_figure(uint64_t bytes, bool round_up) {
  const uint64_t kib = bytes / kKiB + (round_up && bytes % kKiB != 0);
  if (kib >= kMiB / kKiB) return {1, false};
  return {kib, true};
}

}  // namespace

printed_figures printed_refusal(uint64_t needed, uint64_t room,
                                bool by_budget) {
  const refusal_figures mib =
      by_budget ? refusal_in_mib(needed, room) : figures_in_mib(needed, room);
  printed_figures p;
  p.room = room < kMiB ? kib_figure(room, false) : size_figure{mib.room_mib};
  p.needed = size_figure{mib.needed_mib};
  // A need under 1 MiB beside a room of MiB keeps the budget's MiB figure,
  // which is more than the room.
  if (needed < kMiB && (room < kMiB || !by_budget)) {
    p.needed = kib_figure(needed, true);
    if (by_budget && p.needed.in_kib && p.needed.amount <= p.room.amount)
      p.needed = kib_figure((p.room.amount + 1) * kKiB, false);
  }
  return p;
}
