/*
 * Integer arithmetic that turns trace and sample counts into chunks, formatter pieces and text
 * blocks. A plan starts in plan_chunks, directly or through plan_parts with the count from
 * row_parts_for, and plan_overlap then fills in its holdings. The shape from piece_shape_for
 * underlies the block size, the block count and the test for overlap, so these agree with each
 * other. Nothing here allocates or keeps state.
 */
#include "chunk_plan.h"

#include <algorithm>
#include <cstdint>

#include "csv_writer.h"
#include "rows.h"
#include "sample_text.h"

chunk_plan plan_chunks(int32_t n_traces, int32_t n_samples, int32_t per_chunk) {
  chunk_plan plan;
  plan.n_traces = n_traces;
  plan.n_samples = n_samples;
  plan.per_chunk = per_chunk;
  // Rounds up in 64 bits, so the sum cannot overflow: 10 traces by 4 give 3 chunks.
  plan.chunks = (int64_t{n_traces} + per_chunk - 1) / per_chunk;
  return plan;
}

int32_t row_parts_for(int32_t n_traces, int32_t n_samples) {
  const auto most = static_cast<int32_t>(kPieceTextBytes / kMaxSampleText);
  if (n_samples <= most) return 1;
  // Going down from the largest share, the first exact divisor gives the fewest parts.
  for (int32_t share = most; share >= kLeastPartSamples; --share) {
    if (n_samples % share != 0) continue;
    const int32_t parts = n_samples / share;
    // Smaller shares would only raise the row count, so the search ends here even when it
    // overflows.
    return int64_t{n_traces} * parts <= INT32_MAX ? parts : 1;
  }
  return 1;
}

chunk_plan plan_parts(int32_t n_traces, int32_t n_samples, int32_t parts,
                      int32_t per_chunk) {
  const int32_t share = n_samples / parts;
  const uint64_t fitting = std::max<uint64_t>(
      1, kDefaultChunkSamples / static_cast<uint64_t>(share));
  // The product n_traces * parts is taken in 32 bits and relies on the bound row_parts_for checks.
  chunk_plan plan = plan_chunks(n_traces * parts, share,
                                static_cast<int32_t>(std::min<uint64_t>(
                                    fitting, uint64_t{1} * per_chunk * parts)));
  plan.parts = parts;
  return plan;
}

trace_matrix chunk_rows(const trace_matrix& rows, const chunk_plan& plan,
                        int64_t c, int set) {
  trace_matrix chunk = rows;
  chunk.rows = rows.rows + int64_t{set} * plan.per_chunk;
  // The last chunk may be short: of 10 traces by 4, chunk 2 has 2.
  chunk.n_traces = static_cast<int32_t>(
      std::min<int64_t>(plan.per_chunk, plan.n_traces - c * plan.per_chunk));
  return chunk;
}

// Needs n_samples above 0, as it is a divisor here.
piece_shape piece_shape_for(int32_t n_samples) {
  const auto n = static_cast<size_t>(n_samples);
  piece_shape s;
  s.samples = n_samples;
  if (n * kMaxSampleText <= kPieceTextBytes) {
    s.rows = static_cast<int32_t>(kPieceTextBytes / (n * kMaxSampleText));
    return s;
  }
  s.samples = static_cast<int32_t>(kPieceTextBytes / kMaxSampleText);
  // A row that gets here exceeds one piece, so segments is at least 2, which pieces_of tests.
  s.segments =
      static_cast<int32_t>((n_samples + int64_t{s.samples} - 1) / s.samples);
  return s;
}

size_t block_bytes(int32_t n_samples) {
  const piece_shape s = piece_shape_for(n_samples);
  return csv_lines_bound(static_cast<size_t>(s.rows),
                         static_cast<size_t>(s.samples));
}

int64_t pieces_of(const piece_shape& s, int64_t traces) {
  return s.segments > 1 ? traces * s.segments : (traces + s.rows - 1) / s.rows;
}

int formatters_for(int threads, bool gzip) {
  return std::clamp(threads - (gzip ? 1 : 2), 1, kMostFormatters);
}

size_t blocks_for(int threads, int32_t n_samples, bool gzip) {
  const auto formatters = static_cast<size_t>(formatters_for(threads, gzip));
  // The lower bound wins over kBlocksBytes: 4 formatters get 5 to 10 blocks, however large each
  // is.
  return std::clamp(kBlocksBytes / block_bytes(n_samples), formatters + 1,
                    2 * formatters + 2);
}

bool overlaps(int32_t n_traces, int32_t n_samples, int32_t per_chunk,
              int threads) {
  return threads > 1 && (per_chunk < n_traces ||
                         pieces_of(piece_shape_for(n_samples), n_traces) > 1);
}

int32_t chunk_rows_held(const chunk_plan& plan, int sets) {
  // With 5 traces by 4, two sets need 5 rows, not 8.
  return static_cast<int32_t>(
      std::min<int64_t>(int64_t{plan.per_chunk} * sets, plan.n_traces));
}

void plan_overlap(chunk_plan& plan, int threads, bool gzip) {
  plan.rows_held = chunk_rows_held(plan, kRowSets);
  plan.piece = piece_shape_for(plan.n_samples);
  plan.formatters = formatters_for(threads, gzip);
  plan.blocks = blocks_for(threads, plan.n_samples, gzip);
  plan.block_size = block_bytes(plan.n_samples);
}

chunk_holdings chunk_holdings_for(int32_t n_traces, int32_t n_samples,
                                  int32_t per_chunk, int threads, bool gzip) {
  chunk_holdings h;
  // Tested before overlaps, which would divide by a zero n_samples.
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
