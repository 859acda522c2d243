#include "obtainable_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "cgroup.h"

namespace {

// The value after "key" in a file of "key value" or "key: value" lines.
std::optional<uint64_t> keyed_value(const std::string& text,
                                    std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key) && line.size() > key.size() &&
        (line[key.size()] == ' ' || line[key.size()] == ':')) {
      return leading_number(line.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

uint64_t saturating_kib(uint64_t kib) {
  return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
}

uint64_t physical_memory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kUnboundedMemory;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// How one hierarchy names its files: the limit, the usage, and the page
// cache counters in memory.stat that the kernel can reclaim.
struct cgroup_layout {
  const char* limit;
  const char* usage;
  const char* inactive_file;
  const char* active_file;
};
constexpr cgroup_layout kCgroupV2 = {"memory.max", "memory.current",
                                     "inactive_file", "active_file"};
constexpr cgroup_layout kCgroupV1 = {
    "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file",
    "total_active_file"};

// Limit minus usage net of page cache, for one cgroup directory.
uint64_t one_cgroup_room(const std::string& dir, const cgroup_layout& names) {
  auto limit = cgroup_number(dir, names.limit);
  auto usage = cgroup_number(dir, names.usage);
  if (!limit || !usage) return kUnboundedMemory;
  uint64_t used = *usage;
  if (auto stat = read_small_file(dir + "/memory.stat")) {
    uint64_t cache = keyed_value(*stat, names.inactive_file).value_or(0) +
                     keyed_value(*stat, names.active_file).value_or(0);
    used = cache < used ? used - cache : 0;
  }
  return used < *limit ? *limit - used : 0;
}

uint64_t rlimit_minus(int resource, const std::optional<std::string>& status,
                      std::string_view in_use_key) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kUnboundedMemory;
  uint64_t in_use = 0;
  if (status)
    in_use = saturating_kib(keyed_value(*status, in_use_key).value_or(0));
  uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return in_use < cap ? cap - in_use : 0;
}

// On a 32-bit system the address space bounds what one process can hold,
// whatever memory the machine has: what is left of it beside VmSize.
uint64_t address_space_room(const std::optional<std::string>& status) {
  if (sizeof(void*) >= 8) return kUnboundedMemory;
  const uint64_t space = static_cast<uint64_t>(UINTPTR_MAX) + 1;
  uint64_t in_use = 0;
  if (status)
    in_use = saturating_kib(keyed_value(*status, "VmSize").value_or(0));
  return in_use < space ? space - in_use : 0;
}

}  // namespace

uint64_t meminfo_room(const kernel_files& files) {
  auto text = read_small_file(files.proc + "/meminfo");
  if (!text) return kUnboundedMemory;
  auto available = keyed_value(*text, "MemAvailable");
  if (!available) return kUnboundedMemory;
  return saturating_kib(*available +
                        keyed_value(*text, "SwapFree").value_or(0));
}

uint64_t cgroup_room(const kernel_files& files) {
  uint64_t room = kUnboundedMemory;
  // A v1 memory controller is its own mount: its joint name is not asked.
  for (const controller_cgroup& c : controller_cgroups(files, "memory")) {
    const cgroup_layout& names =
        c.version == cgroup_version::v2 ? kCgroupV2 : kCgroupV1;
    for (const std::string& dir : c.directories)
      room = std::min(room, one_cgroup_room(dir, names));
  }
  return room;
}

uint64_t rlimit_room(const kernel_files& files) {
  auto status = read_small_file(files.proc + "/self/status");
  return std::min({rlimit_minus(RLIMIT_AS, status, "VmSize"),
                   rlimit_minus(RLIMIT_DATA, status, "VmData"),
                   address_space_room(status)});
}

uint64_t obtainable_memory(const kernel_files& files) {
  return std::min({physical_memory(), meminfo_room(files), cgroup_room(files),
                   rlimit_room(files)});
}
