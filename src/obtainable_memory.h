// What memory this process can obtain.
//
// The least of: physical memory; what /proc/meminfo says is available
// (MemAvailable + SwapFree); the room left in each memory cgroup the process
// belongs to, up to the root (cgroup v2 and v1), counting reclaimable page
// cache as free; the room under RLIMIT_AS and RLIMIT_DATA; and, on a 32-bit
// system, what is left of its address space. A source that
// cannot be read, or says "max", sets no bound.

#ifndef TRCVERT_OBTAINABLE_MEMORY_H_
#define TRCVERT_OBTAINABLE_MEMORY_H_

#include <cstdint>

#include "cgroup.h"

// No source set a bound.
constexpr uint64_t kUnboundedMemory = UINT64_MAX;

// Bytes the process can still allocate, as far as the sources tell.
uint64_t obtainable_memory(const kernel_files& files = {});

// The parts, each kUnboundedMemory when it sets no bound.
uint64_t meminfo_room(const kernel_files& files);
uint64_t cgroup_room(const kernel_files& files);
uint64_t rlimit_room(const kernel_files& files);

#endif  // TRCVERT_OBTAINABLE_MEMORY_H_
