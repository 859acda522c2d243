#include "obtainable_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string mib(uint64_t n) { return std::to_string(n * kMiB) + "\n"; }

// Fixture trees of /proc and /sys/fs/cgroup files: "proc/..." and
// "cgroup/..." relative to a scratch directory.
struct memory_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t meminfo;  // expected room from /proc/meminfo
  uint64_t cgroup;   // expected room from the cgroups
};

const uint64_t kNone = kUnboundedMemory;

TEST(ObtainableMemory, TakesTheLeastRoomOfMeminfoAndEveryCgroupUpToTheRoot) {
  const memory_case cases[] = {
      {"meminfo counts swap; no cgroup file at all",
       {{"proc/meminfo",
         "MemTotal:  4096000 kB\nMemAvailable:    1000 kB\nSwapFree: 24 kB\n"}},
       1024 * 1024,
       kNone},
      {"meminfo without MemAvailable sets no bound",
       {{"proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n"}},
       kNone,
       kNone},
      {"v2, nested: the parent is the tighter",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"cgroup/job/step/memory.max", "max\n"},
        {"cgroup/job/step/memory.current", mib(10)},
        {"cgroup/job/memory.max", mib(300)},
        {"cgroup/job/memory.current", mib(280)},
        {"cgroup/job/memory.stat",
         "anon 73400320\ninactive_file 209715200\nactive_file 10485760\n"}},
       kNone,
       230 * kMiB},
      {"v2, full of page cache: it all counts as free",
       {{"proc/self/cgroup", "0::/box\n"},
        {"cgroup/box/memory.max", mib(256)},
        {"cgroup/box/memory.current", mib(254)},
        {"cgroup/box/memory.stat",
         "anon 0\nfile 266338304\nactive_file 0\ninactive_file 266338304\n"}},
       kNone,
       256 * kMiB},
      {"v2, over the limit: no room",
       {{"proc/self/cgroup", "0::/box\n"},
        {"cgroup/box/memory.max", mib(100)},
        {"cgroup/box/memory.current", mib(120)}},
       kNone,
       0},
      {"v2, usage missing: no bound from that cgroup",
       {{"proc/self/cgroup", "0::/box\n"}, {"cgroup/box/memory.max", mib(100)}},
       kNone,
       kNone},
      {"v1 memory controller, nested, stat net of page cache",
       {{"proc/self/cgroup",
         "9:name=systemd:/\n4:cpu,memory:/a/b\n1:cpuset:/\n0::/\n"},
        {"cgroup/memory/a/b/memory.limit_in_bytes", mib(256)},
        {"cgroup/memory/a/b/memory.usage_in_bytes", mib(250)},
        {"cgroup/memory/a/b/memory.stat",
         "cache 0\ninactive_file 999\ntotal_inactive_file 104857600\n"
         "total_active_file 20971520\n"},
        {"cgroup/memory/a/memory.limit_in_bytes", mib(1024)},
        {"cgroup/memory/a/memory.usage_in_bytes", mib(300)},
        {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"cgroup/memory/memory.usage_in_bytes", mib(5000)}},
       kNone,
       126 * kMiB},
      {"v1 without a memory line: the others set no bound",
       {{"proc/self/cgroup", "3:cpuset:/\n2:pids:/x\n"},
        {"cgroup/memory/x/memory.limit_in_bytes", mib(1)},
        {"cgroup/memory/x/memory.usage_in_bytes", mib(0)}},
       kNone,
       kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir root;
    for (const auto& [path, text] : c.files) {
      std::string full = root.file(path);
      std::filesystem::create_directories(
          std::filesystem::path(full).parent_path());
      write_file(full, text);
    }
    memory_files files{root.file("proc"), root.file("cgroup")};
    EXPECT_EQ(meminfo_room(files), c.meminfo);
    EXPECT_EQ(cgroup_room(files), c.cgroup);
    uint64_t least = std::min(c.meminfo, c.cgroup);
    if (least != kNone) {
      EXPECT_EQ(obtainable_memory(files), least);
    }
  }
}

TEST(ObtainableMemory, ThisMachineOffersSomethingBelowItsPhysicalMemory) {
  uint64_t room = obtainable_memory();
  EXPECT_GT(room, 0u);
  EXPECT_LT(room, kUnboundedMemory);
}

}  // namespace
