// The process's cgroups, as the kernel's files tell them, v1 and v2.
//
// /proc/self/cgroup names the cgroup the process belongs to in each
// hierarchy: "0::<path>" in the unified one (cgroup v2), mounted at the
// cgroup root itself, and "<id>:<controllers>:<path>" in each v1 one,
// mounted at <root>/<controller> (its own mount, or a link to one under the
// joint name of its controllers, as "cpu,cpuacct"). A limit set on any
// cgroup holds for all below it: a controller's files are read in the
// process's cgroup and in each ancestor up to the hierarchy's root. A file
// that cannot be read, or says "max" (or -1), sets no bound.

#ifndef TRCVERT_CGROUP_H_
#define TRCVERT_CGROUP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the kernel's files are read from; tests point these at fixtures.
struct kernel_files {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
};

enum class cgroup_version { v1, v2 };

// One hierarchy in which the process's cgroup is under a controller.
struct controller_cgroup {
  cgroup_version version = cgroup_version::v2;
  // The directory of the process's cgroup and of each ancestor up to the
  // hierarchy's root, its own first.
  std::vector<std::string> directories;
  // For v1, where the controllers are mounted together under their joint
  // name and it differs from the controller's: the same directories there;
  // else empty.
  std::vector<std::string> joint_directories;
};

// The process's cgroups under `controller` ("memory", "cpu"): the unified
// hierarchy's, and each v1 hierarchy's that lists the controller, in the
// order /proc/self/cgroup gives them. Empty when that file cannot be read.
std::vector<controller_cgroup> controller_cgroups(const kernel_files& files,
                                                  std::string_view controller);

// The whole of a small kernel file, or nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

// The unsigned decimal number that `text` starts with (after blanks), at
// most UINT64_MAX; nothing for "max", "-1" or any other text.
std::optional<uint64_t> leading_number(std::string_view text);

// The number in the file `name` of the cgroup directory `dir`; nothing when
// it cannot be read or sets no bound.
std::optional<uint64_t> cgroup_number(const std::string& dir, const char* name);

#endif  // TRCVERT_CGROUP_H_
