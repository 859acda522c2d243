// Both programs where the system fails them: each case runs once per
// program, in the same words for each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using CliFaults = contract_test;

// The argument lists a case runs with: `args` alone, and for trcvert-chunks
// each of `chunk_sizes` as its fourth argument too.
std::vector<std::vector<std::string>> with_chunk_sizes(
    bool chunked, const std::vector<std::string>& args,
    const std::vector<std::string>& chunk_sizes) {
  std::vector<std::vector<std::string>> lists = {args};
  if (!chunked) return lists;
  for (const auto& size : chunk_sizes) {
    lists.push_back(args);
    lists.back().push_back(size);
  }
  return lists;
}

// The CSV block is had with the rows, before anything is read or written:
// where it cannot be, both programs refuse as for the rows.
TEST_P(CliFaults, ACsvBlockThatCannotBeHadIsTheAllocationError) {
#if defined(TRCVERT_UNDER_ASAN) || defined(TRCVERT_UNDER_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator cannot be preloaded over";
#else
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), pseudo_random_bytes(4000, 3));
  write_file(dir.file(csv_name("1")), "old\n");
  for (const auto& args :
       with_chunk_sizes(chunked(), {"1000", "4", dir.path}, {"100"})) {
    const std::string per_chunk = args.size() == 4 ? args[3] : "";
    SCOPED_TRACE("chunk " + per_chunk);
    run_options options;
    options.command_prefix = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + TRCVERT_FAIL_MALLOC_SHIM,
        "TRCVERT_TEST_FAILED_MALLOC_SIZE=" + std::to_string((1 << 20) + 16)};
    expect_allocation_refusal(run(args, options), "1000", "4", 0, per_chunk);
    EXPECT_EQ(read_file(dir.file(csv_name("1"))), "old\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
#endif
}

// A write error, after a short file's warning where the file is short, in
// exactly trcvert's words.
TEST_P(CliFaults, AWriteErrorIsToldAsTrcvertTellsIt) {
  struct write_case {
    const char* name;
    size_t file_bytes;
  };
  const write_case cases[] = {
      {"the whole file", 100 * 100},
      {"a short file", 100 * 100 - 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), pseudo_random_bytes(c.file_bytes, 4));
    ASSERT_EQ(
        symlink(full_device_in(dir).c_str(), dir.file(csv_name("0")).c_str()),
        0);
    const std::string expected =
        (c.file_bytes < 100 * 100
             ? short_warning(dir.file(bin_name("0")), c.file_bytes, 10000)
             : "") +
        write_error(dir.file(csv_name("0")), "No space left on device");
    for (const auto& args : with_chunk_sizes(
             chunked(), {"100", "100", dir.path}, {"10", "1", "100"})) {
      SCOPED_TRACE(args.size() == 4 ? "chunk " + args[3] : "default chunk");
      expect_run(run(args), 1, expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, CliFaults, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
