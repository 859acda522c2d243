#include "machine.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "obtainable_memory.h"
#include "usable_processors.h"

namespace {

// Whether this process may write a file system's reserved blocks: that
// takes CAP_SYS_RESOURCE in the effective set, which uid 0 in a container
// often lacks. Asked of the kernel, so that no library is needed.
bool may_use_reserved_blocks() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  constexpr unsigned kBit = CAP_SYS_RESOURCE;
  return (data[kBit / 32].effective >> (kBit % 32) & 1u) != 0;
}

// Where the CSV's text goes, as the budget counts it: a pipe or device
// takes it as it comes, a hidden file on tmpfs or ramfs keeps it in memory,
// any other file in pages the kernel writes back.
csv_storage storage_of(const csv_file& csv) {
  switch (csv.mode) {
    case csv_mode::stream:
      return csv_storage::in_place;
    case csv_mode::in_place:
      return csv_storage::on_disk;
    case csv_mode::replacement:
      break;
  }
  return csv_file_in_memory(csv) ? csv_storage::in_memory
                                 : csv_storage::on_disk;
}

}  // namespace

run_means measure_means(const csv_file& csv, thread_choice threads) {
  run_means m;
  m.csv = storage_of(csv);
  m.memory = obtainable_memory();
  if (threads == thread_choice::usable_processors)
    m.processors = usable_processors();
  if (csv.mode == csv_mode::replacement) m.disk = disk_room(csv_text_fd(csv));
  return m;
}

uint64_t disk_room(int fd) {
  struct stat st {};
  struct statvfs fs {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
      fstatvfs(fd, &fs) != 0)
    return UINT64_MAX;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  // The blocks a file system keeps back from others count only for a
  // process that may write them; being root is not enough.
  const uint64_t blocks = may_use_reserved_blocks() ? fs.f_bfree : fs.f_bavail;
  if (unit != 0 && blocks > UINT64_MAX / unit) return UINT64_MAX;
  return blocks * unit;
}
