/*
 * Checks how many processors a process may use, from two sources: the scheduler's affinity mask
 * and the cgroup CPU quota. The quota tests build small trees of proc and cgroup files in a
 * scratch directory and hand their two roots to the code under test, so the results do not depend
 * on the cgroup of the machine running them. The affinity tests use the real mask of the calling
 * thread, and the one that narrows it puts it back before checking its result.
 */
#include "usable_processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

// Fixture trees of /proc and /sys/fs/cgroup files: "proc/..." and
// "cgroup/..." relative to a scratch directory.
struct quota_case {
  const char* name;
  // Pairs of relative path and file text; an empty list leaves even the proc and cgroup
  // directories absent.
  std::vector<std::pair<std::string, std::string>> files;
  int processors;  // the quota in whole processors, or kNoProcessorQuota
};

TEST(CgroupProcessorQuota, TakesTheTightestQuotaUpToTheRoot) {
  const int kNone = kNoProcessorQuota;
  // A quota is runtime divided by period, and the smallest along the path wins: in the nested case
  // with the tighter parent, the step says max (no bound), the job 300000 / 100000 = 3 and the
  // root 1600000 / 100000 = 16, so 3 is expected.
  const quota_case cases[] = {
      {"no cgroup file at all", {}, kNone},
      {"v2, no quota",
       {{"proc/self/cgroup", "0::/job\n"},
        {"cgroup/job/cpu.max", "max 100000\n"}},
       kNone},
      {"v2, four processors",
       {{"proc/self/cgroup", "0::/job\n"},
        {"cgroup/job/cpu.max", "400000 100000\n"}},
       4},
      {"v2, a part processor rounds down",
       {{"proc/self/cgroup", "0::/job\n"},
        {"cgroup/job/cpu.max", "250000 100000\n"}},
       2},
      {"v2, less than one processor is one",
       {{"proc/self/cgroup", "0::/job\n"},
        {"cgroup/job/cpu.max", "50000 100000\n"}},
       1},
      {"v2, nested: the parent is the tighter",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"cgroup/job/step/cpu.max", "max 100000\n"},
        {"cgroup/job/cpu.max", "300000 100000\n"},
        {"cgroup/cpu.max", "1600000 100000\n"}},
       3},
      {"v2, nested: the child is the tighter",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"cgroup/job/step/cpu.max", "200000 100000\n"},
        {"cgroup/job/cpu.max", "800000 100000\n"}},
       2},
      {"v2, a container: its cgroup is the mount's root",
       {{"proc/self/cgroup", "0::/\n"}, {"cgroup/cpu.max", "600000 100000\n"}},
       6},
      {"v2, an unreadable file sets no bound",
       {{"proc/self/cgroup", "0::/job\n"}, {"cgroup/job/cpu.max", "garbage\n"}},
       kNone},
      {"v1, cpu controller with its own mount",
       {{"proc/self/cgroup", "4:memory:/x\n2:cpu:/slurm/job\n0::/\n"},
        {"cgroup/cpu/slurm/job/cpu.cfs_quota_us", "200000\n"},
        {"cgroup/cpu/slurm/job/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, no quota (-1)",
       {{"proc/self/cgroup", "2:cpu:/job\n"},
        {"cgroup/cpu/job/cpu.cfs_quota_us", "-1\n"},
        {"cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
       kNone},
      {"v1, cpu,cpuacct mounted under its joint name, parent tighter",
       {{"proc/self/cgroup", "3:cpuacct,cpu:/a/b\n"},
        {"cgroup/cpuacct,cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"cgroup/cpuacct,cpu/a/b/cpu.cfs_period_us", "100000\n"},
        {"cgroup/cpuacct,cpu/a/cpu.cfs_quota_us", "150000\n"},
        {"cgroup/cpuacct,cpu/a/cpu.cfs_period_us", "50000\n"}},
       3},
      {"v1 cpuacct alone is no cpu controller",
       {{"proc/self/cgroup", "2:cpuacct:/job\n"},
        {"cgroup/cpu/job/cpu.cfs_quota_us", "100000\n"},
        {"cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
       kNone},
      {"v1 and v2 both: the tighter",
       {{"proc/self/cgroup", "2:cpu:/job\n0::/job\n"},
        {"cgroup/cpu/job/cpu.cfs_quota_us", "500000\n"},
        {"cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
        {"cgroup/job/cpu.max", "300000 100000\n"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that no quota file of an earlier case can bound a later one.
    scratch_dir root;
    for (const auto& [path, text] : c.files) {
      const std::string full = root.file(path);
      std::filesystem::create_directories(
          std::filesystem::path(full).parent_path());
      write_file(full, text);
    }
    EXPECT_EQ(cgroup_processor_quota({root.file("proc"), root.file("cgroup")}),
              c.processors);
  }
}

// The affinity mask bounds what may be used, and a quota bounds it further;
// a quota above the mask does not raise it.
TEST(UsableProcessors, IsTheAffinityBoundedByTheQuota) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int mask = CPU_COUNT(&set);
  EXPECT_EQ(affinity_processors(), mask);
  scratch_dir root;
  std::filesystem::create_directories(root.file("proc/self"));
  std::filesystem::create_directories(root.file("cgroup/box"));
  write_file(root.file("proc/self/cgroup"), "0::/box\n");
  // Holds paths only, so the same value serves for all three quotas: cpu.max is rewritten between
  // the calls, and each call has to give the new answer.
  const kernel_files files{root.file("proc"), root.file("cgroup")};
  write_file(root.file("cgroup/box/cpu.max"), "max 100000\n");
  EXPECT_EQ(usable_processors(files), mask);
  write_file(root.file("cgroup/box/cpu.max"), "100000 100000\n");
  EXPECT_EQ(usable_processors(files), 1);
  // Eight processors more than the mask: with a mask of 4 the quota is 1200000 / 100000 = 12, and
  // the answer must stay 4. The LL makes the product 64-bit.
  write_file(root.file("cgroup/box/cpu.max"),
             std::to_string(100000LL * (mask + 8)) + " 100000\n");
  EXPECT_EQ(usable_processors(files), mask);
}

// Pinned to one processor, as `taskset -c N` pins it, the process has one.
TEST(UsableProcessors, FollowsTheAffinityMaskOfTheThread) {
  cpu_set_t old_set;
  ASSERT_EQ(sched_getaffinity(0, sizeof old_set, &old_set), 0);
  // The lowest processor in the current mask, not simply 0, which the mask may exclude; the mask
  // of a running thread has at least one bit set, so the search ends.
  int first = 0;
  while (!CPU_ISSET(first, &old_set)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Kept in a variable so that the old mask is restored before the check; tests run later on this
  // thread would otherwise see one processor.
  const int pinned = affinity_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof old_set, &old_set), 0);
  EXPECT_EQ(pinned, 1);
}

}  // namespace
