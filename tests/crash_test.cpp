// What survives a crash and a hard stop: a file system image is shut down
// at once after a run (what was not on stable storage is lost, as in a
// power cut) and mounted again; runs are ended by coreutils' timeout, which
// signals the run and then its whole group.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kOldCsv = "9,9,9\n8,8,8\n";

// Whether the file holds exactly `expected`; where not, its size and the
// first byte that differs, not a megabyte of text.
::testing::AssertionResult holds(const std::string& path,
                                 const std::string& expected) {
  const std::string text = file_exists(path) ? read_file(path) : "";
  if (text == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < text.size() && at < expected.size() && text[at] == expected[at])
    ++at;
  return ::testing::AssertionFailure()
         << path << " holds " << text.size() << " bytes, not "
         << expected.size() << "; they differ from byte " << at;
}

// A file system made in an image file and mounted through a loop device,
// unmounted (which frees the loop device) and removed at the end.
// `skip_reason` says why none could be had.
struct loop_file_system {
  scratch_dir scratch;
  std::string image = scratch.file("image");
  std::string mount_point = scratch.file("mnt");
  std::string options;
  bool mounted = false;
  std::string skip_reason;

  loop_file_system(const std::string& type, const std::string& mount_options,
                   long size_mib)
      : options(mount_options.empty() ? "loop" : "loop," + mount_options) {
    const std::string mkfs = system_tool("mkfs." + type);
    if (geteuid() != 0) {
      skip_reason = "mounting a file system image needs root";
    } else if (mkfs.empty()) {
      skip_reason = "mkfs." + type + " is not installed";
    } else if (system_tool("xfs_io").empty()) {
      skip_reason =
          "xfs_io (xfsprogs), which shuts a file system down, is "
          "not installed";
    } else if (truncate_image(size_mib) != 0 ||
               run_quietly({mkfs, "-q", image}) != 0) {
      skip_reason = "mkfs." + type + " failed on a " +
                    std::to_string(size_mib) + " MiB image";
    } else if (chmod(scratch.path.c_str(), 0755) != 0 ||
               mkdir(mount_point.c_str(), 0755) != 0 || !mount()) {
      skip_reason = "cannot mount the " + type +
                    " image through a loop device (-o " + options + ")";
    }
  }
  ~loop_file_system() {
    if (mounted) unmount();
  }
  loop_file_system(const loop_file_system&) = delete;
  loop_file_system& operator=(const loop_file_system&) = delete;

  int truncate_image(long size_mib) {
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = fd < 0 ? -1 : ftruncate(fd, size_mib << 20);
    if (fd >= 0) close(fd);
    return rc;
  }
  bool mount() {
    mounted = run_quietly({system_tool("mount"), "-o", options, image,
                           mount_point}) == 0;
    return mounted;
  }
  bool unmount() {
    mounted = run_quietly({system_tool("umount"), mount_point}) != 0;
    return !mounted;
  }
  // What a power cut does: everything not yet on stable storage is gone,
  // and every later write fails. `command` is "shutdown -f", which first
  // writes out the journal (the names and sizes committed so far, not the
  // data), or "shutdown", which loses what the journal holds in memory too.
  bool shut_down(const char* command = "shutdown -f") {
    return run_quietly(
               {system_tool("xfs_io"), "-x", "-c", command, mount_point}) == 0;
  }
  // Everything written so far on stable storage.
  void sync_all() {
    int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(syncfs(fd), 0);
    close(fd);
  }
  std::string file(const std::string& name) const {
    return mount_point + "/" + name;
  }
};

// Shut down, unmounted and mounted again: what a reboot finds.
void crash_and_remount(loop_file_system& fs, const char* command) {
  EXPECT_TRUE(fs.shut_down(command));
  ASSERT_TRUE(fs.unmount());
  ASSERT_TRUE(fs.mount());
}

struct crash_fs_case {
  const char* type;
  const char* mount_options;
  long size_mib;  // the smallest that mkfs takes
};

// XFS, and ext4 mounted without its flush of a file renamed over another.
const crash_fs_case kCrashFileSystems[] = {
    {"xfs", "", 300},
    {"ext4", "noauto_da_alloc", 64},
};

// How the run stands towards the CSV.
struct crash_run_case {
  const char* name;
  std::string program;
  bool old_csv;     // a CSV is there to be replaced
  int user;         // who converts: -1 root, or a user who owns nothing
  mode_t dir_mode;  // the directory's, which that user owns
};

std::vector<crash_run_case> crash_runs() {
  return {
      {"trcvert replaces the CSV", TRCVERT_BINARY, true, -1, 0755},
      {"trcvert-chunks replaces the CSV", TRCVERT_CHUNKS_BINARY, true, -1,
       0755},
      {"trcvert makes a new CSV", TRCVERT_BINARY, false, -1, 0755},
      {"in a directory the user may write but not read", TRCVERT_BINARY, true,
       kNobody, 0300},
  };
}

// Runs `body` on each of kCrashFileSystems that can be had here, mounted
// fresh; returns the ones that could not, and why (empty when none).
std::string on_each_crash_file_system(
    const std::function<void(loop_file_system&)>& body) {
  std::string left_out;
  for (const auto& f : kCrashFileSystems) {
    SCOPED_TRACE(f.type);
    loop_file_system fs(f.type, f.mount_options, f.size_mib);
    if (fs.skip_reason.empty())
      body(fs);
    else
      left_out += std::string(f.type) + ": " + fs.skip_reason + "; ";
  }
  return left_out;
}

std::vector<std::string> counts_for(const std::string& program) {
  if (program == TRCVERT_CHUNKS_BINARY) return {"300", "1000", "", "40"};
  return {"300", "1000", ""};
}

TEST(CrashConsistency, ACrashRightAfterASuccessfulRunFindsTheExactNewCsv) {
  const std::string data = pseudo_random_bytes(300 * 1000, 11);
  const std::string expected = reference_csv(data, 300, 1000);
  const auto crash_on = [&](loop_file_system& fs) {
    for (const auto& c : crash_runs()) {
      for (const char* crash : {"shutdown -f", "shutdown"}) {
        SCOPED_TRACE(std::string(c.name) + ", " + crash);
        const std::string dir = fs.file(std::string(c.name) + ", " + crash);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        write_file(dir + "/" + bin_name("0"), data);
        if (c.old_csv) write_file(dir + "/" + csv_name("0"), kOldCsv);
        for (const auto& name : {std::string(), bin_name("0"), csv_name("0")}) {
          if (c.user >= 0 && file_exists(dir + "/" + name)) {
            EXPECT_EQ(lchown((dir + "/" + name).c_str(), c.user, c.user), 0);
          }
        }
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        fs.sync_all();
        run_options options;
        options.program = c.program;
        options.user = c.user;
        std::vector<std::string> args = counts_for(c.program);
        args[2] = dir;
        expect_run(run_trcvert(args, options), 0, "");
        crash_and_remount(fs, crash);
        EXPECT_TRUE(holds(dir + "/" + csv_name("0"), expected));
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
      }
    }
  };
  const std::string left_out = on_each_crash_file_system(crash_on);
  if (!left_out.empty()) GTEST_SKIP() << left_out;
}

TEST(CrashConsistency, ACrashBeforeTheRenameFindsTheExactOldCsv) {
  const std::string data = pseudo_random_bytes(300 * 1000, 12);
  const auto crash_on = [&](loop_file_system& fs) {
    for (const std::string program : {TRCVERT_BINARY, TRCVERT_CHUNKS_BINARY}) {
      SCOPED_TRACE(program);
      const std::string dir = fs.file(program == TRCVERT_BINARY ? "a" : "b");
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      const std::string old_csv = reference_csv(data, 200, 1000);
      write_file(dir + "/" + csv_name("0"), old_csv);
      // The input never ends: the run is writing when the machine goes.
      const std::string bin = dir + "/" + bin_name("0");
      ASSERT_EQ(mkfifo(bin.c_str(), 0600), 0);
      int feed = open(bin.c_str(), O_RDWR);
      fs.sync_all();
      // Less than the pipe holds, so that the write does not wait.
      ASSERT_EQ(write(feed, data.data(), 60 * 1000), 60 * 1000);
      run_options options;
      options.program = program;
      options.while_running = [&](int pid) {
        EXPECT_TRUE(wait_for_hidden_csv(dir));
        EXPECT_TRUE(fs.shut_down());
        kill(pid, SIGKILL);
      };
      std::vector<std::string> args = counts_for(program);
      args[2] = dir;
      run_result r = run_trcvert(args, options);
      close(feed);
      // Killed, or it saw its writes fail once the file system went and
      // ended with the write error first: either way mid-write.
      EXPECT_TRUE(r.signal == SIGKILL || r.exit_status == 1)
          << "signal " << r.signal << ", status " << r.exit_status;
      ASSERT_TRUE(fs.unmount());
      ASSERT_TRUE(fs.mount());
      EXPECT_TRUE(holds(dir + "/" + csv_name("0"), old_csv));
      // Whatever the stopped run left under its hidden name is taken over.
      ASSERT_EQ(unlink(bin.c_str()), 0);
      write_file(bin, data);
      run_options again;
      again.program = program;
      expect_run(run_trcvert(args, again), 0, "");
      EXPECT_TRUE(
          holds(dir + "/" + csv_name("0"), reference_csv(data, 300, 1000)));
      EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
    }
  };
  const std::string left_out = on_each_crash_file_system(crash_on);
  if (!left_out.empty()) GTEST_SKIP() << left_out;
}

// coreutils' timeout signals the run, then the process group it is in, so
// that the second signal may come while the first one's handler is still
// at work. Twenty rounds, ten for each program, give that race its
// chances; each lasts the 0.2 s that timeout waits, about 4 s in all.
TEST(HardStop, ATimeoutThatSignalsTheRunAndItsGroupLeavesTheOldCsv) {
  const std::string timeout = system_tool("timeout");
  if (timeout.empty()) GTEST_SKIP() << "coreutils' timeout is not installed";
  for (int round = 0; round < 20; ++round) {
    const bool chunks = round % 2 == 1;
    SCOPED_TRACE((chunks ? "trcvert-chunks, round " : "trcvert, round ") +
                 std::to_string(round));
    scratch_dir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    write_file(dir.file(csv_name("0")), kOldCsv);
    // An input that never ends holds the run until timeout ends it.
    ASSERT_EQ(mkfifo(dir.file(bin_name("0")).c_str(), 0600), 0);
    int feed = open(dir.file(bin_name("0")).c_str(), O_RDWR);
    const std::string data = pseudo_random_bytes(50 * 1000, 3);
    ASSERT_EQ(write(feed, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    run_options options;
    options.command_prefix = {timeout, "0.2"};
    if (chunks) options.program = TRCVERT_CHUNKS_BINARY;
    std::vector<std::string> args = {"900", "100", dir.path};
    if (chunks) args.push_back("100");
    run_result r = run_trcvert(args, options);
    close(feed);
    EXPECT_EQ(r.exit_status, 124) << "timeout did not end the run";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))), kOldCsv);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
  }
}

}  // namespace
