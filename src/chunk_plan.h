// How a trace file is cut for the conversion in chunks: chunks of traces
// (or of equal parts of long traces), the pieces a formatter takes at a
// time, the blocks of text in flight, and what converting the chunks comes
// to hold. Plain arithmetic on the counts, shared by the run's plan, the
// conversion one chunk at a time and the pipeline that overlaps it.

#ifndef TRCVERT_CHUNK_PLAN_H_
#define TRCVERT_CHUNK_PLAN_H_

#include <cstddef>
#include <cstdint>

#include "rows.h"

// The most formatting threads a conversion starts, and the most text one
// of them formats into a block at a time: whole rows as many as fit at
// their longest, or where one row's line takes more, a part or a segment
// of it. Blocks of 1 MiB were written faster than blocks of 256 or 512 KiB
// (docs/performance.md).
constexpr int kMostFormatters = 4;
constexpr size_t kPieceTextBytes = size_t{1} << 20;

// The sets of rows the overlapped conversion reads into in turn.
constexpr int kRowSets = 2;

// What one formatter formats at a time: whole rows, as many as fit in
// kPieceTextBytes at their longest; or, where one row's text is longer, a
// segment of one row, the samples of kPieceTextBytes.
struct piece_shape {
  int32_t rows = 1;
  int32_t samples = 0;   // a piece's samples of each row, at most n_samples
  int32_t segments = 1;  // pieces a row is cut into
};

// The file in chunks: how many, and which traces each holds. Where
// `parts` is more than 1, each trace is read and formatted as that many
// rows of an equal share of its samples, and n_traces, n_samples and
// per_chunk count those rows: the line ends after a trace's last part.
struct chunk_plan {
  int32_t n_traces = 0;
  int32_t n_samples = 0;
  int32_t per_chunk = 1;
  int64_t chunks = 0;
  int32_t parts = 1;
  // What converting the chunks holds and works with, planned once: the
  // rows had at once, and where the work overlaps, the pieces the
  // formatters take, the formatting threads and the blocks of text in
  // flight, with the bytes of each.
  int32_t rows_held = 0;
  piece_shape piece;
  int formatters = 0;
  size_t blocks = 0;
  size_t block_size = 0;
};

// `per_chunk` is the traces a run holds at once (run_shape::traces_held),
// at least 1 and at most n_traces.
chunk_plan plan_chunks(int32_t n_traces, int32_t n_samples, int32_t per_chunk);

// The parts of each row that the overlapped conversion reads a row of
// `n_samples` in: 1 where its line fits in a piece; else the fewest that
// split it in equal shares of at most a piece's samples (and at least
// kLeastPartSamples), so that a long row is read, formatted and written
// overlapped, in chunks of about kDefaultChunkSamples. 1 where no such
// share exists (or the parts of all rows would not be counted in an
// int32_t): the row is then read whole and formatted in segments.
constexpr int32_t kLeastPartSamples = 16384;
int32_t row_parts_for(int32_t n_traces, int32_t n_samples);

// The plan over the parts of each row, in chunks of about
// kDefaultChunkSamples, but no more than the `per_chunk` rows that the
// run's budget counts.
chunk_plan plan_parts(int32_t n_traces, int32_t n_samples, int32_t parts,
                      int32_t per_chunk);

// Chunk `c` in the rows of `set`, which begin at row set x per_chunk.
trace_matrix chunk_rows(const trace_matrix& rows, const chunk_plan& plan,
                        int64_t c, int set);

// The rows of `sets` chunks of the plan (no more than it has).
int32_t chunk_rows_held(const chunk_plan& plan, int sets);

// Plans what the overlapped conversion of `plan` on `threads` processors
// holds and works with: kRowSets sets of rows, its pieces, formatters and
// blocks.
void plan_overlap(chunk_plan& plan, int threads, bool gzip);

piece_shape piece_shape_for(int32_t n_samples);

// Bytes one block of text takes, for rows of `n_samples`.
size_t block_bytes(int32_t n_samples);

// The pieces of `traces` rows.
int64_t pieces_of(const piece_shape& s, int64_t traces);

// The formatting threads for `threads` processors: those beside the reader
// and the writer, at least 1 and at most kMostFormatters. Where they also
// compress (`gzip`), the work is nearly all theirs, and they take the
// reader's processor too: the reader only copies, and the writer writes a
// third of the text.
int formatters_for(int threads, bool gzip = false);

// Blocks in flight: two a formatter and two for the writer, as long as
// they take no more than kBlocksBytes; one more than the formatters at
// least, so that one is being written while each formatter fills one.
constexpr size_t kBlocksBytes = size_t{12} << 20;
size_t blocks_for(int threads, int32_t n_samples, bool gzip = false);

// Whether the conversion runs overlapped: more than one processor, more
// than one piece.
bool overlaps(int32_t n_traces, int32_t n_samples, int32_t per_chunk,
              int threads);

// What a conversion in chunks of `per_chunk` traces (at least 1, at most
// n_traces) holds at once on `threads` threads, for the run's budget: the
// sets of rows, and the CSV blocks in blocks of kCsvBlockSize (the writer's
// own included). One of each where the work does not overlap; where it
// does, two sets of rows and the blocks of text in flight.
struct chunk_holdings {
  int32_t row_sets = 1;
  int32_t csv_blocks = 1;
};
chunk_holdings chunk_holdings_for(int32_t n_traces, int32_t n_samples,
                                  int32_t per_chunk, int threads,
                                  bool gzip = false);

#endif  // TRCVERT_CHUNK_PLAN_H_
