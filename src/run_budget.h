// What a run takes, in memory and on disk, and whether it fits.
//
// The one place that sums it: the rows as malloc really costs them (the
// row table, each row's chunk in the heap, or its own mapping where malloc
// maps it apart, the heap's padding, the page tables), which the rows'
// module (rows.h) counts and this one multiplies by the sets held; the
// input buffer, the CSV blocks, the CSV's text when its file system keeps
// it in memory (tmpfs, ramfs), the CSV's page cache while its write-back is
// bounded, and the disk space the CSV takes. trcvert and trcvert-chunks
// check what a run takes here before reading a byte, and print the figures
// given here when they refuse.

#ifndef TRCVERT_RUN_BUDGET_H_
#define TRCVERT_RUN_BUDGET_H_

#include <cstddef>
#include <cstdint>

#include "rows.h"  // rows_memory, rows_heap_bytes: the rows' part

// The input stream's buffer: large enough that short rows cost few system
// calls, small enough to stay in a core's cache between the kernel's copy
// into it and the copy out of it into the rows.
constexpr size_t kInputBufferSize = size_t{256} << 10;

// Where the CSV's text goes.
enum class csv_storage {
  in_place,   // a pipe or device: neither memory nor page cache of ours
  on_disk,    // a file whose pages the kernel writes back
  in_memory,  // a file whose pages are its only copy (tmpfs, ramfs)
};

// What a run holds at once.
struct run_shape {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  // Traces in one set of rows: all of them for trcvert, one chunk's for
  // trcvert-chunks.
  int32_t traces_held = 0;
  int32_t row_sets = 1;    // sets of rows held at once
  int32_t csv_blocks = 1;  // CSV blocks held at once
  csv_storage csv = csv_storage::on_disk;
  // The CSV compressed (--gzip): each CSV block with a compressor and the
  // room for its member, and the text as small as deflate can make it.
  bool gzip = false;
};

// The shape of trcvert's run, which holds the whole matrix.
run_shape whole_matrix_shape(int32_t n_traces, int32_t n_samples,
                             csv_storage csv);

// The shape of trcvert-chunks' run with chunks of `traces_per_chunk` (at
// least 1, at most n_traces).
run_shape chunked_shape(int32_t n_traces, int32_t n_samples,
                        int32_t traces_per_chunk, csv_storage csv);

// Memory a run takes, part by part, in bytes.
struct memory_need {
  uint64_t rows = 0;        // row tables, rows, heap padding, page tables
  uint64_t buffers = 0;     // input buffer, CSV blocks, the program's own
  uint64_t page_cache = 0;  // the CSV's pages not yet written back
  uint64_t csv_text = 0;    // the CSV's text, when kept in memory
};

uint64_t total_memory(const memory_need& need);

// What the run takes when the CSV's text is `csv_text` bytes (counted only
// for a CSV kept in memory).
memory_need run_memory(const run_shape& s, uint64_t csv_text);

// Bytes of samples the counts cover, and the least and the most text they
// give (2 bytes a sample, "0,"; 4, "255,"); compressed, the least is what
// deflate makes of the least at its best, the most that text (members
// add a little to it, which the run's margins cover).
uint64_t sample_bytes(const run_shape& s);
uint64_t least_csv_text(const run_shape& s);
uint64_t most_csv_text(const run_shape& s);

// The check before anything is read. A run whose least fits in `room` may
// go on; the figure a refusal prints is the most the run can take (the
// exact text of a CSV kept in memory is known only once it is read).
struct memory_check {
  bool fits = false;
  uint64_t needed = 0;  // bytes, for the refusal
};
memory_check check_memory(const run_shape& s, uint64_t room);

// The CSV text that may be kept in memory beside the rest of the run.
uint64_t csv_text_room(const run_shape& s, uint64_t room);

// Whether the text of `m` fits in the CSV text room `room` beside the
// `written` bytes of text before it; its exact length is counted only when
// its longest text would not fit. UINT64_MAX is no bound.
bool csv_text_fits(const trace_matrix& m, uint64_t written, uint64_t room);

// Whether the CSV's page cache must be held in bounds: the whole CSV's
// pages would not fit beside the rest of the run in `room`.
bool page_cache_bounded(const run_shape& s, uint64_t room);

// The traces of one chunk for trcvert-chunks by default: those of
// kDefaultChunkSamples (at least 1), but no more than fit in half of
// `room` once the rest of the run is counted, and, for a CSV kept in
// memory, fewer, so that its longest text fits beside them; where even that
// does not fit, a small chunk (about a megabyte of samples), which leaves
// the text all the room there is. At least 1, at most n_traces.
int32_t default_traces_per_chunk(int32_t n_traces, int32_t n_samples,
                                 csv_storage csv, uint64_t room);

// The least the CSV takes on its file system: 2 bytes a sample; compressed
// (`gzip`), the least deflate can make of that (gzip_members.h).
uint64_t least_csv_bytes(int32_t n_traces, int32_t n_samples,
                         bool gzip = false);

// The two figures of a refusal, in MiB: the need rounded up, the room
// rounded down, and the need always more than the room (the budget refused
// the run because it needs more).
struct refusal_figures {
  uint64_t needed_mib = 0;
  uint64_t room_mib = 0;
};
refusal_figures refusal_in_mib(uint64_t needed, uint64_t room);

// The same figures as they are, the need rounded up and the room down: for
// a failed allocation whose need fit, which the system refused.
refusal_figures figures_in_mib(uint64_t needed, uint64_t room);

// A figure as a refusal prints it: whole MiB, or whole KiB where it is
// under 1 MiB (a nearly full disk or memory, where "0 MiB" says nothing).
struct size_figure {
  uint64_t amount = 0;
  bool in_kib = false;
};
struct printed_figures {
  size_figure needed;
  size_figure room;
};

// The figures of refusal_in_mib (`by_budget`) or of figures_in_mib, each
// under 1 MiB in KiB: the need rounded up, the room down, and for the
// budget's refusal the need still more than the room.
printed_figures printed_refusal(uint64_t needed, uint64_t room, bool by_budget);

#endif  // TRCVERT_RUN_BUDGET_H_
