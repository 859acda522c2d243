#include "usable_processors.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

// A quota in microseconds of processor time per period; unset when the
// file says "max" or -1, or cannot be read.
struct cpu_quota {
  int64_t quota = -1;
  int64_t period = 0;
};

// Whole processors a quota grants: at least 1; kNoProcessorQuota for none.
int quota_processors(const cpu_quota& q) {
  if (q.quota <= 0 || q.period <= 0) return kNoProcessorQuota;
  return static_cast<int>(std::clamp<int64_t>(q.quota / q.period, 1, 1 << 20));
}

// cgroup v2: "max 100000" or "150000 100000".
cpu_quota v2_quota(const std::string& dir) {
  cpu_quota q;
  std::ifstream f(dir + "/cpu.max");
  std::string quota;
  int64_t period = 0;
  if (!(f >> quota >> period) || quota == "max") return q;
  try {
    q.quota = std::stoll(quota);
  } catch (...) {
    return cpu_quota{};
  }
  q.period = period;
  return q;
}

// cgroup v1: the quota and the period in files of their own; -1 for none.
cpu_quota v1_quota(const std::string& dir) {
  cpu_quota q;
  std::ifstream quota(dir + "/cpu.cfs_quota_us");
  std::ifstream period(dir + "/cpu.cfs_period_us");
  if (!(quota >> q.quota) || !(period >> q.period)) return cpu_quota{};
  return q;
}

// The tightest quota of the cgroup at `path` under `mount` and its
// ancestors.
template <typename Read>
int tightest_quota(const std::string& mount, std::string path, Read read) {
  int least = kNoProcessorQuota;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int here = quota_processors(read(mount + (path == "/" ? "" : path)));
    if (here != kNoProcessorQuota && (least == kNoProcessorQuota || here < least))
      least = here;
    if (path.empty() || path == "/") return least;
    const size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

bool names_cpu_controller(const std::string& controllers) {
  std::istringstream list(controllers);
  std::string name;
  while (std::getline(list, name, ','))
    if (name == "cpu") return true;
  return false;
}

int tighter(int a, int b) {
  if (a == kNoProcessorQuota) return b;
  if (b == kNoProcessorQuota) return a;
  return std::min(a, b);
}

}  // namespace

int affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int cgroup_processor_quota(const processor_files& files) {
  std::ifstream membership(files.proc + "/self/cgroup");
  int least = kNoProcessorQuota;
  std::string line;
  // hierarchy-id:controllers:path
  while (std::getline(membership, line)) {
    const size_t first = line.find(':');
    const size_t second =
        first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      least = tighter(least, tightest_quota(files.cgroup, path, v2_quota));
    } else if (names_cpu_controller(controllers)) {
      // Mounted as "cpu", or as "cpu,cpuacct" with "cpu" a link to it.
      int v1 = tightest_quota(files.cgroup + "/cpu", path, v1_quota);
      if (v1 == kNoProcessorQuota && controllers != "cpu")
        v1 = tightest_quota(files.cgroup + "/" + controllers, path, v1_quota);
      least = tighter(least, v1);
    }
  }
  return least;
}

int usable_processors(const processor_files& files) {
  return tighter(affinity_processors(), cgroup_processor_quota(files));
}
