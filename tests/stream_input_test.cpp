// A .bin whose length is only known by reading it: a file that the kernel
// makes as it is read (procfs, sysfs), whose size says nothing of its
// length, and a named pipe whose writer is still sending when the CSV can
// no longer be written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using StreamInput = contract_test;

const std::string kOldCsv = "9,8,7\n";

std::string strict_error(const std::string& bin, bool longer, uint64_t holds,
                         uint64_t expected) {
  return std::string("Error: power traces file is ") +
         (longer ? "longer" : "shorter") +
         " than expected!\nFile path: " + bin + "\nThe file holds " +
         std::to_string(holds) + " bytes; the counts ask for " +
         std::to_string(expected) + ".\n";
}

// /proc/version (size 0) and a sysfs file (size 4096) as the .bin, through a
// link: its length is what reading gives, for the counts that match it, that
// ask for less and that ask for more, with and without --strict.
TEST_P(StreamInput, AKernelFileIsAsLongAsReadingItGives) {
  for (const char* target :
       {"/proc/version", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(target);
    struct stat st {};
    if (stat(target, &st) != 0) GTEST_SKIP() << target << " is not here";
    const std::string text = read_file(target);
    ASSERT_GT(text.size(), 2u);
    ASSERT_NE(static_cast<uint64_t>(st.st_size), text.size())
        << "its size is its length here";
    const uint64_t length = text.size();
    struct count_case {
      uint64_t samples;
      bool strict;
    };
    const count_case cases[] = {
        {length, false},    {length, true},      {length - 2, false},
        {length - 2, true}, {length + 5, false}, {length + 5, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.samples) + (c.strict ? " --strict" : ""));
      scratch_dir dir;
      const std::string bin = dir.file(bin_name("0"));
      const std::string csv = dir.file(csv_name("0"));
      ASSERT_EQ(symlink(target, bin.c_str()), 0);
      write_file(csv, kOldCsv);
      std::vector<std::string> args = {"1", std::to_string(c.samples),
                                       dir.path};
      if (c.strict) args.push_back("--strict");
      const run_result r = run(args);
      if (c.samples != length && c.strict) {
        expect_run(r, 1,
                   strict_error(bin, c.samples < length, length, c.samples));
        EXPECT_EQ(read_file(csv), kOldCsv);
        continue;
      }
      if (c.samples == length)
        expect_run(r, 0, "");
      else if (c.samples < length)
        expect_run(r, 2, long_warning(bin, length, c.samples));
      else
        expect_run(r, 2, short_warning(bin, length, c.samples));
      EXPECT_EQ(read_file(csv),
                reference_csv(text, 1, static_cast<int>(c.samples)));
    }
  }
}

// Feeds the named pipe `bin` from a thread: `bytes`, then its end, or, where
// `bytes` is 0, blocks without end until the reader has gone.
std::thread feed_pipe(const std::string& bin, size_t bytes) {
  return std::thread([bin, bytes] {
    const std::string block = pseudo_random_bytes(bytes ? bytes : 1 << 16, 22);
    const int fd = open(bin.c_str(), O_WRONLY);
    bool more = fd >= 0;
    while (more) {
      more = write(fd, block.data(), block.size()) > 0 && bytes == 0;
    }
    if (fd >= 0) close(fd);
  });
}

// The CSV is a device whose every write fails. While the writer of the pipe
// still sends, how long the pipe would have been is not known, and only the
// write error is reported; a pipe that had ended short before is told so.
TEST_P(StreamInput, AWriteErrorOnAPipeNamesItsLengthOnlyWhereItsEndWasRead) {
  std::signal(SIGPIPE, SIG_IGN);
  struct pipe_case {
    const char* name;
    std::vector<std::string> counts;  // and the chunk, where there is one
    size_t sent;                      // then the pipe ends; 0: it never does
    bool short_warning;
  };
  std::vector<pipe_case> cases = {
      {"still sending", {"10000", "1000"}, 0, false},
      // One chunk: read to the pipe's end before anything is written.
      {"ended short", {"100", "100"}, 100 * 100 - 150, true},
  };
  if (chunked())
    cases.push_back(
        {"still sending, chunk 100", {"10000", "1000", "100"}, 0, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string k = c.counts[0] == "100" ? "0" : "10";
    const std::string bin = dir.file(bin_name(k));
    const std::string csv = dir.file(csv_name(k));
    ASSERT_EQ(mkfifo(bin.c_str(), 0600), 0);
    ASSERT_EQ(symlink(full_device_in(dir).c_str(), csv.c_str()), 0);
    std::thread feed = feed_pipe(bin, c.sent);
    std::vector<std::string> args = c.counts;
    args.insert(args.begin() + 2, dir.path);
    const run_result r = run(args);
    // A run that never opened the pipe leaves the writer waiting for a
    // reader: one that comes and goes lets it end.
    close(open(bin.c_str(), O_RDONLY | O_NONBLOCK));
    feed.join();
    expect_run(r, 1,
               (c.short_warning ? short_warning(bin, c.sent, 100 * 100) : "") +
                   write_error(csv, "No space left on device"));
  }
  std::signal(SIGPIPE, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(, StreamInput, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
