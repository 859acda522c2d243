// The CSV's room on its file system: a file system that counts no blocks
// (ramfs).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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

INSTANTIATE_TEST_SUITE_P(, CsvRoom, testing::ValuesIn(kContractPrograms),
                         contract_program_name);

}  // namespace
