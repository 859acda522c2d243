// The executable where a careless run would lose data or end without a
// word: names that lead back to the input, a second run on the same CSV,
// memory and file-size limits, messages that cannot be printed, signals,
// and progress that must appear only where a person watches it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quick_progress.h"
#include "test_support.h"

namespace {

using CliSafety = contract_test;

const std::string kIsInput =
    "It is the binary trace file itself; neither file was changed.\n";
const std::string kLocked = "Another conversion is writing it.\n";

TEST_P(CliSafety, ACsvNameThatLeadsToTheInputChangesNeitherFile) {
  struct link_case {
    const char* name;
    int (*make)(const std::string& bin, const std::string& csv);
  };
  const link_case cases[] = {
      {"hard link",
       [](const std::string& bin, const std::string& csv) {
         return link(bin.c_str(), csv.c_str());
       }},
      {"absolute symlink",
       [](const std::string& bin, const std::string& csv) {
         return symlink(bin.c_str(), csv.c_str());
       }},
      {"relative symlink",
       [](const std::string&, const std::string& csv) {
         return symlink(bin_name("0").c_str(), csv.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    std::string data = pseudo_random_bytes(600, 3);
    write_file(dir.file(bin_name("0")), data);
    ASSERT_EQ(c.make(dir.file(bin_name("0")), dir.file(csv_name("0"))), 0);
    expect_run(run({"20", "30", dir.path}), 1,
               open_error(dir.file(csv_name("0")), "") + kIsInput);
    EXPECT_EQ(read_file(dir.file(bin_name("0"))), data);
  }
}

TEST_P(CliSafety, ASymlinkToAnotherFileIsStillFollowed) {
  scratch_dir dir;
  scratch_dir elsewhere;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(elsewhere.file("target.csv"), "old text, longer than the new");
  ASSERT_EQ(symlink(elsewhere.file("target.csv").c_str(),
                    dir.file(csv_name("0")).c_str()),
            0);
  expect_run(run({"1", "2", dir.path}), 0, "");
  EXPECT_EQ(read_file(elsewhere.file("target.csv")), "1,2\n");
}

TEST_P(CliSafety, ACsvAnotherRunIsWritingIsLeftAlone) {
  // Another run's lock, exclusive or shared, keeps this one off.
  for (int other_lock : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(other_lock);
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), "being written");
    int held = open(dir.file(csv_name("0")).c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, other_lock | LOCK_NB), 0);
    expect_run(run({"1", "2", dir.path}), 1,
               open_error(dir.file(csv_name("0")), "") + kLocked);
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "being written");
    close(held);  // the other run has ended: this one converts
    expect_run(run({"1", "2", dir.path}), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
  }
}

TEST_P(CliSafety, AFileSystemWithoutLocksIsNoReasonToRefuse) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "LeakSanitizer does not run under strace";
#endif
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed: cannot make flock fail";
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(dir.file(csv_name("0")), "old");
  run_options options;
  options.command_prefix = strace_injecting("flock:error=ENOLCK");
  expect_run(run({"1", "2", dir.path}, options), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
}

TEST_P(CliSafety, NamedPipesServeAsInputAndAsCsv) {
  scratch_dir dir;
  std::string data = pseudo_random_bytes(3000 * 7, 8);
  ASSERT_EQ(mkfifo(dir.file(bin_name("3")).c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file(csv_name("3")).c_str(), 0600), 0);
  std::thread feed([&] { write_file(dir.file(bin_name("3")), data); });
  std::string csv;
  std::thread drain([&] { csv = read_file(dir.file(csv_name("3"))); });
  run_result r = run({"3000", "7", dir.path});
  // A run that ended before it opened a pipe (killed past its deadline)
  // leaves a thread waiting for the pipe's other end: opened here, without
  // waiting, that thread goes on. The feed fits in the pipe's buffer.
  const int bin_end =
      open(dir.file(bin_name("3")).c_str(), O_RDWR | O_NONBLOCK);
  const int csv_end =
      open(dir.file(csv_name("3")).c_str(), O_RDWR | O_NONBLOCK);
  feed.join();
  close(csv_end);  // the drain's end of file
  drain.join();
  close(bin_end);
  expect_run(r, 0, "");
  EXPECT_EQ(csv, reference_csv(data, 3000, 7));
}

TEST_P(CliSafety, AMemoryCgroupBelowTheMachineIsRespected) {
  memory_cgroup cgroup(256 << 20);
  if (cgroup.procs.empty()) GTEST_SKIP() << cgroup.skip_reason;
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), "abc");
  run_options inside;
  inside.cgroup_procs = cgroup.procs;
  // 1 GB of rows would be killed by the kernel, without a word (trcvert-
  // chunks converts them chunk by chunk: ConvertsAFileLargerThanItsMemory-
  // Cgroup).
  if (!chunked()) {
    expect_refusal(run({"1000", "1000000", dir.path}, inside), "1000",
                   "1000000", documented_need(1000, 1000000));
  }
  // What fits is converted there.
  std::string data = pseudo_random_bytes(1000 * 1000, 5);
  write_file(dir.file(bin_name("1")), data);
  expect_run(run({"1000", "1000", dir.path}, inside), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("1"))),
            reference_csv(data, 1000, 1000));
}

TEST_P(CliSafety, ACsvKeptInMemoryCountsAgainstTheCgroup) {
  // trcvert-chunks holds one chunk beside the text, which it counts chunk
  // by chunk: TrcvertChunks.ACsvKeptInMemoryCountsChunkByChunk.
  if (chunked()) GTEST_SKIP() << "trcvert-chunks converts chunk by chunk";
  tmpfs_in_cgroup run_in(256 << 20);
  if (!run_in.skip_reason.empty()) GTEST_SKIP() << run_in.skip_reason;
  const scratch_dir& dir = run_in.dir;
  const run_options& inside = run_in.inside;
  const std::string n_samples = "1000000";
  struct memory_case {
    const char* n_traces;
    char byte;
    char odd_byte;  // every second sample's
    bool fits;
    // The need a refusal may print at most, in MiB; 0 for any.
    uint64_t most_mib;
  };
  const memory_case cases[] = {
      // 100 MB of samples and at least 200 MB of text: refused unread.
      {"100", '\x07', '\x07', false, 0},
      // 60 MB and 240 MB of "255,": refused once the text is counted.
      {"60", '\xff', '\xff', false, 0},
      // 70 MB and 210 MB of "255,7,": refused with the need of that text,
      // below the 350 MB (333 MiB) that samples and "255," text would take.
      {"70", '\xff', '\x07', false, 350000000 >> 20},
      // 60 MB and 120 MB of "0,": converted.
      {"60", '\0', '\0', true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_traces + std::string(" ") + std::to_string(c.byte) + " " +
                 std::to_string(c.odd_byte));
    const int32_t n_traces = std::stoi(c.n_traces);
    std::string data(static_cast<size_t>(n_traces) * 1000000, c.byte);
    for (size_t i = 1; i < data.size(); i += 2) data[i] = c.odd_byte;
    write_file(dir.file(bin_name("0")), data);
    run_result r = run({c.n_traces, n_samples, dir.path}, inside);
    unlink(dir.file(bin_name("0")).c_str());
    if (!c.fits) {
      expect_refusal(r, c.n_traces, n_samples);
      EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
      if (c.most_mib != 0) {
        uint64_t needed = 0;
        const size_t at = r.out.find("It needs ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "It needs %lu MiB", &needed),
                  1);
        EXPECT_LE(needed, c.most_mib) << r.out;
      }
      continue;
    }
    expect_run(r, 0, "");
    std::string line(2 * 1000000, '0');
    for (size_t i = 1; i < line.size(); i += 2) line[i] = ',';
    line.back() = '\n';
    std::string csv = read_file(dir.file(csv_name("0")));
    EXPECT_EQ(csv.size(), line.size() * 60);
    EXPECT_EQ(csv.substr(0, line.size()), line);
  }
}

// The figure a refusal prints holds: in a memory cgroup of that many MiB
// and one more, or four more, the run converts, run after run (the CSV's
// page cache is charged to the cgroup too); two MiB less, where the need is
// known before reading (the CSV on disk), it is refused. Whatever the limit,
// the run is refused or converts, never killed.
TEST_P(CliSafety, TheNeedARefusalPrintsHoldsInAMemoryCgroup) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator and shadow take memory the "
                  "figure counts for malloc";
#endif
  const bool shm = shm_is_tmpfs();
  struct statfs fs {};
  scratch_dir disk;
  ASSERT_EQ(statfs(disk.path.c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << disk.path << " is a tmpfs: no CSV on disk here";
  {
    memory_cgroup probe(16 << 20);
    if (probe.procs.empty()) GTEST_SKIP() << probe.skip_reason;
  }
  // 10 MB in, 36 MB of CSV: more than the rows' cgroup, unless written back.
  const std::string data = pseudo_random_bytes(2000 * 5000, 21);
  const std::string expected = reference_csv(data, 2000, 5000);
  {
    for (bool on_tmpfs : {false, true}) {
      if (on_tmpfs && !shm) continue;
      SCOPED_TRACE(on_tmpfs ? "tmpfs" : "disk");
      scratch_dir dir(on_tmpfs ? "/dev/shm" : disk.path);
      write_file(dir.file(bin_name("2")), data);
      const std::vector<std::string> args = {"2000", "5000", dir.path};
      run_options inside;
      uint64_t needed = 0;
      {
        memory_cgroup small(4 << 20);
        inside.cgroup_procs = small.procs;
        run_result r = run(args, inside);
        ASSERT_EQ(r.exit_status, 1) << r.out;
        ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("It needs ")).c_str(),
                              "It needs %lu MiB", &needed),
                  1)
            << r.out;
      }
      for (int64_t extra : {-2, -1, 0, 1, 1, 1, 4}) {
        SCOPED_TRACE("need " + std::to_string(needed) + " MiB " +
                     std::to_string(extra));
        memory_cgroup cgroup((needed + extra) << 20);
        inside.cgroup_procs = cgroup.procs;
        run_result r = run(args, inside);
        SCOPED_TRACE(described(r));
        EXPECT_EQ(r.signal, 0) << "killed";
        // The figure is no gamble on the kernel's reclaim: whatever the
        // limit, the kernel never had to kill (it may reclaim clean pages
        // at the limit, as often as the disk's write-back makes it).
        EXPECT_EQ(cgroup.oom_kills(), 0u);
        if (extra >= 1 || (extra == -2 && !on_tmpfs)) {
          EXPECT_EQ(r.exit_status, extra >= 1 ? 0 : 1);
        }
        if (r.exit_status == 0) {
          EXPECT_EQ(r.out, "");
          EXPECT_TRUE(read_file(dir.file(csv_name("2"))) == expected)
              << "the CSV is not the exact one";
        } else {
          EXPECT_EQ(r.exit_status, 1);
          EXPECT_EQ(r.out.substr(0, 45),
                    "Error in allocating memory for power traces!\n");
          expect_refusal(r, "2000", "5000");
        }
        // A CSV kept in memory is charged to the cgroup until it is gone.
        unlink(dir.file(csv_name("2")).c_str());
        EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
      }
    }
  }
}

// A hidden file that a killed run left on tmpfs is charged to its memory
// cgroup until it is removed: the room is measured once it is gone.
TEST_P(CliSafety, AHiddenFileAKilledRunLeftIsRemovedBeforeTheRoomIsMeasured) {
  if (!shm_is_tmpfs()) GTEST_SKIP() << "/dev/shm is no tmpfs here";
  memory_cgroup cgroup(64 << 20);
  if (cgroup.procs.empty()) GTEST_SKIP() << cgroup.skip_reason;
  scratch_dir dir("/dev/shm");
  const std::string data = pseudo_random_bytes(1000 * 4000, 6);
  write_file(dir.file(bin_name("1")), data);
  // 50 MB left by a run the OOM killer ended, written inside the cgroup.
  run_options writer;
  writer.program = "/bin/dd";
  writer.cgroup_procs = cgroup.procs;
  const std::string leftover = dir.file("." + csv_name("1") + ".trcvert");
  ASSERT_EQ(run_trcvert({"if=/dev/zero", "of=" + leftover, "bs=1M", "count=50",
                         "status=none"},
                        writer)
                .exit_status,
            0);
  run_options inside;
  inside.cgroup_procs = cgroup.procs;
  expect_run(run({"1000", "4000", dir.path}, inside), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("1"))),
            reference_csv(data, 1000, 4000));
  EXPECT_FALSE(file_exists(leftover));
  unlink(dir.file(csv_name("1")).c_str());
}

TEST_P(CliSafety, AFileSizeLimitIsAWriteError) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(100 * 100, 4));
  run_options limited;
  limited.file_size_limit = 1000;
  expect_run(run({"100", "100", dir.path}, limited), 1,
             write_error(dir.file(csv_name("0")), "File too large"));
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
}

// A short file's warning that nobody sees is no success, and a failure
// keeps the old CSV: the messages are printed before the rename.
TEST_P(CliSafety, MessagesThatCannotBePrintedFailTheRunAndKeepTheOldCsv) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02\x03");
  for (stdout_target target :
       {stdout_target::closed, stdout_target::full_device,
        stdout_target::broken_pipe}) {
    SCOPED_TRACE(static_cast<int>(target));
    write_file(dir.file(csv_name("0")), "old\n");
    run_options options;
    options.stdout_to = target;
    expect_run(run({"2", "2", dir.path}, options), 1, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "old\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
    // A run with nothing to say still succeeds.
    expect_run(run({"1", "3", dir.path}, options), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2,3\n");
  }
}

// Where the runs of 64 MiB that show a progress line keep their files: on
// tmpfs where there is one, so that what they show is the terminal, not how
// slowly a disk that other work keeps busy takes 230 MB of text.
std::string large_run_parent() { return shm_is_tmpfs() ? "/dev/shm" : ""; }

run_options on_terminal() {
  run_options terminal;
  terminal.on_terminal = true;
  return terminal;
}

TEST_P(CliSafety, AnInterruptOnATerminalErasesTheProgressLine) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    scratch_dir dir(large_run_parent());
    // An input that never ends: the run is still loading when signalled.
    ASSERT_EQ(mkfifo(dir.file(bin_name("65")).c_str(), 0600), 0);
    int feed = open(dir.file(bin_name("65")).c_str(), O_RDWR);
    run_options options = on_terminal();
    options.signal_on_progress = sig;
    run_result r = run({"65536", "1024", dir.path}, options);
    close(feed);
    EXPECT_EQ(r.signal, sig);
    EXPECT_NE(r.out.find(std::string("\r") + phases().front() + " "),
              std::string::npos);
    EXPECT_EQ(terminal_screen(r.out), "");
  }
}

// The .bin (64 KiB, the progress runner's threshold) comes through a named
// pipe a while after the line first shows, so that the run goes on drawing
// after the terminal has gone.
TEST_P(CliSafety, ATerminalThatHangsUpCostsOnlyTheProgressLine) {
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(size_t{64} << 10, 4);
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  // Opened for both ends: never waits, and the pipe holds all 64 KiB.
  const int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(write(feed, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    close(feed);
  });
  run_options options = on_terminal();
  options.hang_up_on_progress = true;
  run_result r = run({"64", "1024", dir.path}, with_quick_progress(options));
  feeder.join();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.signal, 0);
  std::string csv = read_file(dir.file(csv_name("0")));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 64);
  const std::string last_line =
      reference_csv(data.substr(data.size() - 1024), 1, 1024);
  EXPECT_EQ(csv.substr(csv.size() - last_line.size()), last_line);
}

// A warning that a hung-up terminal cannot show fails the run, and the old
// CSV is kept.
TEST_P(CliSafety, AWarningAfterTheTerminalHungUpFailsTheRun) {
  scratch_dir dir(large_run_parent());
  write_file(dir.file(bin_name("65")),
             pseudo_random_bytes((size_t{64} << 20) - 1, 4));
  write_file(dir.file(csv_name("65")), "old\n");
  run_options options = on_terminal();
  options.hang_up_on_progress = true;
  run_result r = run({"65536", "1024", dir.path}, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(read_file(dir.file(csv_name("65"))), "old\n");
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// At the progress runner's threshold of 64 KiB, as at the programs' own
// 64 MiB.
TEST_P(CliSafety, JustUnderTheProgressThresholdNoProgressIsShown) {
  static_assert(kQuickProgressMinBytes == 65536);
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01");
  // 255 x 257 = 64 KiB - 1.
  run_result r =
      run({"255", "257", dir.path}, with_quick_progress(on_terminal()));
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out.find("loading"), std::string::npos);
  EXPECT_EQ(r.out.find("writing"), std::string::npos);
  EXPECT_EQ(r.out.find("converting"), std::string::npos);
  EXPECT_EQ(terminal_screen(r.out),
            short_warning(dir.file(bin_name("0")), 1, 65535));
}

TEST_P(CliSafety, ProgressFollowsStandardOutputNotStandardError) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(size_t{64} << 10, 2));
  run_options options;
  options.only_stderr_on_terminal = true;
  expect_run(run({"64", "1024", dir.path}, with_quick_progress(options)), 0,
             "");
}

const std::string kOld = "old\n";

// A run on an input that never ends, in a directory with an old CSV: `act`
// is called with the pid once the run writes its hidden file. Returns the
// result, the old CSV and what hidden files are left checked.
run_result run_until_acted_on(const run_options& base,
                              const std::function<void(int pid)>& act) {
  scratch_dir dir;
  write_file(dir.file(csv_name("0")), kOld);
  EXPECT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  EXPECT_EQ(write(feed, "\x01\x02", 2), 2);
  run_options options = base;
  options.while_running = [&](int pid) {
    if (wait_for_hidden_csv(dir.path))
      act(pid);
    else
      kill(pid, SIGKILL);
  };
  run_result r = run_trcvert({"10", "10", dir.path}, options);
  close(feed);
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), kOld);
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  return r;
}

// Every signal whose default action ends the process and that can be
// caught, besides SIGPIPE and SIGXFSZ, which the program ignores.
std::vector<int> terminating_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                              SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                              SIGPOLL, SIGSYS,  SIGTRAP,   SIGABRT};
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMAX);
  return signals;
}

TEST_P(CliSafety, EveryTerminatingSignalRemovesTheHiddenFileAndEndsTheRun) {
  for (int sig : terminating_signals()) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", round " +
                   std::to_string(round));
      run_result r = run_until_acted_on(with_program(),
                                        [sig](int pid) { kill(pid, sig); });
      EXPECT_EQ(r.signal, sig);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_P(CliSafety, ASecondSignalDuringTheFirstsCleanupLeavesNothing) {
  const std::pair<int, int> pairs[] = {{SIGTERM, SIGTERM},
                                       {SIGINT, SIGINT},
                                       {SIGTERM, SIGHUP},
                                       {SIGINT, SIGQUIT}};
  for (const auto& [first, second] : pairs) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(strsignal(first)) + " then " +
                   strsignal(second) + ", round " + std::to_string(round));
      run_result r = run_until_acted_on(with_program(), [&](int pid) {
        kill(pid, first);
        kill(pid, second);
      });
      // Both may be waiting at once; the lower number comes first.
      EXPECT_TRUE(r.signal == first || r.signal == second) << r.signal;
    }
  }
}

TEST_P(CliSafety, SignalsIgnoredAtTheStartStayIgnored) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir dir;
    write_file(dir.file(csv_name("0")), kOld);
    ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
    int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
    const std::string data = pseudo_random_bytes(100, 2);
    ASSERT_EQ(write(feed, data.data(), 10), 10);
    run_options nohup;
    nohup.ignored_signals = {sig};
    nohup.while_running = [&](int pid) {
      EXPECT_TRUE(wait_for_hidden_csv(dir.path));
      kill(pid, sig);
      EXPECT_EQ(write(feed, data.data() + 10, 90), 90);
      close(feed);
    };
    expect_run(run({"10", "10", dir.path}, nohup), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), reference_csv(data, 10, 10));
  }
}

// A file that another process makes a named pipe after the run looked at
// it and before it opens it to ask for its lock: the open, which no writer
// would ever end, must not keep the run waiting.
TEST_P(CliSafety, AFileThatBecomesANamedPipeAsItIsLockedDoesNotStallTheRun) {
#if defined(TRCVERT_UNDER_ASAN) || defined(TRCVERT_UNDER_TSAN)
  GTEST_SKIP() << "a library cannot be preloaded before a sanitizer's runtime";
#else
  struct swap_case {
    const char* name;
    std::string swapped;  // the file that becomes a pipe
  };
  const swap_case cases[] = {
      {"the hidden file a killed run left", hidden_csv_name("0")},
      {"the old CSV", csv_name("0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), kOld);
    write_file(dir.file(hidden_csv_name("0")), "partial");
    run_options swapping;
    swapping.command_prefix = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + TRCVERT_FIFO_SWAP_SHIM,
        "TRCVERT_TEST_FIFO_SWAP_NAME=" + c.swapped};
    swapping.while_running = [](int pid) { EXPECT_TRUE(ends_within(pid, 10)); };
    expect_run(run({"1", "2", dir.path}, swapping), 0, "");
    // A CSV left a pipe would keep the test itself waiting to read it.
    struct stat csv {};
    ASSERT_EQ(lstat(dir.file(csv_name("0")).c_str(), &csv), 0);
    ASSERT_TRUE(S_ISREG(csv.st_mode)) << "the CSV is still a named pipe";
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
#endif
}

TEST_P(CliSafety, ASignalAsTheHiddenFileIsMadeOrRenamedLeavesOneWholeCsv) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  struct moment_case {
    const char* call;  // SIGTERM arrives as the run makes this call
    std::string csv;   // what the CSV then is
  };
  const moment_case cases[] = {
      // Locking the hidden file it has just made: the old CSV stays.
      {"flock", kOld},
      // Renaming it over the CSV: the new one is in place.
      {"renameat", "1,2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    run_options traced;
    traced.command_prefix =
        strace_injecting(std::string(c.call) + ":signal=SIGTERM:when=1");
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), kOld);
    run_result r = run({"1", "2", dir.path}, traced);
    // strace ends as its child did: by the signal, or with 128 + it.
    EXPECT_TRUE(r.signal == SIGTERM || r.exit_status == 128 + SIGTERM)
        << r.exit_status << " " << r.signal;
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), c.csv);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST_P(CliSafety,
       ARunStartedWhileAnotherIsMakingItsHiddenFileIsNotASecondWriter) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  // No old CSV, whose own lock would keep the two apart as well.
  scratch_dir dir;
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  // The first run stops for 1.5 s between making the hidden file and
  // locking it; the second starts meanwhile. One of them writes, the
  // other is refused.
  run_options slow;
  slow.command_prefix = strace_injecting("flock:delay_enter=1500000:when=1");
  run_result second;
  bool second_ran = false;
  slow.while_running = [&](int) {
    ASSERT_TRUE(wait_for_hidden_csv(dir.path));
    run_options writer;
    // The second takes over the file no run holds yet; the first, once it
    // goes on, finds it held. The writer is ended once the first is done.
    writer.while_running = [&](int second_pid) {
      usleep(2500000);
      kill(second_pid, SIGTERM);
    };
    second = run({"10", "10", dir.path}, writer);
    second_ran = true;
  };
  run_result first = run({"10", "10", dir.path}, slow);
  close(feed);
  ASSERT_TRUE(second_ran);
  expect_run(first, 1, open_error(dir.file(csv_name("0")), "") + kLocked);
  EXPECT_EQ(second.signal, SIGTERM);
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST_P(CliSafety, TheHiddenFileStaysHeldUntilItIsRenamed) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(dir.file(csv_name("0")), kOld);
  // The first run, done writing, stops for 1.5 s before its rename; the
  // second comes meanwhile and must find the hidden file still held.
  run_options slow;
  slow.command_prefix = strace_injecting("renameat:delay_enter=1500000");
  slow.while_running = [&](int) {
    ASSERT_TRUE(wait_for_hidden_csv(dir.path));
    usleep(300000);
    expect_run(run({"1", "2", dir.path}), 1,
               open_error(dir.file(csv_name("0")), "") + kLocked);
  };
  expect_run(run({"1", "2", dir.path}, slow), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST_P(CliSafety, ANamedPipeCsvIsHeldAgainstASecondRun) {
  scratch_dir dir;
  ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file(csv_name("0")).c_str(), 0600), 0);
  int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
  ASSERT_EQ(write(feed, "\x01\x02", 2), 2);
  int reader = -1;
  std::thread open_reader(
      [&] { reader = open(dir.file(csv_name("0")).c_str(), O_RDONLY); });
  run_options first;
  first.while_running = [&](int pid) {
    open_reader.join();
    // The two bytes taken: the run has opened and locked the CSV.
    int waiting = 1;
    for (int i = 0; i < 1000 && waiting > 0; ++i) {
      ioctl(feed, FIONREAD, &waiting);
      usleep(10000);
    }
    EXPECT_EQ(waiting, 0);
    run_options bounded;
    bounded.while_running = [](int second_pid) {
      EXPECT_TRUE(ends_within(second_pid, 10));
    };
    expect_run(run({"10", "10", dir.path}, bounded), 1,
               open_error(dir.file(csv_name("0")), "") + kLocked);
    kill(pid, SIGTERM);
  };
  run_result r = run({"10", "10", dir.path}, first);
  close(feed);
  close(reader);
  EXPECT_EQ(r.signal, SIGTERM);
}

// Waits until `pid` waits in an openat relative to a directory it holds
// open, where a run stops to open a named pipe as its CSV until the pipe
// has a reader (the input was opened relative to the working directory,
// AT_FDCWD, before).
bool waits_in_open(int pid) {
  const std::string wanted = std::to_string(SYS_openat) + " ";
  const std::string from_cwd = wanted + "0xffffffffffffff9c ";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(f, line);
    if (line.starts_with(wanted) && !line.starts_with(from_cwd)) return true;
    usleep(10000);
  }
  return false;
}

TEST_P(CliSafety, AnInputThatChangesWhileItIsReadIsAnError) {
  struct change_case {
    const char* name;
    void (*change)(const std::string& bin);
  };
  auto append = [](const std::string& bin) {
    std::ofstream(bin, std::ios::app) << "12345";
  };
  auto rewrite = [](const std::string& bin) {
    int fd = open(bin.c_str(), O_WRONLY);  // as dd conv=notrunc does
    EXPECT_EQ(pwrite(fd, "\0\0\0\0", 4, 3), 4);
    close(fd);
  };
  const change_case cases[] = {
      {"grown", append},
      {"rewritten in place", rewrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string bin = dir.file(bin_name("0"));
    write_file(bin, pseudo_random_bytes(10, 1));
    // An old time, so that the change shows however coarse the clock.
    const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, bin.c_str(), old_times, 0), 0);
    // The CSV is a named pipe: the run stops at opening it, with the
    // input open, until it has a reader.
    ASSERT_EQ(mkfifo(dir.file(csv_name("0")).c_str(), 0600), 0);
    run_options options;
    std::string csv;
    options.while_running = [&](int pid) {
      EXPECT_TRUE(waits_in_open(pid));
      c.change(bin);
      csv = read_file(dir.file(csv_name("0")));
    };
    expect_run(run({"2", "5", dir.path}, options), 1,
               read_error(bin, "") +
                   "It changed while it was read; convert it again once it "
                   "is complete.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(, CliSafety, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
