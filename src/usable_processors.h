// How many processors this process may use.
//
// The processors its affinity mask allows (sched_getaffinity, as taskset and
// Slurm's cpusets set it), and no more than a CPU quota of its cgroups
// allows (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us,
// the tightest along the path up to the root), as container runtimes and
// Slurm set it. A file that cannot be read, or says "max" or -1, sets no
// bound.

#ifndef TRCVERT_USABLE_PROCESSORS_H_
#define TRCVERT_USABLE_PROCESSORS_H_

#include "cgroup.h"

// No quota sets a bound.
constexpr int kNoProcessorQuota = 0;

// The processors in this thread's affinity mask; at least 1.
int affinity_processors();

// The tightest CPU quota of the process's cgroups in whole processors
// (quota / period, rounded down, but at least 1); kNoProcessorQuota where
// none is set.
int cgroup_processor_quota(const kernel_files& files);

// The processors this process may use: its affinity, bounded by the quota.
int usable_processors(const kernel_files& files = {});

#endif  // TRCVERT_USABLE_PROCESSORS_H_
