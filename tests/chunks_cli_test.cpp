// trcvert-chunks run as a user would, against trcvert itself: the same CSV,
// messages and statuses for every shape and chunk size, its own arguments,
// the lock it shares with trcvert, signals, and memory smaller than the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const std::string kChunksUsage =
    "Usage:\n./trcvert-chunks n_traces n_samples file_path "
    "[traces_per_chunk]\n";

run_options chunks() {
  run_options options;
  options.program = TRCVERT_CHUNKS_BINARY;
  return options;
}

run_result run_chunks(const std::vector<std::string>& args) {
  return run_trcvert(args, chunks());
}

// A single argument that looks like an option and is none: named, then the
// usage, by both programs.
TEST(TrcvertChunks, AnUnknownOptionIsNamedBeforeTheUsageByBothPrograms) {
  for (const char* option : {"--hepl", "-V", "-v", "--Help", "-", "--", "-5"}) {
    SCOPED_TRACE(option);
    const std::string named = "Error in the arguments: unknown option \"" +
                              std::string(option) + "\".\n";
    expect_run(run_trcvert({option}), 1, named + usage_text());
    expect_run(run_chunks({option}), 1, named + kChunksUsage);
  }
}

TEST(TrcvertChunks, WritesWhatTrcvertWritesForEveryShapeAndChunk) {
  struct shape_case {
    int n_traces;
    int n_samples;
    size_t file_bytes;  // what the file holds: exact, short or longer
    std::vector<std::string> chunk_sizes;  // "" for the default
  };
  const shape_case cases[] = {
      {1000, 400, 1000 * 400, {"", "1", "7", "999", "1000", "5000"}},
      // Rows that straddle the stream's 256 KiB buffer, 3 to a chunk.
      {40, 100003, 40 * 100003, {"3", "13"}},
      {3000, 7, 3000 * 7, {"1", "1024", ""}},
      {2500, 20, 2500 * 20 - 333, {"1", "100", ""}},  // short
      {1000, 3, 1000 * 3 + 5, {"1", "400", ""}},      // longer
      {1000, 5, 0, {"1", ""}},                        // empty file
      {0, 5, 10, {"1"}},                              // no traces
      {1000, 0, 10, {"1"}},                           // no samples
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_traces) + " x " +
                 std::to_string(c.n_samples));
    scratch_dir dir;
    const std::string k = std::to_string(c.n_traces / 1000);
    write_file(dir.file(bin_name(k)), pseudo_random_bytes(c.file_bytes, 11));
    const std::vector<std::string> counts = {std::to_string(c.n_traces),
                                             std::to_string(c.n_samples)};
    run_result whole = run_trcvert({counts[0], counts[1], dir.path});
    const std::string expected = read_file(dir.file(csv_name(k)));
    for (const auto& chunk : c.chunk_sizes) {
      SCOPED_TRACE("chunk " + chunk);
      unlink(dir.file(csv_name(k)).c_str());
      std::vector<std::string> args = {counts[0], counts[1], dir.path};
      if (!chunk.empty()) args.push_back(chunk);
      expect_run(run_chunks(args), whole.exit_status, whole.out);
      EXPECT_EQ(read_file(dir.file(csv_name(k))), expected);
    }
  }
}

TEST(TrcvertChunks, RefusesChunkCountsThatAreNoWholeNumberFromOne) {
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), pseudo_random_bytes(4000, 1));
  write_file(dir.file(csv_name("1")), "old\n");
  for (const char* chunk : {"0", "-1", "x", "1.5", "", "2147483648"}) {
    SCOPED_TRACE(chunk);
    expect_run(run_chunks({"1000", "4", dir.path, chunk}), 1,
               "Error in the arguments: traces_per_chunk must be a whole "
               "number from 1 to 2147483647, not \"" +
                   std::string(chunk) + "\".\n" + kChunksUsage);
    EXPECT_EQ(read_file(dir.file(csv_name("1"))), "old\n");
  }
  expect_run(run_chunks({"1000", "4OO", dir.path}), 1,
             "Error in the arguments: n_samples must be a whole number from 0 "
             "to 2147483647, not \"4OO\".\n" +
                 kChunksUsage);
  expect_run(run_chunks({}), 1, kChunksUsage);
  expect_run(run_chunks({"1000", "4"}), 1,
             kChunksUsage + argument_count_line(2, true));
  expect_run(run_chunks({"1000", "4", dir.path, "1", "2"}), 1,
             kChunksUsage + argument_count_line(5, true));
  expect_run(run_chunks({"--version"}), 0, "trcvert-chunks 1.6.1\n");
  run_result help = run_chunks({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.substr(0, kChunksUsage.size()), kChunksUsage);
  EXPECT_NE(help.out.find("Manual: man trcvert-chunks\n"), std::string::npos);
}

TEST(TrcvertChunks, AChunkBeyondMemoryIsTheAllocationError) {
  scratch_dir dir;
  write_file(dir.file(bin_name("2000000")), "abc");
  write_file(dir.file(csv_name("2000000")), "old\n");
  // Any chunk of a file that fits is fine; this one asks for 100 GB.
  expect_allocation_refusal(
      run_chunks({"2000000000", "50", dir.path, "2000000000"}), "2000000000",
      "50", documented_need(2000000000, 50));
  EXPECT_EQ(read_file(dir.file(csv_name("2000000"))), "old\n");
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST(TrcvertChunks, ConvertsIntoANamedPipe) {
  scratch_dir dir;
  std::string data = pseudo_random_bytes(3000 * 7, 8);
  write_file(dir.file(bin_name("3")), data);
  ASSERT_EQ(mkfifo(dir.file(csv_name("3")).c_str(), 0600), 0);
  std::string csv;
  std::thread drain([&] { csv = read_file(dir.file(csv_name("3"))); });
  run_result r = run_chunks({"3000", "7", dir.path, "100"});
  drain.join();
  expect_run(r, 0, "");
  EXPECT_EQ(csv, reference_csv(data, 3000, 7));
}

TEST(TrcvertChunks, SharesTheLockWithTrcvertAndItself) {
  {
    SCOPED_TRACE("trcvert running, trcvert-chunks refused");
    expect_second_run_refused(run_options{}, chunks(), {"2"}, true);
  }
  {
    SCOPED_TRACE("trcvert-chunks running, trcvert refused");
    expect_second_run_refused(chunks(), run_options{}, {}, false);
  }
  {
    SCOPED_TRACE("trcvert-chunks running, trcvert-chunks refused");
    expect_second_run_refused(chunks(), chunks(), {"3"}, true);
  }
}

TEST(TrcvertChunks, ASignalMidChunkLeavesTheOldCsvAndNoHiddenFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    scratch_dir dir;
    write_file(dir.file(csv_name("0")), "old\n");
    ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
    int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
    // Two whole chunks arrive and are written; the third never ends.
    std::string two_chunks = pseudo_random_bytes(2 * 3 * 10, 5);
    ASSERT_EQ(write(feed, two_chunks.data(), two_chunks.size()),
              static_cast<ssize_t>(two_chunks.size()));
    run_options options = chunks();
    bool signalled = false;
    options.while_running = [&](int pid) {
      signalled = signal_once_writing(dir.path, pid, sig);
    };
    run_result r = run_trcvert({"10", "10", dir.path, "3"}, options);
    close(feed);
    EXPECT_TRUE(signalled);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "old\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

// Its cost is the disk's: the file must be larger than the cgroup to show
// the bound, and the test writes its CSV twice, about 430 MB each (the
// reference outside the cgroup, then the chunked one inside).
TEST(TrcvertChunks, ConvertsAFileLargerThanItsMemoryCgroup) {
  memory_cgroup cgroup(96 << 20);
  if (cgroup.procs.empty()) GTEST_SKIP() << cgroup.skip_reason;
  scratch_dir dir;
  // 120 MB of samples: trcvert is refused inside, trcvert-chunks converts.
  write_file(dir.file(bin_name("1")),
             pseudo_random_bytes(size_t{1200} * 100000, 13));
  run_result whole = run_trcvert({"1200", "100000", dir.path});
  ASSERT_EQ(whole.exit_status, 0) << whole.out;
  const std::string expected = read_file(dir.file(csv_name("1")));
  unlink(dir.file(csv_name("1")).c_str());
  run_options inside;
  inside.cgroup_procs = cgroup.procs;
  expect_allocation_refusal(run_trcvert({"1200", "100000", dir.path}, inside),
                            "1200", "100000");
  run_options chunks_inside = chunks();
  chunks_inside.cgroup_procs = cgroup.procs;
  const run_result r = run_trcvert({"1200", "100000", dir.path}, chunks_inside);
  SCOPED_TRACE(described(r));
  expect_run(r, 0, "");
  ASSERT_TRUE(file_exists(dir.file(csv_name("1"))));
  EXPECT_TRUE(read_file(dir.file(csv_name("1"))) == expected)
      << "the CSV is not the exact one";
  // The CSV's page cache, charged to the cgroup, is held in bounds: the
  // kernel may reclaim clean pages at the limit (how often depends on how
  // fast the disk writes back), but never has to kill.
  EXPECT_EQ(cgroup.oom_kills(), 0u);
}

TEST(TrcvertChunks, ACsvKeptInMemoryCountsChunkByChunk) {
#ifdef TRCVERT_UNDER_ASAN
  // What its allocator and shadow take beside the program's own memory is
  // not in the budget: the run meets the cgroup's limit before its refusal.
  GTEST_SKIP() << "AddressSanitizer's allocator and shadow take memory the "
                  "figure counts for malloc";
#endif
  if (!shm_is_tmpfs()) GTEST_SKIP() << "/dev/shm is no tmpfs here";
  memory_cgroup cgroup(256 << 20);
  if (cgroup.procs.empty()) GTEST_SKIP() << cgroup.skip_reason;
  scratch_dir dir("/dev/shm");
  run_options inside = chunks();
  inside.cgroup_procs = cgroup.procs;
  struct memory_case {
    char byte;
    const char* per_chunk;  // "" for the default
    bool fits;
  };
  const memory_case cases[] = {
      // 70 MB whose 280 MB of "255," do not fit beside the rows: refused
      // before the first chunk is written, or before the seventh of ten.
      {'\xff', "", false},
      {'\xff', "10", false},
      // 140 MB of "0," fit.
      {'\0', "10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.byte) + " chunk " + c.per_chunk);
    write_file(dir.file(bin_name("0")),
               std::string(size_t{70} * 1000000, c.byte));
    std::vector<std::string> args = {"70", "1000000", dir.path};
    if (c.per_chunk[0] != '\0') args.push_back(c.per_chunk);
    run_result r = run_trcvert(args, inside);
    unlink(dir.file(bin_name("0")).c_str());
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
    if (!c.fits) {
      expect_allocation_refusal(r, "70", "1000000", {},
                                c.per_chunk[0] != '\0' ? c.per_chunk : "?");
      EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
      continue;
    }
    expect_run(r, 0, "");
    struct stat st {};
    ASSERT_EQ(stat(dir.file(csv_name("0")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 140000000);
    // The cgroup is charged for the CSV's pages until it is gone.
    unlink(dir.file(csv_name("0")).c_str());
  }
}

// Eight chunks, with the progress runner's threshold of 64 KiB.
TEST(TrcvertChunks, ShowsOneProgressLineOverTheWholeFile) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")),
             pseudo_random_bytes(size_t{64} * 1024, 9));
  run_options options = chunks();
  options.on_terminal = true;
  run_result r =
      run_trcvert({"64", "1024", dir.path, "8"}, with_quick_progress(options));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("\rconverting "), std::string::npos);
  EXPECT_EQ(terminal_screen(r.out), "");
}

}  // namespace
