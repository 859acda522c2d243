/*
 * Checks how much memory the run believes it can obtain, by pointing the room functions at small
 * made-up proc and cgroup trees and comparing byte counts. The bounds from meminfo and the cgroups
 * are tested one by one and then through obtainable_memory, which takes the least of them.
 * Resource limits are tested by lowering this process's own soft limits for the length of one
 * call. The last test reads the real machine, then an empty tree, where physical memory or a
 * resource limit has to decide.
 */
#include "obtainable_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The text of a cgroup file that holds n MiB: decimal bytes and a newline, so mib(300) gives
// "314572800\n".
std::string mib(uint64_t n) { return std::to_string(n * kMiB) + "\n"; }

// Fixture trees of /proc and /sys/fs/cgroup files: "proc/..." and
// "cgroup/..." relative to a scratch directory.
struct memory_case {
  const char* name;
  // Path below the scratch directory, then the whole text of that file. A file left out here does
  // not exist for the case.
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t meminfo;  // expected room from /proc/meminfo
  uint64_t cgroup;   // expected room from the cgroups
};

// Stands for "no bound from this source". It has to compare above every real room, since the
// expected least is taken with std::min.
const uint64_t kNone = kUnboundedMemory;

TEST(ObtainableMemory, TakesTheLeastRoomOfMeminfoAndEveryCgroupUpToTheRoot) {
  // Room in a cgroup is its limit less its usage, where active and inactive file pages do not
  // count as used. In the nested v2 case the parent has 300 MiB, uses 280 and holds 200 + 10 of
  // page cache: 300 - 70 = 230. The v1 case reads the total_ lines, not the plain inactive_file:
  // 256 - (250 - 100 - 20) = 126. Page cache larger than the usage must not wrap or exceed the
  // limit: 210 MiB cached of 200 used leaves the full 256.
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
      {"v2, page cache read as larger than the usage: all of the limit",
       {{"proc/self/cgroup", "0::/box\n"},
        {"cgroup/box/memory.max", mib(256)},
        {"cgroup/box/memory.current", mib(200)},
        {"cgroup/box/memory.stat", "inactive_file 220200960\n"}},
       kNone,
       256 * kMiB},
      {"v2, a container: its own cgroup is the mount's root",
       {{"proc/self/cgroup", "0::/\n"},
        {"cgroup/memory.max", mib(64)},
        {"cgroup/memory.current", mib(16)}},
       kNone,
       48 * kMiB},
      {"v2, nested: the root of the mount is the tightest",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"cgroup/job/step/memory.max", mib(1000)},
        {"cgroup/job/step/memory.current", mib(10)},
        {"cgroup/memory.max", mib(64)},
        {"cgroup/memory.current", mib(16)}},
       kNone,
       48 * kMiB},
      {"v1 without a memory line: the others set no bound",
       {{"proc/self/cgroup", "3:cpuset:/\n2:pids:/x\n"},
        {"cgroup/memory/x/memory.limit_in_bytes", mib(1)},
        {"cgroup/memory/x/memory.usage_in_bytes", mib(0)}},
       kNone,
       kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that no file of an earlier one sets a bound.
    scratch_dir root;
    for (const auto& [path, text] : c.files) {
      std::string full = root.file(path);
      std::filesystem::create_directories(
          std::filesystem::path(full).parent_path());
      write_file(full, text);
    }
    kernel_files files{root.file("proc"), root.file("cgroup")};
    EXPECT_EQ(meminfo_room(files), c.meminfo);
    EXPECT_EQ(cgroup_room(files), c.cgroup);
    uint64_t least = std::min(c.meminfo, c.cgroup);
    // With no bound from either source the result depends on the machine, which the last test
    // covers. Where there is one, equality holds only while the machine's memory and resource
    // limits lie above the fixture's room, at most 256 MiB.
    if (least != kNone) {
      EXPECT_EQ(obtainable_memory(files), least);
    }
  }
}

// Each soft limit in turn (the hard ones left unlimited), less what
// /proc/self/status says is in use, in kB, of that kind.
TEST(ObtainableMemory, RlimitRoomIsTheSoftLimitLessWhatIsInUse) {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    getrlimit(resource, &limit);
    // A limit already set on either resource would be a second bound beside the one under test.
    if (limit.rlim_cur != RLIM_INFINITY || limit.rlim_max != RLIM_INFINITY)
      GTEST_SKIP()
          << "needs RLIMIT_AS and RLIMIT_DATA unlimited, as by default";
  }
  // Far above what this process maps, even with AddressSanitizer's shadow.
  constexpr uint64_t kLimit = uint64_t{1} << 46;
  // VmPeak differs from VmSize so that reading the wrong line shows in the result.
  const std::string in_use =
      "Name:\ttrcvert_tests\nVmPeak:\t    2000 kB\nVmSize:\t    1000 kB\n"
      "VmData:\t     300 kB\n";
  // The usage comes from the fixture's status text, not from what this process really maps. In the
  // last case 99999999999 kB is about 93 TiB, above the 64 TiB limit, so the room is 0 and not a
  // wrapped difference.
  const struct {
    const char* name;
    int resource;
    std::string status;
    uint64_t room;
  } cases[] = {
      {"address space less VmSize", RLIMIT_AS, in_use, kLimit - 1000 * 1024},
      {"data less VmData", RLIMIT_DATA, in_use, kLimit - 300 * 1024},
      {"more mapped than the limit", RLIMIT_AS,
       "VmSize:\t99999999999 kB\nVmData:\t     300 kB\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir root;
    std::filesystem::create_directories(root.file("proc/self"));
    write_file(root.file("proc/self/status"), c.status);
    rlimit unlimited{};
    getrlimit(c.resource, &unlimited);
    rlimit soft = unlimited;
    // Only the soft limit is lowered: the hard one stays unlimited, so the process may raise the
    // soft one again without privileges.
    soft.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(c.resource, &soft), 0);
    uint64_t room = rlimit_room({root.file("proc"), root.file("cgroup")});
    // Restored before the result is checked, so that a failed expectation cannot leave the limit
    // on for later cases and tests.
    ASSERT_EQ(setrlimit(c.resource, &unlimited), 0);
    EXPECT_EQ(room, c.room);
  }
}

TEST(ObtainableMemory, ThisMachineOffersSomethingBelowItsPhysicalMemory) {
  const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                            static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  uint64_t room = obtainable_memory();
  EXPECT_GT(room, 0u);
  EXPECT_LE(room, physical);
  // Where no file sets a bound, physical memory (or a resource limit) does.
  scratch_dir nothing;
  // Neither directory is created, so every read of a kernel file fails.
  kernel_files no_files{nothing.file("proc"), nothing.file("cgroup")};
  EXPECT_EQ(obtainable_memory(no_files),
            std::min(physical, rlimit_room(no_files)));
}

}  // namespace
