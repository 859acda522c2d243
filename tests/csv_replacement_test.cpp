// The CSV is replaced whole: a run that fails, is refused or is ended by a
// signal leaves the previous CSV byte for byte and no hidden file; a run
// that succeeds leaves the new CSV with the old one's permissions, behind
// the same symlink, whatever standard output points at.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

// Twelve bytes that differ from the small results expected below, such as 1,2, so one comparison
// tells an untouched CSV from a replaced one.
const std::string kOldCsv = "9,9,9\n8,8,8\n";

// Follows symlinks, as stat does. The mask keeps the set-user-ID, set-group-ID and sticky bits
// beside the nine permission bits. If stat fails the check is recorded and the zeroed st makes the
// result 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void expect_old_csv_kept(const scratch_dir& dir, const std::string& k) {
  EXPECT_EQ(read_file(dir.file(csv_name(k))), kOldCsv);
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST(CsvReplacement, EveryErrorLeavesTheOldCsvAndNoHiddenFile) {
  // Each case gets a fresh directory, so nothing one run leaves behind can hide what the next one
  // does.
  struct failure_case {
    const char* name;
    // Returns void because ASSERT_EQ leaves its function with a plain return. Such a failure ends
    // only the lambda; the test itself goes on.
    void (*make_input)(const std::string& bin);
    std::vector<std::string> counts;
  };
  const failure_case cases[] = {
      {"matrix beyond memory",
       [](const std::string& bin) { write_file(bin, "abc"); },
       {"2000000000", "20"}},
      {"input that cannot be read",
       [](const std::string& bin) { ASSERT_EQ(mkdir(bin.c_str(), 0755), 0); },
       {"5", "5"}},
      {"missing input", [](const std::string&) {}, {"5", "5"}},
      {"count that is no number",
       [](const std::string& bin) {
         // 1 times 400 bytes would be a fitting input. Only the second count, a 4 followed by two
         // letters O, gives the run a reason to fail.
         write_file(bin, pseudo_random_bytes(400, 1));
       },
       {"1", "4OO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    c.make_input(dir.file(bin_name("0")));
    write_file(dir.file(csv_name("0")), kOldCsv);
    // The first count is the number of lines in the CSV and the second the values on each: counts
    // 1 and 2 turn bytes 1 and 2 into "1,2", counts 2 and 1 into two lines.
    run_result r = run_trcvert({c.counts[0], c.counts[1], dir.path});
    EXPECT_EQ(r.exit_status, 1) << r.out;
    expect_old_csv_kept(dir, "0");
  }
}

// A CSV on a small file system: one whose least text (2 bytes a sample)
// cannot fit is refused before a byte is written, by both programs alike
// (the old CSV takes a page; figures under 1 MiB are told in KiB); one
// whose least fits but whose text does not is refused once its text is
// counted, still before a byte is written, with its exact need (300,000
// random samples and 100,000 zeros: 1.27 MB) and the file's length beside
// it.
TEST(CsvReplacement, AFullDiskLeavesTheOldCsvAndSaysWhy) {
  // The expected text is built by a function because it names paths that exist only once the case
  // has made its directories.
  struct disk_case {
    const char* name;
    const char* size;  // of the small tmpfs
    std::vector<std::string> counts;
    size_t file_bytes;
    std::string (*expected)(const std::string& bin, const std::string& csv);
  };
  // The free figures are the size less one 4 KiB page: 64 - 4 = 60 and 1024 - 4 = 1020. The least
  // is two bytes a sample, rounded up: 100 x 1,000 samples need 200,000 bytes, 195.3 KiB, told as
  // 196; 1,000 x 400,000 need 800,000,000 bytes, 762.9 MiB, told as 763.
  const disk_case cases[] = {
      {"the least does not fit",
       "64k",
       {"100", "1000"},
       100 * 1000,
       [](const std::string&, const std::string& csv) {
         // Here the file is as long as the counts ask, 100,000 bytes, so the message has no line
         // about its length. The other two cases differ in length and do have it.
         return write_error(csv, "") +
                "It needs at least 196 KiB on its file system; 60 KiB are "
                "free.\n";
       }},
      {"a count typo",
       "1m",
       {"1000", "400000"},
       400 * 1000,
       [](const std::string&, const std::string& csv) {
         // The typo shows: the file's length beside what the counts ask.
         return write_error(csv, "") +
                "It needs at least 763 MiB on its file system; 1020 KiB "
                "are free.\nThe file holds 400000 bytes; the counts ask for "
                "400000000.\n";
       }},
      {"the least fits, the text not",
       "1m",
       {"1000", "400"},
       300 * 1000,
       [](const std::string&, const std::string& csv) {
         // The least for 400,000 samples is 800,000 bytes, about 782 KiB, which fits in 1020 KiB
         // and so passes the first check. The counted text of about 1.27 million bytes is 1.2 MiB,
         // rounded up to 2.
         return write_error(csv, "") +
                "It needs at least 2 MiB on its file system; 1020 KiB are "
                "free.\nThe file holds 300000 bytes; the counts ask for "
                "400000.\n";
       }},
  };
  for (const char* program : {TRCVERT_BINARY, TRCVERT_CHUNKS_BINARY}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.name);
      scratch_dir dir;
      scratch_dir small;
      // Mounting needs privileges that an ordinary user lacks. GTEST_SKIP returns from the whole
      // test, and no mount is left over, since each earlier round has undone its own.
      if (mount("tmpfs", small.path.c_str(), "tmpfs", 0,
                (std::string("size=") + c.size).c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
      // The input stays in the ordinary directory, so the small file system holds nothing but the
      // old CSV and the free figures come out exact.
      write_file(dir.file(bin_name(c.counts[0] == "1000" ? "1" : "0")),
                 pseudo_random_bytes(c.file_bytes, 7));
      // The names go with the first count: "1" for the cases with 1000, "0" for the one with 100.
      // Input, link and target must use the same one.
      const std::string k = c.counts[0] == "1000" ? "1" : "0";
      write_file(small.file(csv_name(k)), kOldCsv);
      // The CSV lives on the small file system, behind a link.
      ASSERT_EQ(symlink(small.file(csv_name(k)).c_str(),
                        dir.file(csv_name(k)).c_str()),
                0);
      run_options options;
      options.program = program;
      // The message is expected to name the CSV by the link's path in dir, not by the target it
      // leads to.
      expect_run(run_trcvert({c.counts[0], c.counts[1], dir.path}, options), 1,
                 c.expected(dir.file(bin_name(k)), dir.file(csv_name(k))));
      EXPECT_EQ(read_file(small.file(csv_name(k))), kOldCsv);
      EXPECT_EQ(hidden_csv_files(small.path), std::vector<std::string>{});
      // A directory cannot be removed while something is mounted on it, so this has to come before
      // small goes out of scope.
      umount(small.path.c_str());
    }
  }
}

TEST(CsvReplacement, ASignalMidLoadLeavesTheOldCsvAndNoHiddenFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    scratch_dir dir;
    write_file(dir.file(csv_name("0")), kOldCsv);
    // An input that never ends: the run is still loading when signalled.
    ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
    // On Linux, opening a pipe for both reading and writing does not wait for a peer. It also
    // keeps a writer open, so the run sees no end of input after the two bytes and waits for the
    // other 98 of its 10 x 10.
    int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
    ASSERT_EQ(write(feed, "\x01\x02", 2), 2);
    run_options options;
    bool signalled = false;
    // Works while the run is alive. The result is kept and checked afterwards, so a signal that
    // was not delivered is told apart from one that was handled wrongly.
    options.while_running = [&](int pid) {
      signalled = signal_once_writing(dir.path, pid, sig);
    };
    run_result r = run_trcvert({"10", "10", dir.path}, options);
    close(feed);
    EXPECT_TRUE(signalled);
    // The run must be seen to die of the signal itself, not to catch it and exit with a status; a
    // shell or script that started it can then tell it was interrupted.
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    expect_old_csv_kept(dir, "0");
  }
}

TEST(CsvReplacement, TheNewCsvTakesTheOldModeOrTheUmask) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  // The child inherits this mask. With no old CSV the usual 0666 loses the bits of 027, which
  // gives 0640.
  mode_t old_mask = umask(027);
  expect_run(run_trcvert({"1", "2", dir.path}), 0, "");
  EXPECT_EQ(mode_of(dir.file(csv_name("0"))), 0640u);
  // 0604 is chosen because the mask would cut it to 0600. Seeing 0604 after the second run shows
  // that the old mode was taken over without the mask.
  ASSERT_EQ(chmod(dir.file(csv_name("0")).c_str(), 0604), 0);
  // The counts are swapped so that the text changes from one line to two, which proves that the
  // second run did replace the CSV.
  expect_run(run_trcvert({"2", "1", dir.path}), 0, "");
  // The mask belongs to the whole process and would otherwise carry over into later tests.
  umask(old_mask);
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1\n2\n");
  EXPECT_EQ(mode_of(dir.file(csv_name("0"))), 0604u);
}

TEST(CsvReplacement, ASymlinkedCsvStaysALinkToTheNewText) {
  scratch_dir dir;
  scratch_dir elsewhere;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(elsewhere.file("target.csv"), kOldCsv);
  // A chain of two links, the last one relative.
  ASSERT_EQ(symlink("target.csv", elsewhere.file("link.csv").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.file("link.csv").c_str(),
                    dir.file(csv_name("0")).c_str()),
            0);
  expect_run(run_trcvert({"1", "2", dir.path}), 0, "");
  EXPECT_EQ(read_file(elsewhere.file("target.csv")), "1,2\n");
  // lstat looks at the links themselves. A rename onto the link's own name would have put a
  // regular file there and left target.csv with its old text.
  struct stat st {};
  ASSERT_EQ(lstat(dir.file(csv_name("0")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(elsewhere.file("link.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST(CsvReplacement, StandardOutputRedirectedIntoTheCsvCannotCorruptIt) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02\x03");
  // Standard output is opened on the CSV's path before the run replaces it. After the rename that
  // descriptor still refers to the old inode, while the path leads to the new one.
  run_options options;
  options.stdout_to = stdout_target::file;
  options.stdout_path = dir.file(csv_name("0"));
  // The short file's warning goes to the CSV's old inode, not into the text.
  run_result r = run_trcvert({"2", "2", dir.path}, options);
  // Three bytes for a 2 x 2 matrix: the missing fourth sample is written as 0, and the status is
  // 2, not the 1 of a run that leaves the old CSV.
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n3,0\n");
}

TEST(CsvReplacement, ARunningConversionHoldsTheCsvAgainstASecond) {
  // With an old CSV to lock, and without.
  for (bool old_csv : {true, false}) {
    SCOPED_TRACE(old_csv);
    expect_second_run_refused(run_options{}, run_options{}, {}, old_csv);
  }
}

TEST(CsvReplacement, AHiddenFileNoRunHoldsIsRemovedByTheNext) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  const std::string stale = dir.file(hidden_csv_name("0"));
  write_file(stale, "left by a killed run");
  // Held by another process, it stands for a running conversion.
  int held = open(stale.c_str(), O_RDONLY);
  // A lock made with flock belongs to the open file and needs no write access, so a read-only
  // descriptor can hold it exclusively.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  expect_run(run_trcvert({"1", "2", dir.path}), 1,
             open_error(dir.file(csv_name("0")), "") +
                 "Another conversion is writing it.\n");
  // There was no CSV before, so the refused run must not have made one, not even an empty one.
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
  // Closing the only descriptor drops the lock but leaves the file. The same name that stopped the
  // run above now belongs to nobody, and the next run has to clear it away.
  close(held);
  expect_run(run_trcvert({"1", "2", dir.path}), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

TEST(CsvReplacement, FilesOnTwoFileSystemsAreNotTheSameForTheirInodes) {
  scratch_dir first;
  scratch_dir second;
  if (mount("tmpfs", first.path.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  // Should the second mount fail, the first must be undone before the skip, which returns at once.
  if (mount("tmpfs", second.path.c_str(), "tmpfs", 0, "size=64k") != 0) {
    umount(first.path.c_str());
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // The first file made on each fresh file system: the same inode number.
  write_file(first.file(bin_name("0")), "\x01\x02");
  write_file(second.file("target.csv"), kOldCsv);
  // An inode number is unique only within one file system; it takes the device number as well to
  // tell whether two paths are the same file.
  struct stat bin {};
  struct stat csv {};
  ASSERT_EQ(stat(first.file(bin_name("0")).c_str(), &bin), 0);
  ASSERT_EQ(stat(second.file("target.csv").c_str(), &csv), 0);
  ASSERT_EQ(symlink(second.file("target.csv").c_str(),
                    first.file(csv_name("0")).c_str()),
            0);
  // Equal numbers are what the test is about. A run that compared inodes alone would take the CSV
  // for its own input and refuse to write it.
  if (bin.st_ino == csv.st_ino) {
    expect_run(run_trcvert({"1", "2", first.path}), 0, "");
    EXPECT_EQ(read_file(second.file("target.csv")), "1,2\n");
  }
  // Both mounts are undone before the skip below, because GTEST_SKIP returns from the test and
  // would leave them in place.
  umount(second.path.c_str());
  umount(first.path.c_str());
  if (bin.st_ino != csv.st_ino)
    GTEST_SKIP() << "the two file systems gave different inode numbers";
}

TEST(CsvReplacement, ADirectoryThatTakesNoNewFileIsTheCsvsOpenFailure) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(dir.file(csv_name("0")), kOldCsv);
  std::string cause = "Permission denied";
  bool mounted = false;
  // Permission bits do not stop root from writing, so the two kinds of user need different ways to
  // make the directory refuse, and each has its own cause in the message.
  if (geteuid() == 0) {
    // Root writes any directory: a read-only file system takes no file.
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted = true;
    // The mount covers what was written to the directory before, so both files have to be made
    // again on the tmpfs.
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), kOldCsv);
    // Read-only comes as a second step, since the files could not have been written to a file
    // system that was mounted that way from the start.
    ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                    "size=64k"),
              0);
    cause = "Read-only file system";
  } else {
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
  }
  expect_run(run_trcvert({"1", "2", dir.path}), 1,
             open_error(dir.file(csv_name("0")), cause));
  // Has to run before the umount: as root, the CSV being checked lives on the tmpfs and disappears
  // with it.
  expect_old_csv_kept(dir, "0");
  if (mounted) umount(dir.path.c_str());
  // Gives the write permission back after the ordinary user's 0555, without which the directory's
  // files could not be deleted.
  chmod(dir.path.c_str(), 0755);
}

TEST(CsvReplacement, OnlyTheHiddenNameIsEverRemoved) {
  // Names of the user's own, some of the shape earlier hidden files had.
  const std::vector<std::string> users_files = {
      "." + csv_name("1") + ".backup", "." + csv_name("1") + ".2024v1",
      "." + csv_name("1") + ".Ab12Cd", csv_name("1") + ".trcvert"};
  scratch_dir dir;
  // 3000 bytes are exactly 1000 x 3, so the run succeeds with status 0 and gets as far as any
  // clean-up it does.
  write_file(dir.file(bin_name("1")), pseudo_random_bytes(3000, 4));
  // Each file holds its own name as its text, so one that was overwritten or swapped for another
  // shows up as well as one that was removed.
  for (const auto& name : users_files) write_file(dir.file(name), name);
  expect_run(run_trcvert({"1000", "3", dir.path}), 0, "");
  for (const auto& name : users_files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(dir.file(name)), name);
  }
  EXPECT_FALSE(file_exists(dir.file(hidden_csv_name("1"))));
}

TEST(CsvReplacement, WhateverAKilledRunLeftUnderTheHiddenNameIsNoObstacle) {
  struct leftover_case {
    const char* name;
    // Returns 0 for success, as mkfifo, symlink and chmod do, so that the loop can check the
    // set-up of each case in one place.
    int (*make)(const std::string& hidden);
  };
  const leftover_case cases[] = {
      // Never a hidden file a run writes, a pipe is removed unopened and
      // must not stall the run (a file that becomes one as it is opened:
      // CliSafety.AFileThatBecomesANamedPipeAsItIsLockedDoesNotStallTheRun).
      {"named pipe",
       [](const std::string& hidden) { return mkfifo(hidden.c_str(), 0600); }},
      {"symlink to the old CSV",
       [](const std::string& hidden) {
         // The target is relative and resolves in the link's own directory, so it is the old CSV.
         // Opening the hidden name for writing through the link would change the old CSV before
         // the new one is complete.
         return symlink(csv_name("0").c_str(), hidden.c_str());
       }},
      {"dangling symlink",
       [](const std::string& hidden) {
         // The name is taken, yet opening it finds no file. A run that only opens gets "not
         // found", and one that creates exclusively gets "exists"; neither alone gets past it.
         return symlink("nowhere", hidden.c_str());
       }},
      {"file of another mode",
       [](const std::string& hidden) {
         write_file(hidden, "partial");
         // With mode 0 an ordinary user cannot open the file even as its owner, while root can.
         // Both must end with the CSV replaced.
         return chmod(hidden.c_str(), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), kOldCsv);
    ASSERT_EQ(c.make(dir.file(hidden_csv_name("0"))), 0);
    run_options bounded;
    // Opening a pipe that has no writer can block for good. The bound makes such a stall fail the
    // test instead of hanging it.
    bounded.while_running = [](int pid) { EXPECT_TRUE(ends_within(pid, 10)); };
    expect_run(run_trcvert({"1", "2", dir.path}, bounded), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST(CsvReplacement, ADirectoryAnotherProgramHoldsLockedDoesNotStallARun) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(dir.file(csv_name("0")), kOldCsv);
  // As `flock DIR cmd` holds it, for longer than the run may take.
  int held = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  run_options bounded;
  bounded.while_running = [](int pid) { EXPECT_TRUE(ends_within(pid, 10)); };
  expect_run(run_trcvert({"1", "2", dir.path}, bounded), 0, "");
  close(held);
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
}

TEST(CsvReplacement, ADirectoryRenamedMidRunKeepsTheRunInIt) {
  // The run ends normally, or by a signal.
  for (int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    scratch_dir dir;
    // After the rename this path lies outside what dir refers to, so the test has to delete it
    // itself at the end.
    const std::string moved = dir.path + ".moved";
    write_file(dir.file(csv_name("0")), kOldCsv);
    ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
    int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
    const std::string data = pseudo_random_bytes(100, 6);
    // Half of the 100 bytes that 10 x 10 asks for: enough to start the load but not to finish it,
    // so the run is still going when its directory is moved.
    ASSERT_EQ(write(feed, data.data(), 50), 50);
    run_options options;
    options.while_running = [&](int pid) {
      ASSERT_TRUE(wait_for_hidden_csv(dir.path));
      ASSERT_EQ(rename(dir.path.c_str(), moved.c_str()), 0);
      // An empty directory takes over the old name. A run that looked its files up by path again
      // would now land here, and the checks below would find its CSV or hidden file in the wrong
      // place.
      ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0);
      if (sig != 0) kill(pid, sig);
      // Completes the input for the run that ends normally. If the signal has already ended the
      // run, the write still succeeds, because feed is open for reading too and the pipe keeps a
      // reader.
      EXPECT_EQ(write(feed, data.data() + 50, 50), 50);
      close(feed);
    };
    run_result r = run_trcvert({"10", "10", dir.path}, options);
    // A signal of 0 stands for a run that ended by itself, so one comparison serves both rounds.
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(read_file(moved + "/" + csv_name("0")),
              sig == 0 ? reference_csv(data, 10, 10) : kOldCsv);
    EXPECT_EQ(hidden_csv_files(moved), std::vector<std::string>{});
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
    std::error_code ignored;
    // The error is dropped on purpose: a failed clean-up says nothing about the conversion.
    std::filesystem::remove_all(moved, ignored);
  }
}

TEST(CsvReplacement, AFailureToFinishTheHiddenFileKeepsTheOldCsv) {
  struct finish_case {
    const char* name;
    run_options options;
    std::string cause;
    bool needs_strace;
  };
  run_options small_files;
  // The text (some 2900 bytes) fits in the stream's buffer: only its last
  // flush fails. The limit leaves room for the message.
  small_files.file_size_limit = 300;
  run_options no_chmod;
  // strace makes the chosen call return the error without carrying it out, which brings about
  // failures that a healthy file system would hardly give.
  no_chmod.command_prefix = strace_injecting("fchmod:error=EPERM");
  run_options no_fsync;
  no_fsync.command_prefix = strace_injecting("fsync:error=EIO");
  const finish_case cases[] = {
      {"the last flush", small_files, "File too large", false},
      {"the mode", no_chmod, "Operation not permitted", true},
      {"the flush to storage", no_fsync, "Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes on to the next case instead of skipping the test, so the flush case, which needs no
    // strace, is checked everywhere.
    if (c.needs_strace && !strace_usable()) continue;
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), pseudo_random_bytes(800, 3));
    write_file(dir.file(csv_name("0")), kOldCsv);
    run_result r = run_trcvert({"1", "800", dir.path}, c.options);
    const std::string csv = dir.file(csv_name("0"));
    // A mode that cannot be set is told as a failure to open the CSV; the two flushes are told as
    // failures to write it.
    expect_run(r, 1,
               std::string(c.name) == "the mode" ? open_error(csv, c.cause)
                                                 : write_error(csv, c.cause));
    expect_old_csv_kept(dir, "0");
  }
  // The skip comes last so that the result shows two cases were left out, after the one that could
  // run has been checked.
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
}

TEST(CsvReplacement, TheNewCsvReachesStableStorageBeforeItsRename) {
  if (!strace_usable()) GTEST_SKIP() << strace_skip_reason();
  scratch_dir dir;
  // The trace goes to a directory of its own, so the converted one holds only what the conversion
  // itself puts there.
  scratch_dir logs;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  write_file(dir.file(csv_name("0")), kOldCsv);
  run_options traced;
  traced.command_prefix = strace_logging(
      logs.file("calls"), "openat,fsync,fdatasync,rename,renameat,renameat2");
  expect_run(run_trcvert({"1", "2", dir.path}, traced), 0, "");
  const std::vector<std::string> calls = traced_calls(logs.file("calls"));
  // The loop below reads the calls in order and keeps what it has seen so far. Descriptors start
  // at -1, so a sync counts only after the open that gave its number. For example, open hidden =
  // 5, fsync(5), rename, fsync(4) passes if 4 is the directory; with the rename first,
  // hidden_synced stays false.
  int hidden_fd = -1;
  int dir_fd = -1;
  bool hidden_synced = false;
  bool renamed = false;
  bool dir_synced_after = false;
  for (const auto& call : calls) {
    if (call.find("openat(") != std::string::npos &&
        call.find(hidden_csv_name("0")) != std::string::npos)
      hidden_fd = returned_fd(call);
    if (call.find("openat(AT_FDCWD, \"" + dir.path + "\"") !=
            std::string::npos &&
        call.find("O_DIRECTORY") != std::string::npos)
      dir_fd = returned_fd(call);
    // Both names are needed, as "fdatasync(" does not contain "fsync(".
    const bool sync = call.find("fsync(") != std::string::npos ||
                      call.find("fdatasync(") != std::string::npos;
    // The shared ending "sync(" matches either call, and the closing bracket keeps descriptor 5
    // from matching 51. A sync after the rename is too late: a crash in between could leave the
    // new name with incomplete data.
    if (sync && !renamed && hidden_fd >= 0 &&
        call.find("sync(" + std::to_string(hidden_fd) + ")") !=
            std::string::npos)
      hidden_synced = true;
    if (call.find("rename") != std::string::npos &&
        call.find(hidden_csv_name("0")) != std::string::npos)
      renamed = true;
    // Only a sync of the directory after the rename counts. The rename is a change to the
    // directory, so flushing the file alone does not make the new name last through a crash.
    if (sync && renamed && dir_fd >= 0 &&
        call.find("sync(" + std::to_string(dir_fd) + ")") != std::string::npos)
      dir_synced_after = true;
  }
  EXPECT_GE(hidden_fd, 0);
  EXPECT_GE(dir_fd, 0);
  EXPECT_TRUE(hidden_synced) << "no flush of the hidden file before the rename";
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(dir_synced_after) << "no flush of the directory after it";
}

// An ACL as the kernel stores it in system.posix_acl_access or _default:
// entries of tag, permissions and id, sorted by tag and id.
std::string acl_bytes(
    const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
  std::string bytes;
  // Appends the lowest byte first, whatever the machine's own order: put(2, 4) gives the bytes 2,
  // 0, 0, 0. Building the value byte by byte also avoids padding between fields.
  auto put = [&bytes](uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
      bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);  // the version
  // Each entry takes 2 + 2 + 4 = 8 bytes, so the five-entry lists below come to 4 + 40 = 44 bytes.
  // The order is the caller's to keep; nothing is sorted here.
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}

// Listed by rising value, which is the order the entries of an ACL have to follow.
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04,
                   kMask = 0x10, kOther = 0x20;
// Fills the id of entries that name no particular user or group: the owner, the owning group, the
// mask and the others.
constexpr uint32_t kNoId = 0xffffffffu;
// Bare numbers are enough here, since chown and ACL entries take ids that need no account on the
// system.
constexpr uint32_t kLabGroup = 4242;
constexpr uint32_t kLabMember = 4243;

// Gives "" for a missing attribute, for an empty one and for a value over 256 bytes, where
// getxattr fails. A caller that must tell these apart needs a check of its own.
std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "" : std::string(value, static_cast<size_t>(n));
}

// Flags of 0 create the attribute or replace it. The length is passed along because ACL values
// contain zero bytes, and errno is left for the caller's skip message.
bool set_attribute(const std::string& path, const char* name,
                   const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

TEST(CsvReplacement, TheNewCsvIsWhatTheOldOneWasOwnerGroupAttributesAndAcl) {
  if (geteuid() != 0)
    GTEST_SKIP() << "another owner and a second user need root";
  struct owner_case {
    const char* name;
    // -1 keeps the test's own user, which is root once the check above has passed.
    int user;  // who converts: root, or the owner as a member of the group
    mode_t mode;
  };
  const owner_case cases[] = {
      {"root converts another user's CSV", -1, 0664},
      {"with the set-group-ID bit", -1, 02664},
      {"the owner converts, a member of the CSV's group", kNobody, 0664},
  };
  // Chosen to agree with mode 0664: the owner has 6, the mask 6 and the others 4. With an ACL in
  // place the middle digit of the mode is the mask, not the owning group's entry.
  const std::string acl = acl_bytes({{kUserObj, 6, kNoId},
                                     {kUser, 6, kLabMember},
                                     {kGroupObj, 6, kNoId},
                                     {kMask, 6, kNoId},
                                     {kOther, 4, kNoId}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    // The converting owner also owns the directory and so can make and rename files beside the
    // CSV.
    ASSERT_EQ(chown(dir.path.c_str(), kNobody, kLabGroup), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0775), 0);
    write_file(dir.file(bin_name("0")), "\x01\x02");
    ASSERT_EQ(chmod(dir.file(bin_name("0")).c_str(), 0644), 0);
    const std::string csv = dir.file(csv_name("0"));
    write_file(csv, kOldCsv);
    ASSERT_EQ(chown(csv.c_str(), kNobody, kLabGroup), 0);
    if (!set_attribute(csv, "user.lab", "run 7") ||
        !set_attribute(csv, "system.posix_acl_access", acl))
      GTEST_SKIP() << "this file system keeps no attributes or ACLs: "
                   << std::strerror(errno);
    // Comes after the ACL, because chmod writes its group digit into the mask. As 6 and 4 are
    // already there, the ACL keeps the exact bytes compared at the end.
    ASSERT_EQ(chmod(csv.c_str(), c.mode), 0);
    run_options options;
    options.user = c.user;
    // An owner without root's rights can give a file only to a group it belongs to, so without
    // this membership the new CSV could not get the old one's group.
    options.groups = {kLabGroup};
    expect_run(run_trcvert({"1", "2", dir.path}, options), 0, "");
    EXPECT_EQ(read_file(csv), "1,2\n");
    struct stat st {};
    ASSERT_EQ(stat(csv.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
    EXPECT_EQ(st.st_gid, kLabGroup);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(attribute(csv, "user.lab"), "run 7");
    EXPECT_EQ(attribute(csv, "system.posix_acl_access"), acl);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST(CsvReplacement, ANewCsvUnderADefaultAclGetsWhatAPlainCreateGets) {
  scratch_dir dir;
  const std::string acl = acl_bytes({{kUserObj, 7, kNoId},
                                     {kUser, 6, kLabMember},
                                     {kGroupObj, 5, kNoId},
                                     {kMask, 7, kNoId},
                                     {kOther, 4, kNoId}});
  if (!set_attribute(dir.path, "system.posix_acl_default", acl))
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  write_file(dir.file(bin_name("0")), "\x01\x02");
  // A default ACL takes the place of the umask when a file is made. A create with 0666 gives owner
  // 7 & 6 = 6, mask 7 & 6 = 6 and others 4 & 6 = 4, so mode 0664, where the umask alone would have
  // given 0644.
  mode_t old_mask = umask(022);
  expect_run(run_trcvert({"1", "2", dir.path}), 0, "");
  // The kernel's own result for an ordinary create is the yardstick. It has to be made under the
  // same umask, which is why the mask is restored only afterwards.
  int plain = open(dir.file("plain").c_str(), O_WRONLY | O_CREAT, 0666);
  umask(old_mask);
  close(plain);
  const std::string expected =
      attribute(dir.file("plain"), "system.posix_acl_access");
  // attribute gives "" when there is no ACL, so without this check two files that both lack one
  // would pass as equal.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(attribute(dir.file(csv_name("0")), "system.posix_acl_access"),
            expected);
  EXPECT_EQ(mode_of(dir.file(csv_name("0"))), mode_of(dir.file("plain")));
}

// An old CSV without an ACL in a directory with a default one: its
// replacement, which inherits an access ACL as it is made, has none either,
// and the old mode.
TEST(CsvReplacement, AnOldCsvWithoutAnAclKeepsNoneUnderADefaultAcl) {
  scratch_dir dir;
  const std::string acl = acl_bytes({{kUserObj, 7, kNoId},
                                     {kUser, 7, kNobody},
                                     {kGroupObj, 5, kNoId},
                                     {kMask, 7, kNoId},
                                     {kOther, 5, kNoId}});
  if (!set_attribute(dir.path, "system.posix_acl_default", acl))
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
  write_file(dir.file(bin_name("0")), "\x01\x02");
  const std::string csv = dir.file(csv_name("0"));
  write_file(csv, kOldCsv);
  // The CSV picked up an access ACL when it was made in this directory. That has to go before the
  // chmod below, which would otherwise set the ACL's mask instead of the owning group's rights.
  ASSERT_EQ(removexattr(csv.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(chmod(csv.c_str(), 0640), 0);
  expect_run(run_trcvert({"1", "2", dir.path}), 0, "");
  EXPECT_EQ(read_file(csv), "1,2\n");
  EXPECT_EQ(attribute(csv, "system.posix_acl_access"), "");
  EXPECT_EQ(mode_of(csv), 0640u);
}

// Three users of the system and a group "lab" that two of them are in,
// made for the test with the system's tools and removed at the end;
// `skip_reason` says why they could not be made.
struct lab_users {
  struct member {
    std::string name;
    bool in_lab = false;
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
  };
  std::string lab_name;
  gid_t lab = 0;
  member a, b, c;  // a and c are in the lab, b is not
  std::string skip_reason;

  // Stops at the first step that fails and sets skip_reason. What was made until then stays
  // recorded in lab and the names, and the destructor removes just that.
  lab_users() {
    // The process id keeps the names apart from those of another test process running at the same
    // time.
    const std::string tag = std::to_string(getpid());
    lab_name = "trcvlab" + tag;
    if (geteuid() != 0) {
      skip_reason = "adding users needs root";
      return;
    }
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel"}) {
      if (system_tool(tool).empty()) {
        skip_reason = std::string(tool) + " is not installed";
        return;
      }
    }
    // getgrnam returns a pointer to storage that a later lookup may reuse, so the group's id is
    // copied out at once.
    const struct group* g =
        run_quietly({system_tool("groupadd"), lab_name}) == 0
            ? getgrnam(lab_name.c_str())
            : nullptr;
    if (g == nullptr) {
      skip_reason = "groupadd " + lab_name + " failed";
      return;
    }
    lab = g->gr_gid;
    a.in_lab = c.in_lab = true;
    // The pairs are copied, but each holds a pointer, so the assignments below reach the members
    // a, b and c themselves.
    for (auto [m, suffix] :
         {std::pair{&a, "a"}, std::pair{&b, "b"}, std::pair{&c, "c"}}) {
      m->name = "trcv" + std::string(suffix) + tag;
      // -M makes no home directory and -N no group named after the user, so deleting the user
      // leaves nothing of that kind behind. The primary group is then the system's default one,
      // read back below.
      std::vector<std::string> args = {
          system_tool("useradd"), "-M", "-N",        "-d",
          "/nonexistent",         "-s", "/bin/false"};
      if (m->in_lab) args.insert(args.end(), {"-G", lab_name});
      args.push_back(m->name);
      const passwd* pw =
          run_quietly(args) == 0 ? getpwnam(m->name.c_str()) : nullptr;
      if (pw == nullptr) {
        skip_reason = "useradd " + m->name + " failed";
        // An empty name tells the destructor that this user was not made and must not be deleted.
        m->name.clear();
        return;
      }
      m->uid = pw->pw_uid;
      m->gid = pw->pw_gid;
    }
  }
  // The users go before the group they belong to. A lab of 0 means the group was not made; 0 is
  // root's own group and is not given to a new one.
  ~lab_users() {
    for (const member* m : {&a, &b, &c})
      if (!m->name.empty()) run_quietly({system_tool("userdel"), m->name});
    if (lab != 0) run_quietly({system_tool("groupdel"), lab_name});
  }
  // A copy would delete the same users and group a second time, or while the original still needs
  // them.
  lab_users(const lab_users&) = delete;
  lab_users& operator=(const lab_users&) = delete;

  // Runs as `m`, with the lab among its groups where it is a member.
  run_options as(const member& m) const {
    run_options options;
    options.user = static_cast<int>(m.uid);
    options.group = static_cast<int>(m.gid);
    // The list is given in full, so the run keeps none of the groups of the root process that
    // starts it.
    options.groups = {m.gid};
    if (m.in_lab) options.groups.push_back(lab);
    return options;
  }
};

TEST(CsvReplacement, ALabsCsvStaysTheOwnersWhoeverConvertsIt) {
  lab_users users;
  if (!users.skip_reason.empty()) GTEST_SKIP() << users.skip_reason;
  const std::string setfacl = system_tool("setfacl");
  const std::string setfattr = system_tool("setfattr");
  if (setfacl.empty() || setfattr.empty())
    GTEST_SKIP() << "setfacl (acl) or setfattr (attr) is not installed";
  scratch_dir dir;
  ASSERT_EQ(chown(dir.path.c_str(), users.a.uid, users.lab), 0);
  // The lab may write here, so c can make files beside the CSV. b is outside the lab and falls
  // under the last digit, 5, so it cannot.
  ASSERT_EQ(chmod(dir.path.c_str(), 0775), 0);
  const std::string bin = dir.file(bin_name("0"));
  const std::string csv = dir.file(csv_name("0"));
  write_file(csv, kOldCsv);
  ASSERT_EQ(chown(csv.c_str(), users.a.uid, users.lab), 0);
  ASSERT_EQ(chmod(csv.c_str(), 0664), 0);
  // The entry for b raises nothing in the mode: its mask is rw, which is the 6 the group digit had
  // already.
  if (run_quietly({setfacl, "-m", "u:" + users.b.name + ":rw", csv}) != 0 ||
      run_quietly({setfattr, "-n", "user.note", "-v", "rig 3", csv}) != 0)
    GTEST_SKIP() << "this file system keeps no ACLs or user attributes";
  struct stat before {};
  ASSERT_EQ(stat(csv.c_str(), &before), 0);
  const std::string acl = attribute(csv, "system.posix_acl_access");
  ASSERT_FALSE(acl.empty());
  struct convert_case {
    const char* name;
    const lab_users::member* who;
    // Only root can give a file to another user, so a new file made by b or c would be theirs.
    // Writing into the existing inode is what leaves the CSV with a.
    bool in_place;  // not the owner: the CSV keeps its inode
  };
  const convert_case cases[] = {
      {"a member of the lab", &users.c, true},
      {"the user the ACL names", &users.b, true},
      {"the owner", &users.a, false},
  };
  // Raised for each case, so that each run has its own data, 21 to 23, and the text of the run
  // before is not taken for its result.
  uint32_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pseudo_random_bytes(6, ++seed);
    write_file(bin, data);
    ASSERT_EQ(chown(bin.c_str(), users.a.uid, users.lab), 0);
    struct stat old {};
    // Taken anew for each case, as the inode to compare with is the one this run found. Owner,
    // mode and ACL are compared with the first state instead, so a drift over several runs would
    // show.
    ASSERT_EQ(stat(csv.c_str(), &old), 0);
    expect_run(run_trcvert({"2", "3", dir.path}, users.as(*c.who)), 0, "");
    EXPECT_EQ(read_file(csv), reference_csv(data, 2, 3));
    struct stat after {};
    ASSERT_EQ(stat(csv.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == old.st_ino, c.in_place);
    EXPECT_EQ(after.st_uid, users.a.uid);
    EXPECT_EQ(after.st_gid, users.lab);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attribute(csv, "system.posix_acl_access"), acl);
    EXPECT_EQ(attribute(csv, "user.note"), "rig 3");
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

// The directory and every file in it given to `user`, the directory
// given `mode`.
void give_directory(const std::string& dir, int user, mode_t mode) {
  // lchown changes a symlink itself and not its target. Only the top level is visited, and the one
  // number serves as both user and group. The mode comes last, after root has finished with the
  // files.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(lchown(e.path().c_str(), user, user), 0) << e.path();
  EXPECT_EQ(chown(dir.c_str(), user, user), 0);
  EXPECT_EQ(chmod(dir.c_str(), mode), 0);
}

TEST(CsvReplacement, WhatARenameCannotKeepIsWrittenInPlace) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a second user and a bind mount need root";
  struct in_place_case {
    const char* name;
    int user;         // who converts
    mode_t dir_mode;  // the directory's, owned by root
    bool mounted;     // the CSV is a file bound over it
  };
  // In the first case nobody may make files beside the CSV, but a rename would change its owner.
  // In a sticky directory the kernel also refuses to let it replace another user's file, and a
  // name that is a mount point cannot be renamed over at all.
  const in_place_case cases[] = {
      {"another user's CSV in a shared directory", kNobody, 0777, false},
      {"another user's CSV in a sticky directory", kNobody, 01777, false},
      {"a CSV that is a mount point", -1, 0755, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    scratch_dir elsewhere;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    ASSERT_EQ(chmod(dir.file(bin_name("0")).c_str(), 0644), 0);
    const std::string csv = dir.file(csv_name("0"));
    write_file(csv, kOldCsv);
    ASSERT_EQ(chmod(csv.c_str(), 0666), 0);
    if (c.mounted) {
      write_file(elsewhere.file("bound.csv"), kOldCsv);
      // Covers the CSV with another file, so from here on its path leads to bound.csv. The inode
      // number is therefore read after this.
      if (mount(elsewhere.file("bound.csv").c_str(), csv.c_str(), nullptr,
                MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind a file: " << std::strerror(errno);
    }
    ASSERT_EQ(chmod(dir.path.c_str(), c.dir_mode), 0);
    struct stat before {};
    ASSERT_EQ(stat(csv.c_str(), &before), 0);
    run_options options;
    options.user = c.user;
    // Refused before a byte of text (trcvert-chunks given a chunk of all
    // the traces): the CSV stays as it was.
    for (const bool chunks : {false, true}) {
      SCOPED_TRACE(chunks ? "trcvert-chunks" : "trcvert");
      run_options refused = options;
      // 999 x 2,000,000,000 samples are about 2 x 10^12 bytes. Writing in place has no previous
      // text to fall back on once it has begun, so a run that cannot get its memory has to give up
      // before it touches the file.
      std::vector<std::string> args = {"999", "2000000000", dir.path};
      if (chunks) {
        refused.program = TRCVERT_CHUNKS_BINARY;
        args.push_back("999");
      }
      expect_allocation_refusal(run_trcvert(args, refused), "999",
                                "2000000000");
      EXPECT_EQ(read_file(csv), kOldCsv);
    }
    run_result r = run_trcvert({"1", "2", dir.path}, options);
    struct stat after {};
    EXPECT_EQ(stat(csv.c_str(), &after), 0);
    const std::string text = read_file(csv);
    // The text and inode were read while the mount was there; after this the path shows the
    // covered file again. Unmounting ahead of the checks keeps the mount from outlasting them.
    if (c.mounted) umount(csv.c_str());
    expect_run(r, 0, "");
    EXPECT_EQ(text, "1,2\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST(CsvReplacement, AnOrdinaryUserSeesTheDirectorysAndTheCsvsPermissions) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to a second user needs root";
  struct permission_case {
    const char* name;
    mode_t dir_mode;
    mode_t csv_mode;  // 0 for no old CSV
    int status;
    std::string cause;  // of the refusal
    bool no_new_file;   // the directory takes no new file
  };
  // With 0333 the directory cannot be listed, but files in it can still be opened and made by
  // name. The last case gives the user a CSV it may write, 0644 as its owner, so only the
  // directory stands in the way.
  const permission_case cases[] = {
      {"a directory it may write but not read", 0333, 0, 0, "", false},
      {"a CSV it may not write", 0755, 0444, 1, "Permission denied", false},
      {"a directory it may not write", 0555, 0644, 1, "Permission denied",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    if (c.csv_mode != 0) write_file(dir.file(csv_name("0")), kOldCsv);
    give_directory(dir.path, kNobody, c.dir_mode);
    // Set after the ownership, since it is the owner's digit that decides for this user: 0444
    // leaves it no right to write.
    if (c.csv_mode != 0) chmod(dir.file(csv_name("0")).c_str(), c.csv_mode);
    run_options options;
    options.user = kNobody;
    run_result r = run_trcvert({"1", "2", dir.path}, options);
    const std::string csv = dir.file(csv_name("0"));
    std::string message;
    if (c.status != 0) message = open_error(csv, c.cause);
    // The extra line is expected only where the directory is to blame, so a CSV that is itself
    // read-only must not be explained that way.
    if (c.no_new_file)
      message += "The directory " + dir.path +
                 " does not let a new file be made beside the CSV.\n";
    expect_run(r, c.status, message);
    EXPECT_EQ(read_file(csv), c.status == 0 ? "1,2\n" : kOldCsv);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST(CsvReplacement, AnOrdinaryUsersOwnLeftoverItMayOnlyWriteIsTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to a second user needs root";
  // A killed run of a write-only CSV leaves its hidden file with that mode.
  for (mode_t mode : {0200, 0220}) {
    SCOPED_TRACE(mode);
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), kOldCsv);
    write_file(dir.file(hidden_csv_name("0")), "partial");
    give_directory(dir.path, kNobody, 0755);
    ASSERT_EQ(chmod(dir.file(csv_name("0")).c_str(), mode), 0);
    // With 0200 or 0220 even the owner cannot open the file for reading, so a run that asked for
    // read access to check or lock the leftover would be refused.
    ASSERT_EQ(chmod(dir.file(hidden_csv_name("0")).c_str(), mode), 0);
    run_options options;
    options.user = kNobody;
    expect_run(run_trcvert({"1", "2", dir.path}, options), 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), "1,2\n");
    // The new CSV is write-only as well. Its text can be read above because the test itself still
    // runs as root.
    EXPECT_EQ(mode_of(dir.file(csv_name("0"))), mode);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

TEST(CsvReplacement, ADirectoryItMayNotReadStillHoldsASecondRunOff) {
  if (geteuid() != 0) GTEST_SKIP() << "dropping to a second user needs root";
  run_options as_user;
  as_user.user = kNobody;
  // 0300 lets the user make and open files by name but not open the directory for reading, so the
  // second run has to be refused without a readable handle on the directory.
  expect_second_run_refused(
      as_user, as_user, {}, true,
      [](const std::string& dir) { give_directory(dir, kNobody, 0300); });
}

}  // namespace
