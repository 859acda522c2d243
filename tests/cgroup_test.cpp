// The cgroup reader on fixture trees: which hierarchies a controller is
// found in, the directories read from the process's cgroup up to the root,
// and what a value file that sets no bound reads as.

#include "cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A hierarchy as the test expects it: version, directories relative to the
// cgroup root, joint directories likewise.
struct expected_cgroup {
  cgroup_version version;
  // The process's own cgroup comes first and the root last, as the vectors are compared element by
  // element. The root is the empty string, so "/job/step" gives "/job/step", "/job", "".
  std::vector<std::string> directories;
  // Filled only where a v1 line lists several controllers, spelled in that line's order:
  // "cpuacct,cpu" stays so although "cpu" is asked for.
  std::vector<std::string> joint_directories;
};

TEST(Cgroup, FindsAControllersCgroupsAndEachAncestorUpToTheRoot) {
  const auto v1 = cgroup_version::v1;
  const auto v2 = cgroup_version::v2;
  const struct {
    const char* name;
    const char* membership;  // /proc/self/cgroup; null for none
    const char* controller;
    std::vector<expected_cgroup> cgroups;
  } cases[] = {
      {"no /proc/self/cgroup", nullptr, "memory", {}},
      {"v2, nested, a trailing slash",
       "0::/job/step/\n",
       "memory",
       {{v2, {"/job/step", "/job", ""}, {}}}},
      {"v2, the root itself", "0::/\n", "cpu", {{v2, {""}, {}}}},
      {"v1 beside v2, in the file's order",
       "4:memory:/a/b\n0::/c\n",
       "memory",
       {{v1, {"/memory/a/b", "/memory/a", "/memory"}, {}},
        {v2, {"/c", ""}, {}}}},
      {"v1 mounted jointly: the joint name as well",
       "3:cpuacct,cpu:/x\n",
       "cpu",
       {{v1, {"/cpu/x", "/cpu"}, {"/cpuacct,cpu/x", "/cpuacct,cpu"}}}},
      {"a controller whose name another's starts with is not it",
       "5:cpuset:/x\n2:cpuacct:/y\n",
       "cpu",
       {}},
      {"a line without its fields is passed over",
       "garbage\n4:memory\n7:memory:/m\n",
       "memory",
       {{v1, {"/memory/m", "/memory"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so that no membership file carries over into the next.
    scratch_dir root;
    if (c.membership != nullptr) {
      std::filesystem::create_directories(root.file("proc/self"));
      write_file(root.file("proc/self/cgroup"), c.membership);
    }
    // Nothing is created under this path, so the expected directories must follow from the
    // membership text without having to exist.
    const std::string mount = root.file("cgroup");
    const auto found =
        controller_cgroups({root.file("proc"), mount}, c.controller);
    // Ends the test on a mismatch, because the loop below indexes the expected list by the found
    // list's size.
    ASSERT_EQ(found.size(), c.cgroups.size());
    for (size_t i = 0; i < found.size(); ++i) {
      // Puts the mount before each relative path; "" becomes the mount itself, with no trailing
      // slash.
      const auto under_mount = [&](const std::vector<std::string>& dirs) {
        std::vector<std::string> full;
        for (const auto& dir : dirs) full.push_back(mount + dir);
        return full;
      };
      EXPECT_EQ(found[i].version, c.cgroups[i].version);
      EXPECT_EQ(found[i].directories, under_mount(c.cgroups[i].directories));
      EXPECT_EQ(found[i].joint_directories,
                under_mount(c.cgroups[i].joint_directories));
    }
  }
}

TEST(Cgroup, AValueFileThatSetsNoBoundReadsAsNothing) {
  const struct {
    const char* name;
    const char* text;  // null: no such file
    // Unset means no bound, which differs from a number too large to hold: that one still reads as
    // a value, UINT64_MAX.
    std::optional<uint64_t> value;
  } cases[] = {
      {"a number", "268435456\n", 268435456},
      {"blanks before it", " \t42\n", 42},
      {"the v1 memory limit that means none, as it is", "9223372036854771712\n",
       9223372036854771712u},
      {"beyond 64 bits: the most there is", "99999999999999999999999\n",
       UINT64_MAX},
      {"max", "max\n", std::nullopt},
      {"-1", "-1\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    // Null leaves the directory without the file, while "" creates an empty one; both must read as
    // nothing.
    if (c.text != nullptr) write_file(dir.file("memory.max"), c.text);
    // Optionals are equal when both are unset or both hold the same number, so one check serves
    // both kinds of case.
    EXPECT_EQ(cgroup_number(dir.path, "memory.max"), c.value);
  }
}

}  // namespace
