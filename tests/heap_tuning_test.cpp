#include "heap_tuning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rows.h"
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
  const auto footprint = static_cast<long>(rows_heap_bytes(kRows, kRowSamples));
  EXPECT_EQ(
      run_in_limited_child(footprint + kRoomBeyondRows, allocate_tuned_rows),
      0);
#endif
}

}  // namespace

namespace {

#ifdef TRCVERT_HEAP_LIMIT_TEST
// The mapping of this process that holds `at`: its name ("[heap]", or empty
// for one of malloc's own) and its VmFlags; no flags when none holds it.
struct mapping {
  std::string name;
  std::string flags;
};

mapping mapping_of(const void* at) {
  const auto address = reinterpret_cast<uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  mapping m;
  while (std::getline(smaps, line)) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char name[256] = "";
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %255s", &begin, &end,
                    name) >= 2 &&
        line.find(':') > line.find(' ')) {
      inside = address >= begin && address < end;
      if (inside) m.name = name;
    } else if (inside && line.starts_with("VmFlags:")) {
      m.flags = line.substr(8) + " ";
      return m;
    }
  }
  return {};
}

bool advised(const mapping& m) {
  return m.flags.find(" hg ") != std::string::npos;
}

// Rows of 1 MiB stay in the heap, advised to use huge pages; a row of
// 40 MiB is a mapping of its own, advised too; once the rows are had,
// malloc places a block as it would have: 1 MiB is mapped on its own again.
int check_rows_placement() {
  std::FILE* zero = std::fopen("/dev/zero", "rb");
  run_failure failure;
  uint64_t bytes_read = 0;
  trace_matrix rows = load_trace_matrix(zero, 64, 1 << 20, failure, bytes_read);
  if (rows.rows == nullptr) return 10;
  const mapping row = mapping_of(rows.rows[40] + 4096);
  if (row.name != "[heap]") return 11;
  if (!advised(row)) return 12;
  void* block = std::malloc(size_t{1} << 20);
  if (mapping_of(block).name == "[heap]") return 13;
  trace_matrix long_rows =
      load_trace_matrix(zero, 1, 40 << 20, failure, bytes_read);
  if (long_rows.rows == nullptr) return 14;
  const mapping long_row = mapping_of(long_rows.rows[0] + (20 << 20));
  if (long_row.name == "[heap]" || !advised(long_row)) return 15;
  return 0;
}
#endif

TEST(HeapTuning, RowsAreAdvisedHugePagesAndTheHeapIsGivenBackAfter) {
#ifndef TRCVERT_HEAP_LIMIT_TEST
  GTEST_SKIP() << "needs glibc's heap on Linux, without AddressSanitizer";
#else
  if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) != 0)
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  EXPECT_EQ(run_in_limited_child(kVastAddressSpace, check_rows_placement), 0);
#endif
}

}  // namespace
