// The CSV's room on its file system: a file system that counts no blocks
// (ramfs), runs that each fit alone but not all together, and the room a
// run reserved past its text.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using CsvRoom = contract_test;

// A fresh file system of `type` mounted over a scratch directory, and
// unmounted at the end; `skip_reason` says why where none can be mounted.
struct mounted_file_system {
  scratch_dir dir;
  std::string skip_reason;
  mounted_file_system(const char* type, const std::string& options) {
    if (mount(type, dir.path.c_str(), type, 0,
              options.empty() ? nullptr : options.c_str()) != 0)
      skip_reason =
          std::string("cannot mount a ") + type + ": " + std::strerror(errno);
  }
  ~mounted_file_system() {
    if (skip_reason.empty()) umount(dir.path.c_str());
  }
  mounted_file_system(const mounted_file_system&) = delete;
  mounted_file_system& operator=(const mounted_file_system&) = delete;
};

// ramfs counts no blocks (statvfs says 0 of 0 are free): there is no room
// to check, and the CSV is converted there as on tmpfs.
TEST_P(CsvRoom, ACsvOnAFileSystemThatCountsNoBlocksIsConverted) {
  mounted_file_system ramfs("ramfs", "");
  if (!ramfs.skip_reason.empty()) GTEST_SKIP() << ramfs.skip_reason;
  const scratch_dir& dir = ramfs.dir;
  const std::string data = pseudo_random_bytes(1000 * 3000, 8);
  write_file(dir.file(bin_name("1")), data);
  write_file(dir.file(csv_name("1")), "old\n");
  expect_run(run({"1000", "3000", dir.path}), 0, "");
  EXPECT_EQ(read_file(dir.file(csv_name("1"))),
            reference_csv(data, 1000, 3000));
  EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
}

// The pages of a CSV on ramfs are its only copy, as on tmpfs: its text
// counts against the memory the run can obtain. 70 MB of "255," do not
// fit beside the rows in 256 MiB; 70 MB of "0," do.
TEST_P(CsvRoom, ACsvOnRamfsCountsAsMemory) {
#ifdef TRCVERT_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator and shadow take memory the "
                  "figure counts for malloc";
#endif
  mounted_file_system ramfs("ramfs", "");
  if (!ramfs.skip_reason.empty()) GTEST_SKIP() << ramfs.skip_reason;
  memory_cgroup cgroup(256 << 20);
  if (cgroup.procs.empty()) GTEST_SKIP() << cgroup.skip_reason;
  const scratch_dir& dir = ramfs.dir;
  run_options inside;
  inside.cgroup_procs = cgroup.procs;
  std::vector<std::string> args = {"70", "1000000", dir.path};
  if (chunked()) args.push_back("10");
  for (const char byte : {'\xff', '\0'}) {
    SCOPED_TRACE(static_cast<int>(byte));
    write_file(dir.file(bin_name("0")),
               std::string(size_t{70} * 1000000, byte));
    const run_result r = run(args, inside);
    unlink(dir.file(bin_name("0")).c_str());
    EXPECT_EQ(r.signal, 0) << "killed";
    EXPECT_EQ(cgroup.oom_kills(), 0u);
    EXPECT_EQ(hidden_csv_files(dir.path), std::vector<std::string>{});
    if (byte != '\0') {
      expect_refusal(r, "70", "1000000");
      EXPECT_FALSE(file_exists(dir.file(csv_name("0"))));
      continue;
    }
    expect_run(r, 0, "");
    EXPECT_EQ(read_file(dir.file(csv_name("0"))).size(), 140000000u);
    // The cgroup is charged for the CSV's pages until it is gone.
    unlink(dir.file(csv_name("0")).c_str());
  }
}

// Three runs started at once in `dir`, on a file system whose room left to
// all (statvfs's f_bavail) is R, each of about R / 7.78 random samples
// (3.57 bytes of text a sample, 4 at most): any two fit, even the first
// reserving its most beside the second's exact text (7.57 / 7.78 of R),
// but not all three (10.7 / 7.78). Whatever the order they come in, two
// convert, exact, and the third is refused before it writes a byte, with
// the figures of the disk's refusal; none fails as it writes, none leaves a
// partial CSV. trcvert-chunks reserves the most the first run's text can
// take (8 / 7.78 of R, more than the rest); the second finds less room
// than that and counts its text exactly.
void expect_the_runs_that_fit_to_convert(const std::string& dir, uint64_t room,
                                         const run_options& program) {
  // The inputs lie elsewhere, behind links that take no room there.
  scratch_dir elsewhere;
  const uint64_t samples = room * 100 / 778 / 6000 * 6000;
  struct run_case {
    std::string k;
    std::vector<std::string> args;
    std::string data;
  };
  std::vector<run_case> runs;
  for (uint32_t k = 1; k <= 3; ++k) {
    const std::string n_samples = std::to_string(samples / (k * 1000));
    runs.push_back({std::to_string(k),
                    {std::to_string(k * 1000), n_samples, dir},
                    pseudo_random_bytes(samples, 40 + k)});
  }
  for (const run_case& c : runs) {
    write_file(elsewhere.file(bin_name(c.k)), c.data);
    ASSERT_EQ(symlink(elsewhere.file(bin_name(c.k)).c_str(),
                      (dir + "/" + bin_name(c.k)).c_str()),
              0);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<run_result> results(runs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i)
      threads.emplace_back(
          [&, i] { results[i] = run_trcvert(runs[i].args, program); });
    for (std::thread& t : threads) t.join();
    int converted = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      const run_case& c = runs[i];
      const run_result& r = results[i];
      const std::string csv = dir + "/" + csv_name(c.k);
      SCOPED_TRACE(c.args[0] + " x " + c.args[1] + ": " + described(r));
      if (r.exit_status == 0) {
        ++converted;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(csv) == reference_csv(c.data,
                                                    std::stoi(c.args[0]),
                                                    std::stoi(c.args[1])))
            << "the CSV is not the exact one";
        continue;
      }
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out.rfind(write_error(csv, "") + "It needs at least ", 0),
                0u);
      EXPECT_EQ(r.out.find("Cause:"), std::string::npos);
      EXPECT_FALSE(file_exists(csv));
    }
    EXPECT_EQ(converted, 2);
    EXPECT_EQ(hidden_csv_files(dir), std::vector<std::string>{});
    for (const run_case& c : runs) unlink((dir + "/" + csv_name(c.k)).c_str());
  }
}

// What statvfs leaves to all on the file system of `path`, in bytes.
uint64_t room_left_to_all(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return 0;
  return fs.f_bavail * fs.f_frsize;
}

TEST_P(CsvRoom, OfRunsThatCannotAllFitOnATmpfsThoseThatFitConvert) {
  mounted_file_system tmpfs("tmpfs", "size=45568k");
  if (!tmpfs.skip_reason.empty()) GTEST_SKIP() << tmpfs.skip_reason;
  expect_the_runs_that_fit_to_convert(
      tmpfs.dir.path, room_left_to_all(tmpfs.dir.path), with_program());
}

TEST_P(CsvRoom, OfRunsThatCannotAllFitOnExt4ThoseThatFitConvert) {
  loop_file_system fs(64, {"-q", "-F", "-m", "0"});
  if (fs.mount_point.empty()) GTEST_SKIP() << fs.skip_reason;
  expect_the_runs_that_fit_to_convert(
      fs.mount_point, room_left_to_all(fs.mount_point), with_program());
}

// A run that reserved more than its text took (trcvert-chunks reserves the
// most a text can take, 4 bytes a sample, where that fits) gives the rest
// back: the CSV keeps no blocks past its end, on a disk and on tmpfs.
TEST_P(CsvRoom, ACsvKeepsNoRoomPastItsText) {
  const std::string data = pseudo_random_bytes(3000000, 12);
  for (const char* parent : {"", "/dev/shm"}) {
    if (parent[0] != '\0' && !shm_is_tmpfs()) continue;
    SCOPED_TRACE(parent[0] != '\0' ? parent : "the scratch directory");
    scratch_dir dir(parent);
    write_file(dir.file(bin_name("1")), data);
    expect_run(run({"1000", "3000", dir.path}), 0, "");
    struct stat st {};
    ASSERT_EQ(stat(dir.file(csv_name("1")).c_str(), &st), 0);
    // 10.7 MB of text, 12 MB at most: room for the text and its last
    // block, and the file system's own blocks that map it.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size),
              reference_csv(data, 1000, 3000).size());
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512,
              static_cast<uint64_t>(st.st_size) + (uint64_t{256} << 10));
  }
}

INSTANTIATE_TEST_SUITE_P(, CsvRoom, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
