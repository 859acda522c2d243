#include "usable_processors.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

// A quota in microseconds of processor time per period; unset when the
// file says "max" or -1, or cannot be read.
struct cpu_quota {
  uint64_t quota = 0;
  uint64_t period = 0;
};

// Whole processors a quota grants: at least 1; kNoProcessorQuota for none.
int quota_processors(const cpu_quota& q) {
  if (q.quota == 0 || q.period == 0) return kNoProcessorQuota;
  return static_cast<int>(
      std::clamp<uint64_t>(q.quota / q.period, 1, uint64_t{1} << 20));
}

// cgroup v2: "max 100000" or "150000 100000".
cpu_quota v2_quota(const std::string& dir) {
  const auto text = read_small_file(dir + "/cpu.max");
  if (!text) return {};
  const auto quota = leading_number(*text);
  const size_t blank = text->find(' ');
  if (!quota || blank == std::string::npos) return {};
  const auto period = leading_number(std::string_view(*text).substr(blank));
  return {*quota, period.value_or(0)};
}

// cgroup v1: the quota and the period in files of their own; -1 for none.
cpu_quota v1_quota(const std::string& dir) {
  const auto quota = cgroup_number(dir, "cpu.cfs_quota_us");
  const auto period = cgroup_number(dir, "cpu.cfs_period_us");
  if (!quota || !period) return {};
  return {*quota, *period};
}

int tighter(int a, int b) {
  if (a == kNoProcessorQuota) return b;
  if (b == kNoProcessorQuota) return a;
  return std::min(a, b);
}

// The tightest quota of a cgroup and its ancestors, each read by `read`.
int tightest_quota(const std::vector<std::string>& directories,
                   cpu_quota (*read)(const std::string& dir)) {
  int least = kNoProcessorQuota;
  for (const std::string& dir : directories)
    least = tighter(least, quota_processors(read(dir)));
  return least;
}

}  // namespace

int affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int cgroup_processor_quota(const kernel_files& files) {
  int least = kNoProcessorQuota;
  for (const controller_cgroup& c : controller_cgroups(files, "cpu")) {
    if (c.version == cgroup_version::v2) {
      least = tighter(least, tightest_quota(c.directories, v2_quota));
      continue;
    }
    // Mounted as "cpu", or as "cpu,cpuacct" with "cpu" a link to it.
    int v1 = tightest_quota(c.directories, v1_quota);
    if (v1 == kNoProcessorQuota)
      v1 = tightest_quota(c.joint_directories, v1_quota);
    least = tighter(least, v1);
  }
  return least;
}

int usable_processors(const kernel_files& files) {
  return tighter(affinity_processors(), cgroup_processor_quota(files));
}
