// The CSV file's three modes through open, commit and discard, called in
// this process: a replacement keeps the old CSV until its commit, a file
// written in place keeps its inode, a stream is written as it is; and what
// stands at the hidden name, or a directory that takes no new file, is a
// refusal that changes nothing.

#include "csv_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kOldCsv = "9,9,9\n";
const std::string kNewCsv = "1,2\n";

// A directory with the binary trace file open, as the driver has it when it
// opens the CSV.
struct csv_fixture {
  scratch_dir dir;
  int input_fd = -1;
  csv_fixture() {
    write_file(dir.file(bin_name("1")), "\x01\x02");
    input_fd = open(dir.file(bin_name("1")).c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~csv_fixture() { close(input_fd); }
  std::string csv() const { return dir.file(csv_name("1")); }
  std::string hidden() const { return dir.file(hidden_csv_name("1")); }
  csv_open_result open_csv() const { return open_csv_file(csv(), input_fd); }
};

void write_text(csv_file& csv, const std::string& text) {
  ASSERT_EQ(begin_csv_text(csv), 0);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), csv.out), text.size());
  ASSERT_EQ(std::fflush(csv.out), 0);
}

// Ends the CSV as a run does: committed, or discarded.
void end_csv(csv_file& csv, bool commit) {
  if (commit) {
    EXPECT_EQ(commit_csv_file(csv), 0);
  } else {
    discard_csv_file(csv);
  }
}

// Opened to be written in place, as `mode`: no hidden file, no directory
// kept.
void expect_in_place(const csv_open_result& r, csv_mode mode) {
  EXPECT_EQ(r.refusal, csv_refusal::none) << std::strerror(r.error);
  EXPECT_EQ(r.csv.mode, mode);
  EXPECT_EQ(r.csv.hidden_name, "");
  EXPECT_EQ(r.csv.dir_fd, -1);
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(CsvFile, AReplacementKeepsTheOldCsvUntilItsCommit) {
  for (const bool commit : {true, false}) {
    for (const bool old_csv : {true, false}) {
      SCOPED_TRACE(std::string(commit ? "commit" : "discard") +
                   (old_csv ? ", over an old CSV" : ", a new CSV"));
      csv_fixture f;
      if (old_csv) write_file(f.csv(), kOldCsv);
      csv_open_result r = f.open_csv();
      ASSERT_EQ(r.refusal, csv_refusal::none) << std::strerror(r.error);
      EXPECT_EQ(r.csv.mode, csv_mode::replacement);
      EXPECT_EQ(r.csv.hidden_name, hidden_csv_name("1"));
      write_text(r.csv, kNewCsv);
      // The text is in the hidden file alone until the commit.
      EXPECT_EQ(read_file(f.hidden()), kNewCsv);
      EXPECT_EQ(file_exists(f.csv()), old_csv);
      if (old_csv) {
        EXPECT_EQ(read_file(f.csv()), kOldCsv);
      }
      end_csv(r.csv, commit);
      EXPECT_EQ(r.csv.out, nullptr);
      EXPECT_EQ(r.csv.dir_fd, -1);
      EXPECT_EQ(hidden_csv_files(f.dir.path), std::vector<std::string>{});
      if (commit) {
        EXPECT_EQ(read_file(f.csv()), kNewCsv);
      } else if (old_csv) {
        EXPECT_EQ(read_file(f.csv()), kOldCsv);
      } else {
        EXPECT_FALSE(file_exists(f.csv()));
      }
    }
  }
}

// A CSV that is a mount point cannot be renamed over: it is written in
// place, emptied only once its text begins, and keeps its inode.
TEST(CsvFile, AFileWrittenInPlaceKeepsItsInodeAndIsEmptiedOnlyForText) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a file over the CSV needs root";
  struct in_place_case {
    const char* name;
    bool text;    // text is written before the end
    bool commit;  // else discarded
    std::string after;
  };
  const in_place_case cases[] = {
      {"text, committed", true, true, kNewCsv},
      {"no text, committed: an empty CSV", false, true, ""},
      {"no text, discarded: the old CSV whole", false, false, kOldCsv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    csv_fixture f;
    scratch_dir elsewhere;
    write_file(elsewhere.file("bound.csv"), kOldCsv);
    write_file(f.csv(), "");
    if (mount(elsewhere.file("bound.csv").c_str(), f.csv().c_str(), nullptr,
              MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind a file: " << std::strerror(errno);
    const ino_t before = inode_of(f.csv());
    csv_open_result r = f.open_csv();
    expect_in_place(r, csv_mode::in_place);
    EXPECT_FALSE(csv_file_in_memory(r.csv));
    // Opened, it is still the old CSV.
    EXPECT_EQ(read_file(f.csv()), kOldCsv);
    if (r.refusal == csv_refusal::none) {
      if (c.text) write_text(r.csv, kNewCsv);
      end_csv(r.csv, c.commit);
    }
    const std::string text = read_file(f.csv());
    const ino_t after = inode_of(f.csv());
    umount(f.csv().c_str());
    EXPECT_EQ(text, c.after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(hidden_csv_files(f.dir.path), std::vector<std::string>{});
  }
}

// A named pipe as the CSV: written as it is, nothing to empty or flush to
// storage, no hidden file.
TEST(CsvFile, AStreamIsWrittenAsItIs) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "discard");
    csv_fixture f;
    ASSERT_EQ(mkfifo(f.csv().c_str(), 0600), 0);
    int reader = open(f.csv().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    csv_open_result r = f.open_csv();
    expect_in_place(r, csv_mode::stream);
    ASSERT_NE(r.csv.out, nullptr);
    EXPECT_EQ(hidden_csv_files(f.dir.path), std::vector<std::string>{});
    write_text(r.csv, kNewCsv);
    end_csv(r.csv, commit);
    EXPECT_EQ(r.csv.out, nullptr);
    // The pipe took the text, and was closed: the reader sees its end.
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got),
              static_cast<ssize_t>(kNewCsv.size()));
    EXPECT_EQ(std::string(got), kNewCsv);
    EXPECT_EQ(read(reader, got, sizeof got), 0);
    close(reader);
  }
}

// What open_csv_file answered, as a child process can send it back.
struct open_outcome {
  csv_refusal refusal = csv_refusal::none;
  int error = 0;
  char in_the_way[512] = {};
};

open_outcome outcome_of(const csv_open_result& r) {
  open_outcome o;
  o.refusal = r.refusal;
  o.error = r.error;
  std::snprintf(o.in_the_way, sizeof o.in_the_way, "%s", r.in_the_way.c_str());
  return o;
}

// Opens the fixture's CSV as `user` (-1: as this process is) and discards
// whatever was opened.
open_outcome open_as(const csv_fixture& f, int user) {
  if (user < 0) {
    csv_open_result r = f.open_csv();
    discard_csv_file(r.csv);
    return outcome_of(r);
  }
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (setgid(static_cast<gid_t>(user)) != 0 ||
        setuid(static_cast<uid_t>(user)) != 0)
      _exit(1);
    csv_open_result r = f.open_csv();
    discard_csv_file(r.csv);
    const open_outcome o = outcome_of(r);
    _exit(write(report[1], &o, sizeof o) == sizeof o ? 0 : 1);
  }
  close(report[1]);
  open_outcome o;
  if (read(report[0], &o, sizeof o) != sizeof o) o.error = -1;
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return o;
}

// What stands at the hidden name and is no leftover this run may remove:
// the refusal names it, and it stays with what it holds; so does the old
// CSV.
TEST(CsvFile, WhatTheRunCannotRemoveAtTheHiddenNameIsInTheWay) {
  struct in_the_way_case {
    const char* name;
    int user;   // who converts; -1 for this process
    int error;  // what removing it met
    bool directory;
  };
  const in_the_way_case cases[] = {
      {"a directory", -1, EISDIR, true},
      {"another user's leftover in a sticky directory", kNobody, EPERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user >= 0 && geteuid() != 0)
      GTEST_SKIP() << "converting as a second user needs root";
    csv_fixture f;
    write_file(f.csv(), kOldCsv);
    const std::string kept = c.directory ? f.hidden() + "/kept" : f.hidden();
    if (c.directory) {
      ASSERT_EQ(mkdir(f.hidden().c_str(), 0755), 0);
    }
    write_file(kept, "kept");
    if (c.user >= 0) {
      // No old CSV: one of another user's is written in place, without a
      // hidden file.
      ASSERT_EQ(unlink(f.csv().c_str()), 0);
      ASSERT_EQ(chmod(f.dir.path.c_str(), 01777), 0);
    }
    const open_outcome o = open_as(f, c.user);
    EXPECT_EQ(o.refusal, csv_refusal::hidden_name_in_way);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(std::string(o.in_the_way), f.hidden());
    EXPECT_EQ(read_file(kept), "kept");
    if (c.user < 0) {
      EXPECT_EQ(read_file(f.csv()), kOldCsv);
    } else {
      EXPECT_FALSE(file_exists(f.csv()));
    }
  }
}

// A directory that takes no new file (its mode for a user; a read-only file
// system for root) is refused as such, whatever stands at the hidden name.
// (An old CSV there is one this user may not write, which is refused
// before the hidden name is asked for.)
TEST(CsvFile, ADirectoryThatTakesNoNewFileIsNoHiddenFile) {
  const struct {
    const char* name;
    int (*make)(const std::string& hidden);  // null: nothing
  } cases[] = {
      {"nothing at the hidden name", nullptr},
      {"a directory at the hidden name",
       [](const std::string& hidden) { return mkdir(hidden.c_str(), 0755); }},
      {"a file a killed run left",
       [](const std::string& hidden) {
         write_file(hidden, "partial");
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    csv_fixture f;
    if (c.make != nullptr) {
      ASSERT_EQ(c.make(f.hidden()), 0);
    }
    bool mounted = false;
    int refusing = EACCES;
    if (geteuid() == 0) {
      if (mount(f.dir.path.c_str(), f.dir.path.c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        GTEST_SKIP() << "cannot bind a directory: " << std::strerror(errno);
      mounted = true;
      ASSERT_EQ(mount(nullptr, f.dir.path.c_str(), nullptr,
                      MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0);
      refusing = EROFS;
    } else {
      ASSERT_EQ(chmod(f.dir.path.c_str(), 0555), 0);
    }
    csv_open_result r = f.open_csv();
    const bool hidden_kept = file_exists(f.hidden()) == (c.make != nullptr);
    if (mounted) umount(f.dir.path.c_str());
    chmod(f.dir.path.c_str(), 0755);
    EXPECT_EQ(r.refusal, csv_refusal::no_hidden_file);
    EXPECT_EQ(r.error, refusing);
    EXPECT_EQ(r.directory, f.dir.path);
    EXPECT_TRUE(hidden_kept);
    EXPECT_FALSE(file_exists(f.csv()));
  }
}

}  // namespace
