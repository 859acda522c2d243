// Names in a directory others share: in a sticky directory that others may
// write, another user's symlink at the CSV's or the binary file's name, or
// anywhere along the links after it, is not followed; a CSV that is or
// leads to a disk is never written; another user's leftover at the hidden
// name is told as what it is; a loop of links at the CSV's name ends as an
// open error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using SharedDirectory = contract_test;

const std::string kOld = "9,9,9\n8,8,8\n";

std::string not_followed(const std::string& link) {
  return "The symlink " + link +
         " belongs to another user in a shared directory and is not "
         "followed.\n";
}

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A file that only root may read, as /etc/shadow.
void write_secret(const std::string& path) {
  write_file(path, "root:secret\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

// A link at the CSV's name (`at_bin` false) or the binary file's, in a
// directory of `dir_mode` owned by root, made by `link_owner` (-1: root)
// and followed by `user` (-1: root) only where the rule allows it.
struct link_case {
  const char* name;
  mode_t dir_mode;
  int link_owner;
  int user;
  bool at_bin;
  bool second_hop;  // the user's own link first, in a private directory
  bool followed;
};

TEST_P(SharedDirectory, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "links of another owner and a second user need root";
  const link_case cases[] = {
      {"another user's link at the CSV's name", 01777, kNobody, -1, false,
       false, false},
      {"in a sticky directory its group may write", 01770, kNobody, -1, false,
       false, false},
      {"another user's link at the .bin's name", 01777, kNobody, -1, true,
       false, false},
      {"another user's link after the user's own", 01777, kNobody, -1, false,
       true, false},
      {"the user's own link", 01777, kNobody, kNobody, false, false, true},
      {"the directory owner's link", 01777, -1, kNobody, false, false, true},
      {"in a sticky directory only its owner writes", 01755, kNobody, -1, false,
       false, true},
      {"in a shared directory without the sticky bit", 0777, kNobody, -1, false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir shared;
    scratch_dir elsewhere;
    scratch_dir mine;  // the user's private directory, for a first link
    const std::string bin = shared.file(bin_name("0"));
    const std::string csv = shared.file(csv_name("0"));
    const std::string target = elsewhere.file("target");
    std::string link = c.at_bin ? bin : csv;
    if (c.at_bin) {
      write_secret(target);
    } else {
      write_file(bin, "\x01\x02");
      ASSERT_EQ(chmod(bin.c_str(), 0644), 0);
      write_file(target, kOld);
    }
    if (c.second_hop) {
      // The CSV's name is a link of the user's own to a name in the shared
      // directory, which is another user's link.
      ASSERT_EQ(
          symlink(shared.file("planted").c_str(), mine.file("csv").c_str()), 0);
      ASSERT_EQ(symlink(mine.file("csv").c_str(), csv.c_str()), 0);
      link = shared.file("planted");
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    if (c.link_owner >= 0) {
      ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    }
    // The target's directory is the user's, where the new CSV is made.
    const int user = c.user >= 0 ? c.user : 0;
    ASSERT_EQ(chown(elsewhere.path.c_str(), user, user), 0);
    ASSERT_EQ(chown(target.c_str(), user, user), 0);
    ASSERT_EQ(chmod(shared.path.c_str(), c.dir_mode), 0);
    run_options options;
    options.user = c.user;
    const run_result r = run({"1", "2", shared.path}, options);
    const std::string named = c.at_bin ? bin : csv;
    if (c.followed) {
      expect_run(r, 0, "");
      EXPECT_EQ(read_file(target), "1,2\n");
    } else {
      expect_run(r, 1, open_error(named, "") + not_followed(link));
      EXPECT_EQ(read_file(target), c.at_bin ? "root:secret\n" : kOld);
    }
    EXPECT_TRUE(is_link(link));
    if (c.at_bin) {
      EXPECT_FALSE(file_exists(csv));
    }
    EXPECT_EQ(hidden_csv_files(shared.path), std::vector<std::string>{});
    EXPECT_EQ(hidden_csv_files(elsewhere.path), std::vector<std::string>{});
  }
}

// A link to a descriptor, which only the kernel can follow (its text is no
// path, as "pipe:[1234]"), still serves as the binary file.
TEST_P(SharedDirectory, ALinkToAnotherProcesssDescriptorServesAsTheInput) {
  scratch_dir dir;
  int feed[2];
  ASSERT_EQ(pipe(feed), 0);
  const std::string data = pseudo_random_bytes(600, 5);
  ASSERT_EQ(write(feed[1], data.data(), data.size()),
            static_cast<ssize_t>(data.size()));
  close(feed[1]);
  const std::string descriptor =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(feed[0]);
  ASSERT_EQ(symlink(descriptor.c_str(), dir.file(bin_name("0")).c_str()), 0);
  const run_result r = run({"20", "30", dir.path});
  close(feed[0]);
  expect_run(r, 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("0"))), reference_csv(data, 20, 30));
}

// A disk, at the CSV's name or behind a link there: refused before it is
// even opened; its first blocks stay as they were.
TEST_P(SharedDirectory, NoCsvIsWrittenIntoABlockDevice) {
  loop_file_system disk(8, {"-q"});
  if (disk.mount_point.empty()) GTEST_SKIP() << disk.skip_reason;
  struct stat mounted {};
  ASSERT_EQ(stat(disk.mount_point.c_str(), &mounted), 0);
  for (const bool behind_a_link : {false, true}) {
    SCOPED_TRACE(behind_a_link ? "behind a link" : "at the CSV's name");
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    const std::string csv = dir.file(csv_name("0"));
    const std::string node = behind_a_link ? dir.file("disk") : csv;
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, mounted.st_dev), 0);
    if (behind_a_link) {
      ASSERT_EQ(symlink("disk", csv.c_str()), 0);
    }
    const std::string before = read_file(node).substr(0, 8192);
    expect_run(run({"1", "2", dir.path}), 1,
               open_error(csv, "") +
                   "It is a block device; no CSV is ever written into a "
                   "disk.\n");
    EXPECT_EQ(read_file(node).substr(0, 8192), before);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

// What a killed run of another user left at the hidden name in a sticky
// directory is theirs to remove: the refusal says so, and that a
// directory there is in the way, and leaves each as it is.
TEST_P(SharedDirectory, AnotherUsersLeftoverAtTheHiddenNameIsToldAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  struct leftover_case {
    const char* name;
    int (*make)(const std::string& hidden);
    bool directory;
  };
  const leftover_case cases[] = {
      {"a file",
       [](const std::string& hidden) {
         write_file(hidden, "partial");
         return chmod(hidden.c_str(), 0644);
       },
       false},
      {"a link",
       [](const std::string& hidden) {
         return symlink("/etc/passwd", hidden.c_str());
       },
       false},
      {"a directory",
       [](const std::string& hidden) { return mkdir(hidden.c_str(), 0755); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir shared;
    write_file(shared.file(bin_name("0")), "\x01\x02");
    ASSERT_EQ(chmod(shared.file(bin_name("0")).c_str(), 0644), 0);
    const std::string hidden = shared.file(hidden_csv_name("0"));
    ASSERT_EQ(c.make(hidden), 0);
    ASSERT_EQ(chmod(shared.path.c_str(), 01777), 0);
    run_options options;
    options.user = kNobody;
    const std::string csv = shared.file(csv_name("0"));
    expect_run(
        run({"1", "2", shared.path}, options), 1,
        c.directory
            ? open_error(csv, "Operation not permitted") + "The directory " +
                  hidden +
                  " is in the way of the new CSV, which is written there "
                  "first; remove it.\n"
            : open_error(csv, "Operation not permitted") + "The file " +
                  hidden +
                  " is another user's, left by an unfinished conversion; its "
                  "owner can remove it, or convert in another directory.\n");
    struct stat st {};
    EXPECT_EQ(lstat(hidden.c_str(), &st), 0);
    EXPECT_FALSE(file_exists(csv));
  }
}

// Links that lead back to themselves, at once or through another: an open
// error with the system's cause, in bounded time, and nothing made.
TEST_P(SharedDirectory, ALoopOfLinksAtTheCsvsNameIsAnOpenError) {
  for (const bool through_another : {false, true}) {
    SCOPED_TRACE(through_another ? "through another link" : "to itself");
    scratch_dir dir;
    write_file(dir.file(bin_name("0")), "\x01\x02");
    const std::string csv = dir.file(csv_name("0"));
    if (through_another) {
      ASSERT_EQ(symlink(csv.c_str(), dir.file("other").c_str()), 0);
      ASSERT_EQ(symlink("other", csv.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(csv_name("0").c_str(), csv.c_str()), 0);
    }
    run_options bounded;
    bounded.while_running = [](int pid) { EXPECT_TRUE(ends_within(pid, 10)); };
    expect_run(run({"1", "2", dir.path}, bounded), 1,
               open_error(csv, "Too many levels of symbolic links"));
    EXPECT_TRUE(is_link(csv));
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(, SharedDirectory,
                         testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
