#include "chunk_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "run_budget.h"
#include "sample_text.h"

namespace {

// A row is read in parts only where equal parts exist that are neither
// longer than a piece nor shorter than kLeastPartSamples, and where the
// parts of all rows can be counted; each part's text fits in a piece, and
// a chunk of parts holds about kDefaultChunkSamples but no more rows than
// the budget counted.
TEST(RowParts, SplitLongRowsInEqualPartsThatFitAPiece) {
  constexpr auto kMostInAPiece =
      static_cast<int32_t>(kPieceTextBytes / kMaxSampleText);
  struct parts_case {
    int32_t n_traces;
    int32_t n_samples;
    int32_t parts;  // what row_parts_for must give
  };
  const parts_case cases[] = {
      {1000, 5000, 1},              // a line fits in a piece
      {1, kMostInAPiece, 1},        // just fits
      {1, kMostInAPiece + 2, 2},    // just over: two halves
      {1, 100000000, 400},          // 250,000 samples a part
      {1, 1 << 20, 4},              // 262,144 samples a part
      {1, 1000003, 1},              // a prime: no equal parts
      {1, 2 * 1000003, 1},          // halves too long, the rest too short
      {INT32_MAX / 2, 1 << 20, 1},  // the parts of all rows overflow
      {INT32_MAX / 4, 1 << 20, 4},  // just countable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_traces) + " x " +
                 std::to_string(c.n_samples));
    const int32_t parts = row_parts_for(c.n_traces, c.n_samples);
    EXPECT_EQ(parts, c.parts);
    if (parts == 1) continue;
    const int32_t share = c.n_samples / parts;
    EXPECT_EQ(int64_t{share} * parts, c.n_samples);
    EXPECT_LE(static_cast<size_t>(share) * kMaxSampleText, kPieceTextBytes);
    EXPECT_GE(share, kLeastPartSamples);
    for (int32_t per_chunk : {1, 3, INT32_MAX / parts}) {
      const chunk_plan plan =
          plan_parts(c.n_traces, c.n_samples, parts, per_chunk);
      EXPECT_EQ(plan.parts, parts);
      EXPECT_EQ(plan.n_samples, share);
      EXPECT_EQ(int64_t{plan.n_traces}, int64_t{c.n_traces} * parts);
      EXPECT_LE(int64_t{plan.per_chunk}, int64_t{per_chunk} * parts);
      EXPECT_LE(uint64_t{1} * plan.per_chunk * static_cast<uint64_t>(share),
                std::max<uint64_t>(kDefaultChunkSamples, share));
      EXPECT_EQ(plan.chunks,
                (int64_t{plan.n_traces} + plan.per_chunk - 1) / plan.per_chunk);
    }
  }
}

}  // namespace
