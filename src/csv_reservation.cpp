#include "csv_reservation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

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

// How long a run waits for the reservation of another on the same file
// system, in polls of a millisecond, before it reserves without the lock:
// the lock is advisory, and a program that holds it for good must not
// stop every conversion. A reservation takes about 0.3 s a GiB on tmpfs.
constexpr int kLockPolls = 30000;
constexpr long kPollNanoseconds = 1000000;

// On a file system whose pages are memory (tmpfs), a reservation allocates
// and clears the text's pages before the text is written, which costs a
// fifth of a trcvert-chunks run there; where the room free holds this many
// times the most a run's text can take, it is not made: as many such runs
// started together fit at their most.
constexpr uint64_t kAmpleRoomRuns = 4;

// Directories walked up from the CSV's to the root of its file system.
constexpr int kMostLevels = 4096;

bool is_mount_root(int fd) {
  struct statx x {};
  return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x) == 0 &&
         (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether `parent` is still on the file system of `fd` and not `fd` itself
// (the root of the process's own view).
bool goes_up(int fd, int parent) {
  struct stat here {};
  struct stat up {};
  return fstat(fd, &here) == 0 && fstat(parent, &up) == 0 &&
         here.st_dev == up.st_dev && here.st_ino != up.st_ino;
}

// The root directory of the file system that holds `dir_fd`, open for
// reading (flock takes no O_PATH descriptor); -1 where it cannot be.
int open_file_system_root(int dir_fd) {
  int fd = openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < kMostLevels && !is_mount_root(fd);
       ++level) {
    const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) break;
    if (!goes_up(fd, parent)) {
      close(parent);
      break;
    }
    close(fd);
    fd = parent;
  }
  if (fd < 0) return -1;
  const int root = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(fd);
  return root;
}

// The lock every reservation on the file system of `csv` takes, held on
// the descriptor returned; -1 where none could be had.
int lock_reservations(const csv_file& csv) {
  int fd = open_file_system_root(csv.dir_fd);
  if (fd < 0 && csv.dir_readable)
    fd = openat(csv.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const timespec poll{0, kPollNanoseconds};
  for (int polls = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++polls) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || polls >= kLockPolls) {
      close(fd);
      return -1;
    }
    nanosleep(&poll, nullptr);
  }
  return fd;
}

void unlock_reservations(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

int reserve(int fd, uint64_t bytes) {
  int result = 0;
  do {
    result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

bool room_is_ample(const csv_file& csv, uint64_t bytes) {
  return csv.out != nullptr && csv_file_in_memory(csv) &&
         disk_room(fileno(csv.out)) / kAmpleRoomRuns >= bytes;
}

csv_reservation reserve_csv_room(const csv_file& csv, uint64_t bytes) {
  csv_reservation r;
  if (csv.mode != csv_mode::replacement || csv.out == nullptr || bytes == 0 ||
      bytes > static_cast<uint64_t>(INT64_MAX))
    return r;
  const int fd = fileno(csv.out);
  const int lock = lock_reservations(csv);
  r.room = disk_room(fd);
  if (bytes > r.room) {
    r.outcome = reservation_outcome::no_room;
  } else if (const int error = reserve(fd, bytes); error == 0) {
    r.outcome = reservation_outcome::reserved;
    r.bytes = bytes;
  } else {
    // What a failed reservation took goes back before the next is made.
    give_back_unused_room(csv);
    if (error == ENOSPC) {
      r.outcome = reservation_outcome::no_room;
      r.room = disk_room(fd);
    }
  }
  unlock_reservations(lock);
  return r;
}

int give_back_unused_room(const csv_file& csv) {
  if (csv.out == nullptr || std::fflush(csv.out) != 0) return EIO;
  const int fd = fileno(csv.out);
  struct stat st {};
  if (fstat(fd, &st) != 0 || ftruncate(fd, st.st_size) != 0) return errno;
  return 0;
}

uint64_t disk_room(int fd) {
  struct stat st {};
  struct statvfs fs {};
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
      fstatvfs(fd, &fs) != 0)
    return UINT64_MAX;
  // A file system that counts no blocks (ramfs, a tmpfs without a size)
  // has no room to check: it takes what memory takes.
  if (fs.f_blocks == 0) return UINT64_MAX;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  // The blocks a file system keeps back from others count only for a
  // process that may write them; being root is not enough.
  const uint64_t blocks = may_use_reserved_blocks() ? fs.f_bfree : fs.f_bavail;
  if (unit != 0 && blocks > UINT64_MAX / unit) return UINT64_MAX;
  return blocks * unit;
}
