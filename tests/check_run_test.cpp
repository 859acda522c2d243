// --check, run as a campaign script would: in each situation a run meets
// before it writes, the messages and the status the run itself gives, and
// nothing written: the directory (hidden names and its own modification
// time included) and the old CSV's bytes and times as they were.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using CheckRun = contract_test;

// 1000 / 1000 is 1, so the programs look for the names made with "1", as trace_dir does; another
// thousand here would need other names there.
constexpr int kTraces = 1000;
constexpr int kSamples = 400;
// One byte a sample: 1000 * 400 = 400,000 bytes. The cases take their short and long files from
// this figure.
constexpr uint64_t kExpected = uint64_t{kTraces} * kSamples;
// 12 bytes, so snapshot() keeps its text and not only its size and times.
const std::string kOldCsv = "9,8,7\n6,5,4\n";

// Everything under `dir` as lstat tells it, the directory itself
// included, with the bytes of each regular file no larger than the old
// CSV: what a check must leave as it found it.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> seen;
  const auto record = [&](const std::string& path) {
    struct stat st {};
    // lstat, so that a symbolic link is recorded as itself and not as what it leads to. A path
    // that is gone gets no entry, which makes the two maps differ.
    if (lstat(path.c_str(), &st) != 0) return;
    // The change time is kept beside the modification time because a chmod moves only the former.
    // The access time is left out, since merely reading the .bin may move it.
    std::string facts = std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
    // Opening a named pipe to read would wait for a writer, hence regular files only. The limit of
    // 64 bytes takes in the old CSV and the 4-byte leftovers, while a .bin of some 400,000 bytes
    // is judged by its size and times.
    if (S_ISREG(st.st_mode) && st.st_size <= 64) facts += " " + read_file(path);
    seen[path] = facts;
  };
  // Making or removing an entry moves the directory's own modification time, so even a file that
  // was made and removed again shows.
  record(dir);
  // With an error_code, a directory that cannot be read ends the walk instead of throwing.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(error))
    record(it->path().string());
  return seen;
}

// A directory with the .bin of `size` bytes and, where `old_csv`, an old
// CSV beside it.
struct trace_dir {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration. The paths are only names here; the test writes the files.
  scratch_dir dir;
  std::string bin = dir.file(bin_name("1"));
  std::string csv = dir.file(csv_name("1"));
  std::string hidden = dir.file(hidden_csv_name("1"));
};

// Holds an exclusive flock on `path`, as a run writing it does.
struct held_lock {
  int fd = -1;
  explicit held_lock(const std::string& path) {
    // O_NONBLOCK lets a named pipe without a writer be opened at once. O_CLOEXEC keeps the
    // descriptor out of the programs the test starts: a flock lasts as long as any copy of its
    // descriptor is open.
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // LOCK_NB fails at once where the lock is taken. The descriptor is then given up, and the test
    // sees the failure as fd -1.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~held_lock() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time and end the lock early.
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;
};

// One situation, filled in by position in kCases: the flags at the end are told apart by their
// order alone, so "false, true" sets holds_hidden. A new flag belongs after the last one.
struct check_case {
  const char* what;
  uint64_t bin_size;
  bool old_csv;
  // Makes the rest of the situation; returns a skip reason, or "".
  std::string (*prepare)(const trace_dir& t);
  std::vector<std::string> (*args)(const trace_dir& t, bool chunked);
  int status;
  // nullptr stands for a refusal for memory, whose figures depend on the machine; the test then
  // checks it with expect_refusal instead of by its exact text.
  std::string (*expected)(const trace_dir& t, bool chunked);
  bool as_nobody = false;
  bool holds_hidden = false;   // a run holds the hidden file meanwhile
  bool holds_old_csv = false;  // a run holds the old CSV meanwhile
  // False where the run cannot be repeated without --check, as with a pipe nobody reads: opening
  // it for writing would wait for a reader.
  bool like_the_run = true;    // the run itself says and ends the same
};

std::string nothing(const trace_dir&) { return ""; }

std::vector<std::string> counts(const trace_dir& t, bool) {
  return {"--check", std::to_string(kTraces), std::to_string(kSamples),
          t.dir.path};
}

std::string quiet(const trace_dir&, bool) { return ""; }

const std::string kLocked = "Another conversion is writing it.\n";

// The functions are lambdas without captures, as plain function pointers need, so whatever varies
// reaches them through the trace_dir and the chunked flag.
const check_case kCases[] = {
    {"an exact file, no CSV yet", kExpected, false, nothing, counts, 0, quiet},
    {"an exact file and an old CSV", kExpected, true, nothing, counts, 0,
     quiet},
    {"--strict, an exact file", kExpected, true, nothing,
     [](const trace_dir& t, bool) {
       // The options stand between and after the counts on purpose: their place must not matter.
       return std::vector<std::string>{"1000", "--strict", "400", t.dir.path,
                                       "--check"};
     },
     0, quiet},
    {"a short file: the warning, status 2", kExpected - 1000, true, nothing,
     counts, 2,
     [](const trace_dir& t, bool) {
       return short_warning(t.bin, kExpected - 1000, kExpected);
     }},
    {"a long file: the warning, status 2", kExpected + 400, true, nothing,
     counts, 2,
     [](const trace_dir& t, bool) {
       return long_warning(t.bin, kExpected + 400, kExpected);
     }},
    {"--strict, a short file", kExpected - 1000, true, nothing,
     [](const trace_dir& t, bool) {
       return std::vector<std::string>{"--strict", "--check", "1000", "400",
                                       t.dir.path};
     },
     1,
     [](const trace_dir& t, bool) {
       return "Error: power traces file is shorter than expected!\nFile "
              "path: " +
              t.bin + "\nThe file holds 399000 bytes; the counts ask for " +
              "400000.\n";
     }},
    {"swapped counts", kExpected, true, nothing,
     [](const trace_dir& t, bool) {
       // 400 / 1000 is 0, so the run looks for the name made with "0", which is not there, while
       // the file made with "1" holds just the 1000 * 400 bytes that the swapped counts describe.
       return std::vector<std::string>{"--check", "400", "1000", t.dir.path};
     },
     1,
     [](const trace_dir& t, bool) {
       return open_error(t.dir.file(bin_name("0")),
                         "No such file or directory") +
              "Other trace files there: " + bin_name("1") +
              " (n_traces 1000 to 1999).\nThe counts look swapped: " +
              bin_name("1") + " holds exactly 1000 traces of 400 samples.\n";
     }},
    {"a misspelt option", kExpected, true, nothing,
     [](const trace_dir& t, bool) {
       return std::vector<std::string>{"--check", "-s", "1000", "400",
                                       t.dir.path};
     },
     1,
     [](const trace_dir&, bool chunked) {
       return std::string("Error in the arguments: unknown option \"-s\".\n") +
              (chunked ? "Usage:\n./trcvert-chunks n_traces n_samples "
                         "file_path [traces_per_chunk]\n"
                       : usage_text());
     }},
    {"the CSV is the .bin", kExpected, false,
     [](const trace_dir& t) {
       // The link's target is a bare name, resolved in the link's own directory, so the CSV's path
       // leads to the .bin beside it.
       return std::string(symlink(bin_name("1").c_str(), t.csv.c_str()) == 0
                              ? ""
                              : "no symlink");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "") +
              "It is the binary trace file itself; neither file was "
              "changed.\n";
     }},
    {"a directory in the CSV's place", kExpected, false,
     [](const trace_dir& t) {
       return std::string(mkdir(t.csv.c_str(), 0755) == 0 ? "" : "no mkdir");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "Is a directory");
     }},
    {"a directory at the hidden name", kExpected, true,
     [](const trace_dir& t) {
       return std::string(mkdir(t.hidden.c_str(), 0755) == 0 ? "" : "no mkdir");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "Is a directory") + "The directory " +
              t.hidden +
              " is in the way of the new CSV, which is written there first; "
              "remove it.\n";
     }},
    {"a leftover no run holds, which the run would remove", kExpected, true,
     [](const trace_dir& t) {
       // The run may clear this file away, but the check must leave it: the snapshot holds its
       // bytes and times.
       write_file(t.hidden, "1,2\n");
       return std::string();
     },
     counts, 0, quiet},
    {"another user's leftover in a sticky directory", kExpected, false,
     [](const trace_dir& t) {
       write_file(t.hidden, "1,2\n");
       // In a sticky directory only a file's owner, the directory's owner or root may remove a
       // file, so the other user meets EPERM here although the directory is open to everyone.
       return std::string(chmod(t.dir.path.c_str(), 01777) == 0 ? ""
                                                                : "no chmod");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "Operation not permitted") + "The file " +
              t.hidden +
              " is another user's, left by an unfinished conversion; its "
              "owner can remove it, or convert in another directory.\n";
     },
     true},
    {"the hidden file held by another run", kExpected, true,
     [](const trace_dir& t) {
       write_file(t.hidden, "1,2\n");
       return std::string();
     },
     counts, 1,
     [](const trace_dir& t, bool) { return open_error(t.csv, "") + kLocked; },
     false, true},
    {"the old CSV held by another run", kExpected, true, nothing, counts, 1,
     [](const trace_dir& t, bool) { return open_error(t.csv, "") + kLocked; },
     false, false, true},
    {"another user's CSV, which the run writes in place", kExpected, true,
     [](const trace_dir& t) {
       return std::string(chmod(t.dir.path.c_str(), 0777) == 0 &&
                                  chmod(t.csv.c_str(), 0666) == 0
                              ? ""
                              : "no chmod");
     },
     counts, 0, quiet, true},
    {"an old CSV this user may not write", kExpected, true,
     [](const trace_dir& t) {
       // The open directory would let the CSV be replaced by a new file; the refusal expected
       // below shows that the old file's own mode counts.
       return std::string(chmod(t.dir.path.c_str(), 0777) == 0 &&
                                  chmod(t.csv.c_str(), 0444) == 0
                              ? ""
                              : "no chmod");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "Permission denied");
     },
     true},
    {"a directory that takes no new file", kExpected, false,
     [](const trace_dir& t) {
       // Mode bits do not hold root back, so this case needs the other user to be refused at all.
       return std::string(chmod(t.dir.path.c_str(), 0555) == 0 ? ""
                                                               : "no chmod");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "Permission denied") + "The directory " +
              t.dir.path + " does not let a new file be made beside the CSV.\n";
     },
     true},
    {"a named pipe as the CSV, no reader: nothing waits", kExpected, false,
     [](const trace_dir& t) {
       return std::string(mkfifo(t.csv.c_str(), 0600) == 0 ? "" : "no fifo");
     },
     counts, 0, quiet, false, false, false, false},
    {"a named pipe as the CSV, held by another run", kExpected, false,
     [](const trace_dir& t) {
       return std::string(mkfifo(t.csv.c_str(), 0600) == 0 ? "" : "no fifo");
     },
     counts, 1,
     [](const trace_dir& t, bool) { return open_error(t.csv, "") + kLocked; },
     false, false, true},
    {"a named pipe as the CSV this user may not write", kExpected, false,
     [](const trace_dir& t) {
       return std::string(chmod(t.dir.path.c_str(), 0777) == 0 &&
                                  mkfifo(t.csv.c_str(), 0600) == 0
                              ? ""
                              : "no fifo");
     },
     counts, 1,
     [](const trace_dir& t, bool) {
       return open_error(t.csv, "Permission denied");
     },
     true},
    {"a matrix beyond memory", 3, true, nothing,
     [](const trace_dir& t, bool chunked) {
       // trcvert-chunks holds a chunk: one as large.
       std::vector<std::string> args = {"--check", "2000000000", "50",
                                        t.dir.path};
       // 2,000,000,000 * 50 is 100,000,000,000 bytes. Without this argument the chunked program
       // would hold only a chunk of its default size.
       if (chunked) args.push_back("2000000000");
       return args;
     },
     1, nullptr},
};

// For each case the order matters: files, prepare, lock, snapshot, check, snapshot again, and only
// then the real run, which may change the directory.
TEST_P(CheckRun, TellsWhatTheRunWouldAndWritesNothing) {
  for (const check_case& c : kCases) {
    SCOPED_TRACE(c.what);
    trace_dir t;
    // A matrix beyond memory names the file of 2000000000 traces.
    const std::string bin =
        c.expected == nullptr ? t.dir.file(bin_name("2000000")) : t.bin;
    write_file(bin, pseudo_random_bytes(c.bin_size, 3));
    if (c.old_csv) write_file(t.csv, kOldCsv);
    const std::string skip = c.prepare(t);
    ASSERT_EQ(skip, "");
    // Taken after prepare, which may make the file to be locked, and held to the end of the case,
    // so that the check and the run both meet it. A pointer, since a held_lock can be neither
    // copied nor left unmade.
    std::unique_ptr<held_lock> lock;
    if (c.holds_hidden) lock = std::make_unique<held_lock>(t.hidden);
    if (c.holds_old_csv) lock = std::make_unique<held_lock>(t.csv);
    if (lock) {
      ASSERT_GE(lock->fd, 0);
    }
    run_options options;
    if (c.as_nobody) {
      if (geteuid() != 0) GTEST_SKIP() << "the case is another user's";
      options.user = kNobody;
    }
    const std::vector<std::string> args = c.args(t, chunked());
    // Taken once the situation is complete, so that the changes prepare made do not count as the
    // check's.
    const auto before = snapshot(t.dir.path);
    const run_result checked = run(args, options);
    if (c.expected != nullptr)
      expect_run(checked, c.status, c.expected(t, chunked()));
    else
      expect_refusal(checked, "2000000000", "50", {});
    EXPECT_EQ(snapshot(t.dir.path), before);
    if (c.like_the_run) {
      // The run itself, without --check: the same words before it writes
      // (a refusal for memory measures the room anew), and the same status.
      std::vector<std::string> plain;
      // Drops --check wherever it stands, since the cases put it in different places.
      for (const std::string& a : args)
        if (a != "--check") plain.push_back(a);
      const run_result ran = run(plain, options);
      if (c.expected != nullptr)
        expect_run(ran, checked.exit_status, checked.out);
      else
        EXPECT_EQ(ran.exit_status, checked.exit_status);
    }
    // Undoes the modes the cases set, such as 0555, which would keep any user but root from
    // emptying the directory.
    chmod(t.dir.path.c_str(), 0755);
  }
}

// A CSV whose file system lacks room for its least text is refused as the
// run refuses it, the figures measured on the directory the hidden file
// would go to.
TEST_P(CheckRun, ADiskWithoutRoomIsRefusedAsTheRunRefusesIt) {
  trace_dir t;
  scratch_dir small;
  if (mount("tmpfs", small.path.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  // 100 / 1000 is 0, hence the name made with "0". The 100,000 samples need at least a digit and a
  // separator each: 200,000 bytes, or 195.3 KiB, told as 196.
  write_file(t.dir.file(bin_name("0")), pseudo_random_bytes(100 * 1000, 7));
  const std::string csv = t.dir.file(csv_name("0"));
  // The link leads to a file that does not exist yet on the small file system, so room measured
  // beside the link would be the wrong figure.
  ASSERT_EQ(symlink(small.file(csv_name("0")).c_str(), csv.c_str()), 0);
  const auto before = snapshot(small.path);
  const std::string refusal =
      write_error(csv, "") +
      "It needs at least 196 KiB on its file system; 64 KiB are free.\n";
  expect_run(run({"--check", "100", "1000", t.dir.path}), 1, refusal);
  EXPECT_EQ(snapshot(small.path), before);
  expect_run(run({"100", "1000", t.dir.path}), 1, refusal);
  // A directory in use as a mount point cannot be removed, so this comes before small is
  // destroyed.
  umount(small.path.c_str());
}

// Runs both tests once for each program in kContractPrograms; chunked() tells the cases which one
// it is.
INSTANTIATE_TEST_SUITE_P(, CheckRun, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
