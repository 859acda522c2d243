#include "run_budget.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "csv_writer.h"
#include "gzip_members.h"
#include "rows.h"
#include "sample_text.h"
#include "test_support.h"
#include "trace_reader.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

#ifndef TRCVERT_UNDER_ASAN
// VmSize and RssAnon of this process, in bytes.
struct process_memory {
  uint64_t mapped = 0;
  uint64_t resident = 0;
  bool loaded = false;
};

process_memory this_process() {
  std::ifstream status("/proc/self/status");
  std::string line;
  process_memory m;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:"))
      m.mapped = std::stoull(line.substr(7)) << 10;
    if (line.starts_with("RssAnon:"))
      m.resident = std::stoull(line.substr(8)) << 10;
  }
  return m;
}

// What `work` grows this process by, in a child of its own, which runs
// `prepare` first, unmeasured; `loaded` says whether the work succeeded.
template <typename Prepare, typename Work>
process_memory growth_in_child(Prepare prepare, Work work) {
  int report[2];
  if (pipe(report) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    auto prepared = prepare();
    const process_memory before = this_process();
    const bool done = work(prepared);
    process_memory after = this_process();
    after.mapped -= before.mapped;
    after.resident -= before.resident;
    after.loaded = done;
    ssize_t sent = write(report[1], &after, sizeof after);
    _exit(sent == sizeof after ? 0 : 1);
  }
  close(report[1]);
  process_memory grown;
  if (read(report[0], &grown, sizeof grown) != sizeof grown) grown = {};
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

// What loading n_rows x n_samples from /dev/zero grew this process by, in
// a child of its own. (A small matrix may fit in what the heap already
// holds and grow it by nothing.)
process_memory growth_of_loading(int32_t n_rows, int32_t n_samples) {
  const auto open_zero = [] {
    static char buffer[kInputBufferSize];
    std::FILE* zero = std::fopen("/dev/zero", "rb");
    std::setvbuf(zero, buffer, _IOFBF, sizeof buffer);
    // The buffer is no part of the rows: touched before the measure.
    if (std::fread(buffer, 1, 1, zero) != 1) _exit(1);
    return zero;
  };
  return growth_in_child(open_zero, [&](std::FILE* zero) {
    run_failure failure;
    uint64_t bytes_read = 0;
    const trace_matrix m =
        load_trace_matrix(zero, n_rows, n_samples, failure, bytes_read);
    return m.rows != nullptr;
  });
}

// What `blocks` packers for CSV blocks grew this process by, each having
// compressed a full block of random text, in a child of its own.
process_memory growth_of_packers(int blocks) {
  const size_t text_bytes = kCsvBlockSize + kSampleTextSlack;
  const auto make_text_and_room = [&] {
    return std::make_pair(
        pseudo_random_bytes(text_bytes, 7),
        std::vector<gzip_packer>(static_cast<size_t>(blocks)));
  };
  return growth_in_child(make_text_and_room, [&](auto& prepared) {
    auto& [text, packers] = prepared;
    bool made = true;
    for (gzip_packer& p : packers)
      made = made && make_gzip_packer(p, text_bytes) &&
             pack_gzip_member(p, text.data(), text.size()) > 0;
    return made;
  });
}
#endif

TEST(RunBudget, ACompressedCsvsBlocksCountTheirCompressorsAndMembers) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator places blocks its own way";
#else
  // As many blocks as trcvert-chunks holds on the most processors.
  constexpr int kBlocks = 10;
  run_shape plain = chunked_shape(20000, 5000, 200, csv_storage::on_disk);
  plain.csv_blocks = kBlocks;
  run_shape gzip = plain;
  gzip.gzip = true;
  const uint64_t counted =
      run_memory(gzip, 0).buffers - run_memory(plain, 0).buffers;
  const process_memory grown = growth_of_packers(kBlocks);
  ASSERT_TRUE(grown.loaded);
  EXPECT_LE(grown.mapped, counted);
  EXPECT_LE(grown.resident, counted);
#endif
}

TEST(RunBudget, RowsCostWhatMallocReallyGivesThem) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator places blocks its own way";
#else
  struct rows_case {
    const char* name;
    int32_t n_rows;
    int32_t n_samples;
  };
  const rows_case cases[] = {
      {"rows in the heap, small", 1000, 400},
      {"rows just under malloc's threshold", 100, 131000},
      {"each row mapped on its own, under 16 MiB", 100, 131073},
      {"a tuned heap", 20000, 5000},
      {"short rows, the table mapped on its own", 2000000, 20},
      {"rows above any threshold", 3, 40 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const process_memory grown = growth_of_loading(c.n_rows, c.n_samples);
    ASSERT_TRUE(grown.loaded);
    const uint64_t modelled = rows_memory(c.n_rows, c.n_samples);
    EXPECT_LE(grown.mapped, modelled);
    EXPECT_LE(grown.resident, modelled);
    // And not much more (a tuned heap's last huge page and the page tables
    // apart): a figure above what it takes refuses runs that fit.
    EXPECT_LE(modelled, std::max(grown.mapped, grown.resident) +
                            grown.mapped / 100 + 5 * kMiB / 2);
  }
#endif
}

TEST(RunBudget, TheNeedPrintedIsAlwaysMoreThanTheRoom) {
  struct figures_case {
    uint64_t needed;
    uint64_t room;
    uint64_t needed_mib;
    uint64_t room_mib;
  };
  const figures_case cases[] = {
      {97 * kMiB + 1, 32 * kMiB, 98, 32},
      {97 * kMiB, 32 * kMiB + kMiB / 2, 97, 32},
      // Within one MiB of each other: the need still reads as more.
      {13 * kMiB + kMiB / 2 + 1, 13 * kMiB + kMiB / 2, 14, 13},
      {13 * kMiB + 1, 13 * kMiB, 14, 13},
      // An allocation failed although the need seemed to fit: it needed more.
      {2 * kMiB, 13 * kMiB + kMiB / 2, 14, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.needed) + " in " + std::to_string(c.room));
    const refusal_figures f = refusal_in_mib(c.needed, c.room);
    EXPECT_EQ(f.needed_mib, c.needed_mib);
    EXPECT_EQ(f.room_mib, c.room_mib);
  }
}

// Under 1 MiB a figure is printed in KiB, the need rounded up and the room
// down; a budget's need stays above the room; figures of 1 MiB and more
// are the MiB figures as before.
TEST(RunBudget, FiguresUnderOneMiBArePrintedInKiB) {
  struct printed_case {
    uint64_t needed;
    uint64_t room;
    bool by_budget;
    size_figure needed_figure;
    size_figure room_figure;
  };
  constexpr uint64_t kKiB = 1024;
  const printed_case cases[] = {
      // A disk with 608 KiB free.
      {153 * kMiB, 608 * kKiB + 5, true, {153, false}, {608, true}},
      {20000, 0, true, {20, true}, {0, true}},
      // The need read as more than the room, also in KiB.
      {600 * kKiB, 608 * kKiB + 1, true, {609, true}, {608, true}},
      {kMiB - 1, 1023 * kKiB + 7, true, {1, false}, {1023, true}},
      // A need under 1 MiB beside a room of MiB: the budget's MiB figure.
      {700 * kKiB, 3 * kMiB, true, {4, false}, {3, false}},
      // The system refused: the figures as they are.
      {700 * kKiB + 1, 3 * kMiB, false, {701, true}, {3, false}},
      {97 * kMiB + 1, 32 * kMiB, true, {98, false}, {32, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.needed) + " in " + std::to_string(c.room));
    const printed_figures p = printed_refusal(c.needed, c.room, c.by_budget);
    EXPECT_EQ(p.needed.amount, c.needed_figure.amount);
    EXPECT_EQ(p.needed.in_kib, c.needed_figure.in_kib);
    EXPECT_EQ(p.room.amount, c.room_figure.amount);
    EXPECT_EQ(p.room.in_kib, c.room_figure.in_kib);
  }
}

TEST(RunBudget, ACsvKeptInMemoryIsCheckedByItsLeastAndRefusedByItsMost) {
  const run_shape on_disk =
      whole_matrix_shape(20000, 5000, csv_storage::on_disk);
  const run_shape in_memory =
      whole_matrix_shape(20000, 5000, csv_storage::in_memory);
  const uint64_t disk_need = check_memory(on_disk, 0).needed;
  // On disk the text takes no memory: what must fit is what is printed.
  EXPECT_TRUE(check_memory(on_disk, disk_need).fits);
  EXPECT_FALSE(check_memory(on_disk, disk_need - 1).fits);
  // In memory: the rows and 2 bytes a sample go on (the exact text is
  // counted once read); a refusal names the rows and 4 bytes a sample.
  const uint64_t rows = total_memory(run_memory(in_memory, 0));
  EXPECT_TRUE(check_memory(in_memory, rows + 2 * 100000000 + 4096).fits);
  EXPECT_FALSE(check_memory(in_memory, rows + 2 * 100000000 - 4096).fits);
  EXPECT_GE(check_memory(in_memory, 0).needed, rows + 4 * 100000000);
  // The page cache of a file written back counts; a text in memory has none.
  EXPECT_GT(disk_need, rows);
}

// Counts near 2^31 each give a text near 2^64 bytes: the need reads as
// more than any room, never as a sum that wrapped around.
TEST(RunBudget, TheLargestCountsNeedMoreThanAnyRoom) {
  for (csv_storage csv : {csv_storage::on_disk, csv_storage::in_memory}) {
    for (const run_shape& s :
         {whole_matrix_shape(INT32_MAX, INT32_MAX, csv),
          chunked_shape(INT32_MAX, INT32_MAX, INT32_MAX, csv)}) {
      const memory_check c = check_memory(s, uint64_t{1} << 60);
      EXPECT_FALSE(c.fits);
      EXPECT_GT(c.needed, uint64_t{1} << 62);
      if (csv == csv_storage::in_memory) {
        EXPECT_GE(c.needed, most_csv_text(s));
      }
    }
  }
  EXPECT_EQ(static_cast<uint64_t>(default_traces_per_chunk(
                INT32_MAX, 1, csv_storage::on_disk, UINT64_MAX)),
            kDefaultChunkSamples);
}

TEST(RunBudget, TheDefaultChunkNeverCrowdsOutATextKeptInMemory) {
  // 200 MB of random samples give 714 MB of text (3.57 bytes a sample).
  constexpr int32_t kTraces = 200000;
  constexpr int32_t kSamples = 1000;
  constexpr uint64_t kText = 714 * 1000000ull;
  struct chunk_case {
    const char* name;
    csv_storage csv;
    uint64_t room;
  };
  const chunk_case cases[] = {
      {"room for the longest text", csv_storage::in_memory, 900 * kMiB},
      {"room for the real text only", csv_storage::in_memory, 850 * kMiB},
      {"room for the real text, barely", csv_storage::in_memory, 695 * kMiB},
      {"on disk", csv_storage::on_disk, 150 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t per_chunk =
        default_traces_per_chunk(kTraces, kSamples, c.csv, c.room);
    const run_shape s = chunked_shape(kTraces, kSamples, per_chunk, c.csv);
    ASSERT_GE(per_chunk, 1);
    EXPECT_LE(total_memory(run_memory(s, 0)), c.room);
    if (c.csv == csv_storage::in_memory) {
      EXPECT_GE(csv_text_room(s, c.room), kText);
    } else {
      // On disk, room to spare: the default's samples.
      EXPECT_EQ(static_cast<uint64_t>(per_chunk),
                kDefaultChunkSamples / kSamples);
    }
  }
}

}  // namespace
