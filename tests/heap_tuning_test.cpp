#include "heap_tuning.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "run_budget.h"
#include "test_support.h"
#include "trace_reader.h"

namespace {

#if defined(__GLIBC__) && defined(__linux__) && !defined(TRCVERT_UNDER_ASAN)
#define TRCVERT_HEAP_LIMIT_TEST 1

// 52 rows of 24 MiB, 1.2 GiB: more than one step of the heap's padding,
// each row in the heap (under malloc's largest mmap threshold), and few, so
// that the child touches little more than their headers.
constexpr int32_t kRows = 52;
constexpr int32_t kRowSamples = 24 << 20;
constexpr long kRoomBeyondRows = 64L << 20;

// The rows allocated as the reader allocates them; 0 when all were had.
int allocate_tuned_rows() {
  heap_growth g = tune_heap_for_rows(kRows, static_cast<size_t>(kRowSamples),
                                     rows_heap_bytes(kRows, kRowSamples));
  for (int32_t i = 0; i < kRows; ++i) {
    void* row = std::malloc(static_cast<size_t>(kRowSamples));
    if (row == nullptr) return 1;
    note_allocation(g, row, static_cast<size_t>(kRowSamples));
  }
  return 0;
}
#endif

// The heap's last step is what the rows still need, not a whole step of
// padding: rows that fit the address space are all had.
TEST(HeapTuning, RowsBeyondOneStepOfPaddingFitWhereTheirFootprintFits) {
#ifndef TRCVERT_HEAP_LIMIT_TEST
  GTEST_SKIP() << "needs glibc's heap on Linux, without AddressSanitizer";
#else
  if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  const auto footprint =
      static_cast<long>(rows_heap_bytes(kRows, kRowSamples));
  EXPECT_EQ(
      run_in_limited_child(footprint + kRoomBeyondRows, allocate_tuned_rows),
      0);
#endif
}

}  // namespace
