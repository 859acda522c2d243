#include "obtainable_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole of a small kernel file, or nothing when it cannot be read. The
// file is closed however the reading ends (a string that cannot grow
// throws).
std::optional<std::string> read_small_file(const std::string& path) {
  std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "re"));
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get()) != 0) return std::nullopt;
  return text;
}

// The unsigned decimal number that `text` starts with (after blanks).
std::optional<uint64_t> leading_number(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos || text[i] < '0' || text[i] > '9')
    return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    v = v * 10 + digit;
  }
  return v;
}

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

std::optional<uint64_t> file_number(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return leading_number(*text);  // "max" is no number: no bound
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
  auto limit = file_number(dir + "/" + names.limit);
  auto usage = file_number(dir + "/" + names.usage);
  if (!limit || !usage) return kUnboundedMemory;
  uint64_t used = *usage;
  if (auto stat = read_small_file(dir + "/memory.stat")) {
    uint64_t cache = keyed_value(*stat, names.inactive_file).value_or(0) +
                     keyed_value(*stat, names.active_file).value_or(0);
    used = cache < used ? used - cache : 0;
  }
  return used < *limit ? *limit - used : 0;
}

// The least room of the cgroup at `path` under `mount` and of each ancestor.
uint64_t hierarchy_room(const std::string& mount, std::string path,
                        const cgroup_layout& names) {
  uint64_t room = kUnboundedMemory;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    room = std::min(room, one_cgroup_room(mount + path, names));
    if (path.empty() || path == "/") break;
    size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return room;
}

// True when the comma-separated `list` holds `name`.
bool lists(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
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

uint64_t meminfo_room(const memory_files& files) {
  auto text = read_small_file(files.proc + "/meminfo");
  if (!text) return kUnboundedMemory;
  auto available = keyed_value(*text, "MemAvailable");
  if (!available) return kUnboundedMemory;
  return saturating_kib(*available +
                        keyed_value(*text, "SwapFree").value_or(0));
}

uint64_t cgroup_room(const memory_files& files) {
  auto text = read_small_file(files.proc + "/self/cgroup");
  if (!text) return kUnboundedMemory;
  uint64_t room = kUnboundedMemory;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    // hierarchy-id:controllers:path
    size_t first = line.find(':');
    size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      room = std::min(room, hierarchy_room(files.cgroup, path, kCgroupV2));
    } else if (lists(controllers, "memory")) {
      room = std::min(
          room, hierarchy_room(files.cgroup + "/memory", path, kCgroupV1));
    }
  }
  return room;
}

uint64_t rlimit_room(const memory_files& files) {
  auto status = read_small_file(files.proc + "/self/status");
  return std::min({rlimit_minus(RLIMIT_AS, status, "VmSize"),
                   rlimit_minus(RLIMIT_DATA, status, "VmData"),
                   address_space_room(status)});
}

uint64_t obtainable_memory(const memory_files& files) {
  return std::min({physical_memory(), meminfo_room(files), cgroup_room(files),
                   rlimit_room(files)});
}
