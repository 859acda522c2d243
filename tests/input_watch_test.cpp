// A .bin that another process writes into while a run reads it, on a file
// system whose clock keeps whole seconds (ext4 with 128-byte inodes): the
// write leaves its size and times as they were, and the run must still
// refuse it. A preloaded library plays the rig that writes it. And the
// watch's own ending, which must not make a run wait.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using InputWatch = contract_test;

const std::string kOldCsv = "9,8,7\n";

TEST_P(InputWatch, ARewriteInPlaceThatKeepsSizeAndTimesIsAnError) {
#if defined(TRCVERT_UNDER_ASAN) || defined(TRCVERT_UNDER_TSAN)
  GTEST_SKIP() << "a library cannot be preloaded before a sanitizer's runtime";
#else
  // Whole seconds: what a write does to the times within one is not seen.
  loop_file_system fs(16, {"-q", "-F", "-I", "128"});
  if (fs.mount_point.empty()) GTEST_SKIP() << fs.skip_reason;
  const std::string dir = fs.mount_point;
  const std::string bin = dir + "/" + bin_name("0");
  const std::string csv = dir + "/" + csv_name("0");
  write_file(bin, pseudo_random_bytes(100 * 40, 21));
  write_file(csv, kOldCsv);
  scratch_dir place;
  const std::string said = place.file("rewrite");
  run_options rewriting;
  rewriting.command_prefix = {"/usr/bin/env",
                              std::string("LD_PRELOAD=") + TRCVERT_REWRITE_SHIM,
                              "TRCVERT_TEST_REWRITE_NAME=" + bin_name("0"),
                              "TRCVERT_TEST_REWRITE_REPORT=" + said};
  // The library says whether the rewrite left the file's size and times as
  // they were at the open (within the second it waited for); another round
  // where that second ended first.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> args = {"100", "40", dir};
    if (chunked()) args.push_back("10");
    const run_result r = run(args, rewriting);
    ASSERT_TRUE(file_exists(said)) << "the .bin was not rewritten";
    if (read_file(said) != "unseen") continue;
    expect_run(r, 1,
               read_error(bin, "") +
                   "It changed while it was read; convert it again once it "
                   "is complete.\n");
    EXPECT_EQ(read_file(csv), kOldCsv);
    EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
    return;
  }
  FAIL() << "the rewrite never fell within the second of the open";
#endif
}

// The first line of `lines`, from `from` on, that holds `text`; npos where
// none does.
size_t line_with(const std::vector<std::string>& lines, const std::string& text,
                 size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return std::string::npos;
}

// The kernel frees a removed watch after a grace period, which the close
// of its descriptor waits for (tens of milliseconds) where it comes right
// after the removal: the watch is removed before the last text is written,
// and its descriptor closed only once the CSV is in place.
TEST_P(InputWatch, TheWatchIsRemovedBeforeTheLastTextAndClosedAfterTheRename) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  scratch_dir dir;
  scratch_dir logs;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100 * 40, 22));
  const std::string log = logs.file("calls");
  run_options traced;
  traced.command_prefix = strace_logging(
      log,
      "inotify_init1,inotify_rm_watch,write,close,rename,renameat,"
      "renameat2");
  std::vector<std::string> args = {"100", "40", dir.path};
  if (chunked()) args.push_back("10");  // the last chunk's text comes last
  expect_run(run(args, traced), 0, "");
  const std::vector<std::string> lines = traced_calls(log);
  const size_t made = line_with(lines, "inotify_init1(");
  ASSERT_NE(made, std::string::npos) << read_file(log);
  const std::string watch = std::to_string(returned_fd(lines[made]));
  const size_t removed = line_with(lines, "inotify_rm_watch(" + watch + ",");
  size_t last_text = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(" write(") != std::string::npos) last_text = i;
  const size_t renamed = line_with(lines, "rename");
  const size_t closed = line_with(lines, " close(" + watch + ")", made);
  ASSERT_NE(removed, std::string::npos) << read_file(log);
  ASSERT_NE(last_text, std::string::npos) << read_file(log);
  ASSERT_NE(renamed, std::string::npos) << read_file(log);
  EXPECT_LT(removed, last_text) << read_file(log);
  EXPECT_LT(renamed, closed) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(, InputWatch, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
