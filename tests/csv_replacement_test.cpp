// The CSV is replaced whole: a run that fails, is refused or is ended by a
// signal leaves the previous CSV byte for byte and no hidden file; a run
// that succeeds leaves the new CSV with the old one's permissions, behind
// the same symlink, whatever standard output points at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kOldCsv = "9,9,9\n8,8,8\n";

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
  struct failure_case {
    const char* name;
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
         write_file(bin, pseudo_random_bytes(400, 1));
       },
       {"1", "4OO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    c.make_input(dir.file(bin_name("0")));
    write_file(dir.file(csv_name("0")), kOldCsv);
    run_result r = run_trcvert({c.counts[0], c.counts[1], dir.path});
    EXPECT_EQ(r.exit_status, 1) << r.out;
    expect_old_csv_kept(dir, "0");
  }
}

// A CSV on a small file system: one whose least text (2 bytes a sample)
// cannot fit is refused before a byte is written, by both programs alike;
// one whose least fits but whose text does not fails as it writes, after
// the short file's warning that explains it.
TEST(CsvReplacement, AFullDiskLeavesTheOldCsvAndSaysWhy) {
  struct disk_case {
    const char* name;
    const char* size;  // of the small tmpfs
    std::vector<std::string> counts;
    size_t file_bytes;
    std::string (*expected)(const std::string& bin, const std::string& csv);
  };
  const disk_case cases[] = {
      {"the least does not fit", "64k", {"100", "1000"}, 100 * 1000,
       [](const std::string&, const std::string& csv) {
         return write_error(csv, "") +
                "It needs at least 1 MiB on its file system; 0 MiB are "
                "free.\n";
       }},
      {"a count typo", "1m", {"1000", "400000"}, 400 * 1000,
       [](const std::string&, const std::string& csv) {
         return write_error(csv, "") +
                "It needs at least 763 MiB on its file system; 0 MiB are "
                "free.\n";
       }},
      {"the least fits, the text not", "1m", {"1000", "400"}, 300 * 1000,
       [](const std::string& bin, const std::string& csv) {
         return short_warning(bin, 300000, 400000) +
                write_error(csv, "No space left on device");
       }},
  };
  for (const char* program : {TRCVERT_BINARY, TRCVERT_CHUNKS_BINARY}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.name);
      scratch_dir dir;
      scratch_dir small;
      if (mount("tmpfs", small.path.c_str(), "tmpfs", 0,
                (std::string("size=") + c.size).c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
      write_file(dir.file(bin_name(c.counts[0] == "1000" ? "1" : "0")),
                 pseudo_random_bytes(c.file_bytes, 7));
      const std::string k = c.counts[0] == "1000" ? "1" : "0";
      write_file(small.file(csv_name(k)), kOldCsv);
      // The CSV lives on the small file system, behind a link.
      ASSERT_EQ(symlink(small.file(csv_name(k)).c_str(),
                        dir.file(csv_name(k)).c_str()),
                0);
      run_options options;
      options.program = program;
      expect_run(run_trcvert({c.counts[0], c.counts[1], dir.path}, options),
                 1, c.expected(dir.file(bin_name(k)), dir.file(csv_name(k))));
      EXPECT_EQ(read_file(small.file(csv_name(k))), kOldCsv);
      EXPECT_EQ(hidden_csv_files(small.path), std::vector<std::string>{});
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
    int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
    ASSERT_EQ(write(feed, "\x01\x02", 2), 2);
    run_options options;
    bool signalled = false;
    options.while_running = [&](int pid) {
      signalled = signal_once_writing(dir.path, pid, sig);
    };
    run_result r = run_trcvert({"10", "10", dir.path}, options);
    close(feed);
    EXPECT_TRUE(signalled);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.out, "");
    expect_old_csv_kept(dir, "0");
  }
}

TEST(CsvReplacement, TheNewCsvTakesTheOldModeOrTheUmask) {
  scratch_dir dir;
  write_file(dir.file(bin_name("0")), "\x01\x02");
  mode_t old_mask = umask(027);
  expect_run(run_trcvert({"1", "2", dir.path}), 0, "");
  EXPECT_EQ(mode_of(dir.file(csv_name("0"))), 0640u);
  ASSERT_EQ(chmod(dir.file(csv_name("0")).c_str(), 0604), 0);
  expect_run(run_trcvert({"2", "1", dir.path}), 0, "");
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
  run_options options;
  options.stdout_to = stdout_target::file;
  options.stdout_path = dir.file(csv_name("0"));
  // The short file's warning goes to the CSV's old inode, not into the text.
  run_result r = run_trcvert({"2", "2", dir.path}, options);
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
  const std::string stale = dir.file("." + csv_name("0") + ".Ab12Cd");
  write_file(stale, "left by a killed run");
  // Held by another process, it stands for a running conversion.
  int held = open(stale.c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  expect_run(run_trcvert({"1", "2", dir.path}), 1,
             open_error(dir.file(csv_name("0")), "") +
                 "Another conversion is writing it.\n");
  EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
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
  if (mount("tmpfs", second.path.c_str(), "tmpfs", 0, "size=64k") != 0) {
    umount(first.path.c_str());
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // The first file made on each fresh file system: the same inode number.
  write_file(first.file(bin_name("0")), "\x01\x02");
  write_file(second.file("target.csv"), kOldCsv);
  struct stat bin {};
  struct stat csv {};
  ASSERT_EQ(stat(first.file(bin_name("0")).c_str(), &bin), 0);
  ASSERT_EQ(stat(second.file("target.csv").c_str(), &csv), 0);
  ASSERT_EQ(symlink(second.file("target.csv").c_str(),
                    first.file(csv_name("0")).c_str()),
            0);
  if (bin.st_ino == csv.st_ino) {
    expect_run(run_trcvert({"1", "2", first.path}), 0, "");
    EXPECT_EQ(read_file(second.file("target.csv")), "1,2\n");
  }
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
  if (geteuid() == 0) {
    // Root writes any directory: a read-only file system takes no file.
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted = true;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    write_file(dir.file(csv_name("0")), kOldCsv);
    ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                    "size=64k"),
              0);
    cause = "Read-only file system";
  } else {
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
  }
  expect_run(run_trcvert({"1", "2", dir.path}), 1,
             open_error(dir.file(csv_name("0")), cause));
  expect_old_csv_kept(dir, "0");
  if (mounted) umount(dir.path.c_str());
  chmod(dir.path.c_str(), 0755);
}

}  // namespace
