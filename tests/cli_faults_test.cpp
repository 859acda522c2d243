// Both programs where the system fails them or gets in their way: a disk
// that keeps blocks back, a read error, signals from outside, allocations
// that fail, a directory at the hidden file's name. Each case runs once per
// program, in the same words for each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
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

#include "chunk_plan.h"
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

// The program run with the allocation shim preloaded, set by `variable`
// (one that fail_malloc_shim.cpp reads) to `value`.
// Unused where the sanitizers skip the tests that preload it.
[[maybe_unused]] run_options failing_allocations(const char* variable,
                                                 size_t value) {
  run_options options;
  options.command_prefix = {
      "/usr/bin/env", std::string("LD_PRELOAD=") + TRCVERT_FAIL_MALLOC_SHIM,
      std::string(variable) + "=" + std::to_string(value)};
  return options;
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
    const run_options options =
        failing_allocations("TRCVERT_TEST_FAILED_MALLOC_SIZE", (1 << 20) + 16);
    expect_allocation_refusal(run(args, options), "1000", "4", {}, per_chunk,
                              refused_by::system);
    EXPECT_EQ(read_file(dir.file(csv_name("1"))), "old\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
#endif
}

// trcvert-chunks overlapping its work on several processors has blocks of
// text made for its formatters: where they cannot be had, it converts one
// chunk at a time instead, exactly, and never touches a block it lacks.
// (The other programs make none and convert as usual.)
TEST_P(CliFaults, TextBlocksThatCannotBeHadAreDoneWithout) {
#if defined(TRCVERT_UNDER_ASAN) || defined(TRCVERT_UNDER_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator cannot be preloaded over";
#else
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(4000 * 1000, 44);
  write_file(dir.file(bin_name("4")), data);
  write_file(dir.file(csv_name("4")), "old\n");
  const run_options options =
      failing_allocations("TRCVERT_TEST_FAILED_MALLOC_SIZE", block_bytes(1000));
  const run_result r = run({"4000", "1000", dir.path}, options);
  expect_run(r, 0, "");
  EXPECT_TRUE(read_file(dir.file(csv_name("4"))) ==
              reference_csv(data, 4000, 1000));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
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

constexpr uint64_t kMiB = uint64_t{1} << 20;

// What statvfs says every user may still write on the file system of
// `path`, in MiB rounded down.
uint64_t free_to_all_mib(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return 0;
  return fs.f_bavail * fs.f_frsize / kMiB;
}

// Root without CAP_SYS_RESOURCE may not write into the blocks ext4 keeps
// back (unless it is the file system's resuid): the room is what is left
// to every user, and a CSV that needs more is refused before a byte is
// read, with that room as the figure.
TEST_P(CliFaults, RootWithoutTheRightToReservedBlocksHasOnlyWhatAllHave) {
  if (geteuid() != 0) GTEST_SKIP() << "the case is root's";
  if (has_effective_capability(CAP_SYS_RESOURCE))
    GTEST_SKIP() << "this process has CAP_SYS_RESOURCE: it may use the "
                    "reserved blocks";
  const std::string data = pseudo_random_bytes(80000000, 31);
  for (const char* mount_options : {"", "resuid=65534"}) {
    SCOPED_TRACE(std::string("-o ") + mount_options);
    // Half of 300 MB kept back; the input takes 80 MB of the rest.
    loop_file_system fs(300, {"-q", "-F", "-m", "50"}, mount_options);
    if (fs.mount_point.empty()) GTEST_SKIP() << fs.skip_reason;
    const std::string dir = fs.mount_point;
    write_file(dir + "/" + bin_name("80"), data);
    const run_result r = run({"80000", "1000", dir});
    const std::string csv = dir + "/" + csv_name("80");
    expect_run(r, 1,
               write_error(csv, "") +
                   "It needs at least 153 MiB on its file system; " +
                   std::to_string(free_to_all_mib(dir)) + " MiB are free.\n");
    EXPECT_FALSE(file_exists(csv));
    EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
  }
}

// A small file system (32 MB, no blocks kept back) that every user may
// write, and its .bin, a link to `input` elsewhere, which takes no block.
struct small_disk {
  loop_file_system fs{32, {"-q", "-F", "-m", "0"}};
  scratch_dir elsewhere;
  std::string input = elsewhere.file("data");
  bool open_to_all() const {
    return chmod(fs.place.path.c_str(), 0755) == 0 &&
           chmod(fs.mount_point.c_str(), 0777) == 0 &&
           chmod(elsewhere.path.c_str(), 0755) == 0 &&
           symlink(input.c_str(),
                   (fs.mount_point + "/" + bin_name("0")).c_str()) == 0;
  }
};

// The disk check refuses a CSV whose least text is more than the room, and
// only that: one that needs exactly the room there is goes on (and, all
// zeros, fills the file system to its last block); one sample more is
// refused. The input lies elsewhere, behind a link that takes no block;
// the run is an ordinary user's, whose room is what statvfs leaves to all.
TEST_P(CliFaults, ACsvThatNeedsExactlyTheRoomThereIsIsNotRefused) {
  small_disk disk;
  if (disk.fs.mount_point.empty()) GTEST_SKIP() << disk.fs.skip_reason;
  ASSERT_TRUE(disk.open_to_all());
  const std::string& dir = disk.fs.mount_point;
  struct statvfs room {};
  ASSERT_EQ(statvfs(dir.c_str(), &room), 0);
  // One trace whose "0," take every byte left to all.
  const uint64_t samples = room.f_bavail * room.f_frsize / 2;
  const std::string csv = dir + "/" + csv_name("0");
  run_options nobody;
  nobody.user = kNobody;
  {
    SCOPED_TRACE("one sample more");
    write_file(disk.input, std::string(samples + 1, '\0'));
    const run_result r = run({"1", std::to_string(samples + 1), dir}, nobody);
    EXPECT_EQ(r.exit_status, 1) << described(r);
    EXPECT_EQ(r.out.rfind(write_error(csv, "") + "It needs at least ", 0), 0u)
        << described(r);
    EXPECT_FALSE(file_exists(csv));
  }
  SCOPED_TRACE("exactly the room");
  write_file(disk.input, std::string(samples, '\0'));
  const run_result r = run({"1", std::to_string(samples), dir}, nobody);
  EXPECT_EQ(r.out.find("on its file system"), std::string::npos)
      << described(r);
  // Whether ext4 then finds the last block for it is its own affair: the
  // run converts, or fails writing; it was not refused.
  if (r.exit_status == 0) {
    expect_run(r, 0, "");
    struct stat st {};
    ASSERT_EQ(stat(csv.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * samples);
  } else {
    expect_run(r, 1, write_error(csv, "No space left on device"));
  }
  EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
}

// On a disk with less than 1 MiB left the room is told in KiB, as df
// tells it; a need under 1 MiB too. The input lies elsewhere, as above.
TEST_P(CliFaults, RoomUnderOneMiBIsToldInKiB) {
  struct room_case {
    const char* n_samples;
    uint64_t left;       // what the filler leaves free, about
    const char* needed;  // as printed
  };
  const room_case cases[] = {{"1000000", 600 << 10, "2 MiB"},
                             {"400000", 100 << 10, "782 KiB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needed);
    small_disk disk;
    if (disk.fs.mount_point.empty()) GTEST_SKIP() << disk.fs.skip_reason;
    ASSERT_TRUE(disk.open_to_all());
    const std::string& dir = disk.fs.mount_point;
    write_file(disk.input, pseudo_random_bytes(std::stoul(c.n_samples), 5));
    struct statvfs room {};
    ASSERT_EQ(statvfs(dir.c_str(), &room), 0);
    write_file(dir + "/filler",
               std::string(room.f_bavail * room.f_frsize - c.left, '\0'));
    sync();
    ASSERT_EQ(statvfs(dir.c_str(), &room), 0);
    const uint64_t free_kib = room.f_bavail * room.f_frsize >> 10;
    ASSERT_LT(free_kib, 1024u);
    run_options nobody;
    nobody.user = kNobody;
    const std::string csv = dir + "/" + csv_name("0");
    expect_run(run({"1", c.n_samples, dir}, nobody), 1,
               write_error(csv, "") + "It needs at least " + c.needed +
                   " on its file system; " + std::to_string(free_kib) +
                   " KiB are free.\n");
    EXPECT_FALSE(file_exists(csv));
  }
}

// A read that fails in the kernel (here, the memory of a process at
// addresses it has not mapped) is told with the system's cause.
TEST_P(CliFaults, AReadErrorIsToldWithItsCause) {
  scratch_dir dir;
  ASSERT_EQ(symlink("/proc/self/mem", dir.file(bin_name("4")).c_str()), 0);
  expect_run(run({"4000", "1000", dir.path}), 1,
             read_error(dir.file(bin_name("4")), "Input/output error"));
  EXPECT_FALSE(file_exists(dir.file(csv_name("4"))));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// A named pipe as a run's input, fed from a thread of the test piece by
// piece with a pause between pieces; `data` is fed once and the pipe closed,
// or, where `endless`, over and over until the feed is destroyed.
struct slow_feed {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread thread;
  slow_feed(const std::string& fifo, const std::string& data, size_t piece,
            bool endless) {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the run's open does not wait, and its reads see the
    // end only once the feed closes it (the run holds no end of its own).
    // Not blocking: a run that ended leaves a full pipe, which must not hold
    // the feed.
    fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread = std::thread([this, data, piece, endless] {
      do {
        for (size_t at = 0; at < data.size() && !stop;) {
          const size_t n = std::min(piece, data.size() - at);
          const ssize_t written = write(fd, data.data() + at, n);
          if (written > 0) at += static_cast<size_t>(written);
          if (written < 0 && errno != EAGAIN) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      } while (endless && !stop);
      done = true;
    });
  }
  ~slow_feed() {
    stop = true;
    thread.join();
    if (fd >= 0) close(fd);
  }
  slow_feed(const slow_feed&) = delete;
  slow_feed& operator=(const slow_feed&) = delete;
};

// True while `pid` has not ended (it is not reaped here).
bool still_running(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != pid;
}

// The signals whose default is to do nothing. Under AddressSanitizer not
// SIGCONT: the leak check at the exit stops the process with ptrace, and a
// SIGCONT that lands on that stop undoes it, so that the check waits for
// it forever (the run, whole by then, was killed after 60 s).
#ifdef TRCVERT_UNDER_ASAN
constexpr int kSignalsThatEndNothing[] = {SIGURG, SIGWINCH, SIGCHLD};
#else
constexpr int kSignalsThatEndNothing[] = {SIGURG, SIGWINCH, SIGCONT, SIGCHLD};
#endif

// Signals whose default is to do nothing, sent from outside while the run
// reads and writes (interrupting its reads and writes), change nothing: a
// whole pipe converts, and one that ends early is the shorter file's
// warning, not a read error.
TEST_P(CliFaults, SignalsThatEndNothingChangeNothing) {
  struct feed_case {
    const char* name;
    size_t traces;  // of the 100 the counts ask for
  };
  for (const feed_case& c :
       {feed_case{"the whole file", 100}, feed_case{"half of it", 50}}) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string data = pseudo_random_bytes(c.traces * 1000, 12);
    slow_feed feed(dir.file(bin_name("0")), data, 1000, false);
    run_options options;
    options.while_running = [&](int pid) {
      while (!feed.done && still_running(pid)) {
        for (int sig : kSignalsThatEndNothing) kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // The last piece is in the pipe: the end follows once it is read.
      close(feed.fd);
      feed.fd = -1;
    };
    // trcvert-chunks in chunks of 10: on several CPUs its reader waits in
    // reads that the others may wake, with SIGURG, once a write failed.
    std::vector<std::string> args = {"100", "1000", dir.path};
    if (chunked()) args.push_back("10");
    const run_result r = run(args, options);
    if (c.traces == 100)
      expect_run(r, 0, "");
    else
      expect_run(r, 2,
                 short_warning(dir.file(bin_name("0")), data.size(), 100000));
    ASSERT_TRUE(file_exists(dir.file(csv_name("0"))));
    EXPECT_TRUE(read_file(dir.file(csv_name("0"))) ==
                reference_csv(data, 100, 1000));
  }
}

// The allocation message with the run's own need, or nothing else.
const std::regex kAllocationRefusal(
    "Error in allocating memory for power traces!\n"
    "Requested: (chunks of [0-9]+ of )?4000 traces of 1000 samples\n"
    "It needs ([0-9]+) MiB; this process can obtain ([0-9]+) MiB\\.\n"
    "Cause: Cannot allocate memory\n");

// The Nth allocation of 8 bytes or more fails, at a different stage of the
// run for each N: the run is refused with the need of its own 4 MB (never
// a figure made up as one more than the room), or, where it could do
// without what it did not get, converts. Either way the old CSV stays
// until a new one is whole, and no hidden file is left.
TEST_P(CliFaults, AnyFailedAllocationIsRefusedWithTheRunsOwnNeed) {
#if defined(TRCVERT_UNDER_ASAN) || defined(TRCVERT_UNDER_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator cannot be preloaded over";
#else
  scratch_dir dir;
  const std::string data = pseudo_random_bytes(4000 * 1000, 14);
  write_file(dir.file(bin_name("4")), data);
  const std::string expected = reference_csv(data, 4000, 1000);
  // (The third is the input's stream, which fails to open: "Cannot allocate
  // memory" as the cause of an open error, as for any other.)
  for (int nth : {2, 5, 10, 20, 30, 40, 50, 75, 100, 200, 1000}) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    write_file(dir.file(csv_name("4")), "old\n");
    const run_options options =
        failing_allocations("TRCVERT_TEST_FAIL_NTH", static_cast<size_t>(nth));
    const run_result r = run({"4000", "1000", dir.path}, options);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
    const std::string csv = read_file(dir.file(csv_name("4")));
    if (r.exit_status == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(csv == expected) << "the CSV is not the exact one";
      continue;
    }
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(csv, "old\n");
    std::smatch figures;
    if (!std::regex_match(r.out, figures, kAllocationRefusal)) {
      ADD_FAILURE() << "not the allocation message with its cause";
      continue;
    }
    // trcvert-chunks names its chunk of about a million samples, whichever
    // allocation failed.
    EXPECT_EQ(figures[1], chunked() ? "chunks of 1048 of " : "");
    const uint64_t needed = std::stoull(figures[2]);
    const uint64_t room = std::stoull(figures[3]);
    EXPECT_LE(needed, 64u);
    EXPECT_NE(needed, room + 1);
  }
#endif
}

// The threads of `pid` other than its main thread, waiting up to ten
// seconds for one to start.
std::vector<int> worker_threads(int pid) {
  std::vector<int> workers;
  for (int i = 0; i < 1000 && workers.empty(); ++i) {
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/task", error)) {
      const int tid = std::stoi(e.path().filename().string());
      if (tid != pid) workers.push_back(tid);
    }
    if (workers.empty()) usleep(10000);
  }
  return workers;
}

// A signal that ends the process, sent to one worker thread of a run that
// overlaps its work, ends the whole run as the signal would, at once, and
// its hidden file goes with it.
TEST_P(CliFaults, ATerminatingSignalToAWorkerThreadEndsTheRun) {
  if (program().cpus < 4)
    GTEST_SKIP() << "only trcvert-chunks on several CPUs has worker threads";
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir dir;
    write_file(dir.file(csv_name("1")), "old\n");
    slow_feed feed(dir.file(bin_name("1")), pseudo_random_bytes(100000, 2),
                   1000, true);
    bool ended = false;
    run_options options;
    options.while_running = [&](int pid) {
      ASSERT_TRUE(wait_for_hidden_csv(dir.path));
      const std::vector<int> workers = worker_threads(pid);
      ASSERT_FALSE(workers.empty()) << "no worker thread started";
      syscall(SYS_tgkill, pid, workers.back(), sig);
      ended = ends_within(pid, 5);
    };
    // Far more than the feed gives in the test's time.
    const run_result r = run({"1000", "1000000", dir.path}, options);
    EXPECT_TRUE(ended) << "still running 5 s after the signal";
    EXPECT_EQ(r.signal, sig) << described(r);
    EXPECT_EQ(read_file(dir.file(csv_name("1"))), "old\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

// SIGPIPE and SIGXFSZ are ignored on purpose: a write they would have
// ended is reported as a failed write instead. Sent from outside, they
// change nothing.
TEST_P(CliFaults, SigpipeAndSigxfszSentFromOutsideAreIgnored) {
  for (int sig : {SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir dir;
    write_file(dir.file(csv_name("0")), "old\n");
    const std::string data = pseudo_random_bytes(100 * 1000, 15);
    slow_feed feed(dir.file(bin_name("0")), data, 1000, false);
    run_options options;
    options.while_running = [&](int pid) {
      wait_for_hidden_csv(dir.path);
      for (int i = 0; i < 5 && !feed.done; ++i) {
        kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      while (!feed.done && still_running(pid)) usleep(1000);
      close(feed.fd);
      feed.fd = -1;
    };
    expect_run(run({"100", "1000", dir.path}, options), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))),
              reference_csv(data, 100, 1000));
  }
}

// A directory at the hidden file's name is no file a run left: the run
// says what is in the way and removes nothing.
TEST_P(CliFaults, ADirectoryAtTheHiddenNameIsNamed) {
  scratch_dir dir;
  write_file(dir.file(bin_name("1")), pseudo_random_bytes(1000 * 400, 16));
  write_file(dir.file(csv_name("1")), "old\n");
  const std::string in_the_way = dir.file(hidden_csv_name("1"));
  ASSERT_EQ(mkdir(in_the_way.c_str(), 0755), 0);
  expect_run(run({"1000", "400", dir.path}), 1,
             open_error(dir.file(csv_name("1")), "Is a directory") +
                 "The directory " + in_the_way +
                 " is in the way of the new CSV, which is written there "
                 "first; remove it.\n");
  EXPECT_EQ(read_file(dir.file(csv_name("1"))), "old\n");
  EXPECT_TRUE(std::filesystem::is_directory(in_the_way));
}

// Where memory is tight the CSV's write-back waits for each window on the
// disk: a window that fails to reach it is a write error, and the old CSV
// stays. The address-space limit leaves the run room for its rows but not
// for the whole CSV's pages; the CSV is on a disk, not a tmpfs.
TEST_P(CliFaults, AWriteBackThatFailsIsAWriteError) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  scratch_dir dir;
  struct statfs fs {};
  ASSERT_EQ(statfs(dir.path.c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << dir.path << " is a tmpfs: no write-back to wait for";
  // 10 MB of samples, 36 MB of CSV, under 40 MiB of address space.
  const std::string data = pseudo_random_bytes(2000 * 5000, 41);
  write_file(dir.file(bin_name("2")), data);
  run_options tight;
  tight.address_space_limit = 40L << 20;
  {
    SCOPED_TRACE("the write-back works");
    expect_run(run({"2000", "5000", dir.path}, tight), 0, "");
    EXPECT_TRUE(read_file(dir.file(csv_name("2"))) ==
                reference_csv(data, 2000, 5000));
  }
  write_file(dir.file(csv_name("2")), "old\n");
  tight.command_prefix = strace_injecting("sync_file_range:error=EIO");
  expect_run(run({"2000", "5000", dir.path}, tight), 1,
             write_error(dir.file(csv_name("2")), "Input/output error"));
  EXPECT_EQ(read_file(dir.file(csv_name("2"))), "old\n");
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
#endif
}

// A CSV written in place (here a mount point: a file bind-mounted over the
// CSV's name) whose close fails has not surely reached its file: a write
// error with its cause, and the CSV, emptied for the text, told cut short.
TEST_P(CliFaults, AFailedCloseOfACsvWrittenInPlaceIsAWriteError) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), pseudo_random_bytes(20 * 100, 42));
  write_file(dir.file("mounted"), "old\n");
  const std::string csv = dir.file(csv_name("0"));
  write_file(csv, "");
  if (run_quietly({system_tool("mount"), "--bind", dir.file("mounted"), csv}) !=
      0)
    GTEST_SKIP() << "cannot bind-mount a file here";
  run_options traced;
  // Only the calls on the CSV's path, its descriptor's close among them.
  traced.command_prefix = strace_injecting("close:error=EIO");
  traced.command_prefix.insert(traced.command_prefix.begin() + 1,
                               {"-P", csv, "-e", "trace=close"});
  const run_result r = run({"20", "100", dir.path}, traced);
  run_quietly({system_tool("umount"), csv});
  expect_run(r, 1, write_error(csv, "Input/output error") + cut_short_notice());
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// With few descriptors left to it, a run either converts or is refused for
// want of descriptors, in those words: no failed open's descriptor leads
// to a name (once "No such file or directory"), and no message blames the
// directory. The old CSV stays and no hidden file is left.
TEST_P(CliFaults, TooFewDescriptorsConvertOrAreToldSo) {
  const std::string data = pseudo_random_bytes(1000 * 4, 43);
  bool converted = false;
  bool refused = false;
  for (const bool old_csv : {false, true}) {
    for (const long limit : {4, 5, 6, 7, 8}) {
      SCOPED_TRACE(std::string(old_csv ? "an old CSV" : "no CSV") +
                   ", descriptors " + std::to_string(limit));
      scratch_dir dir;
      write_file(dir.file(bin_name("1")), data);
      if (old_csv) write_file(dir.file(csv_name("1")), "old\n");
      run_options few;
      few.open_files_limit = limit;
      const run_result r = run({"1000", "4", dir.path}, few);
      EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
      if (r.exit_status == 0) {
        converted = true;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(dir.file(csv_name("1"))) ==
                    reference_csv(data, 1000, 4));
        continue;
      }
      refused = true;
      EXPECT_EQ(r.exit_status, 1) << described(r);
      EXPECT_NE(r.out.find("\nCause: Too many open files\n"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("The directory"), std::string::npos) << r.out;
      EXPECT_EQ(file_exists(dir.file(csv_name("1"))), old_csv);
      if (old_csv) {
        EXPECT_EQ(read_file(dir.file(csv_name("1"))), "old\n");
      }
    }
  }
  // The limits reach from too few to enough.
  EXPECT_TRUE(converted);
  EXPECT_TRUE(refused);
}

// The rename of the whole new CSV over the old one fails: a write error
// with its cause; the old CSV stays and the new one goes.
TEST_P(CliFaults, AFailedRenameAtTheCommitIsAWriteError) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  scratch_dir dir;
  write_file(dir.file(bin_name("4")), pseudo_random_bytes(4000 * 100, 45));
  write_file(dir.file(csv_name("4")), "old\n");
  run_options traced;
  // Whichever of the calls the C library makes for renameat().
  traced.command_prefix =
      strace_injecting("rename,renameat,renameat2:error=EIO");
  expect_run(run({"4000", "100", dir.path}, traced), 1,
             write_error(dir.file(csv_name("4")), "Input/output error"));
  EXPECT_EQ(read_file(dir.file(csv_name("4"))), "old\n");
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// --help and --version whose text cannot be printed fail.
TEST_P(CliFaults, HelpOrVersionThatCannotBePrintedFails) {
  for (const char* option : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(option);
    run_options full;
    full.stdout_to = stdout_target::full_device;
    expect_run(run({option}, full), 1, "");
  }
}

INSTANTIATE_TEST_SUITE_P(, CliFaults, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
