#include "input_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "protected_links.h"

namespace {

// The file systems whose files the kernel makes as they are read: their
// size is 0 (procfs, debugfs, tracefs, securityfs, cgroup files) or a page
// (sysfs), whatever they hold.
bool made_as_read(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
      return true;
    default:
      return false;
  }
}

input_state state_of(const struct stat& st) {
  input_state s;
  s.regular = S_ISREG(st.st_mode);
  if (!s.regular) return s;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets in `s` an inotify descriptor watching the file open on `fd` for
// writes and truncation by any process (its own reads raise no such
// event); none where none can be had (no inotify, its limits reached, no
// /proc). The watch is set on the descriptor's own file, not on whatever
// its name leads to by now.
void watch_for_writes(int fd, input_state& s) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return;
  char own_file[32];
  std::snprintf(own_file, sizeof own_file, "/proc/self/fd/%d", fd);
  const int watched = inotify_add_watch(watch, own_file, IN_MODIFY);
  if (watched < 0) {
    close(watch);
    return;
  }
  s.watch = watch;
  s.watched = watched;
}

// True when the watch holds an event (or lost some for too many).
bool watch_saw_write(int watch) {
  if (watch < 0) return false;
  alignas(struct inotify_event) char events[sizeof(struct inotify_event) + 256];
  return read(watch, events, sizeof events) > 0;
}

// The file that the links at `path` lead to, opened for reading; -1, with
// `r` saying why, where it cannot be.
int open_through_links(const std::string& path, opened_input& r) {
  link_end end = follow_links(path);
  r.refused_link = end.refused_link;
  r.error = end.error;
  if (end.dir_fd < 0) return -1;
  // A name that became a link since it was looked at is not followed.
  const int follow = end.by_kernel ? 0 : O_NOFOLLOW;
  const int fd =
      openat(end.dir_fd, end.name.c_str(), O_RDONLY | O_CLOEXEC | follow);
  r.error = fd < 0 ? errno : 0;
  close(end.dir_fd);
  return fd;
}

}  // namespace

opened_input open_input_file(const std::string& path) {
  opened_input r;
  // A name that is no link is opened as it is.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  r.error = errno;
  if (fd < 0 && r.error == ELOOP) fd = open_through_links(path, r);
  if (fd < 0) return r;
  struct stat st {};
  r.error = 0;
  if (fstat(fd, &st) != 0)
    r.error = errno;
  else if (S_ISDIR(st.st_mode))
    r.error = EISDIR;
  else if ((r.in = fdopen(fd, "rb")) == nullptr)
    r.error = errno;
  if (r.error != 0) {
    close(fd);
    return r;
  }
  r.at_open = state_of(st);
  if (r.at_open.regular && made_as_read(fd)) {
    r.at_open = input_state{};
    r.at_open.made_as_read = true;
  }
  if (r.at_open.regular) watch_for_writes(fd, r.at_open);
  return r;
}

void stop_watching(input_state& at_open) {
  if (at_open.watched < 0) return;
  at_open.saw_write = watch_saw_write(at_open.watch);
  // Its removal queues an event of its own, which is never read.
  inotify_rm_watch(at_open.watch, at_open.watched);
  at_open.watched = -1;
}

bool input_changed(std::FILE* in, const input_state& at_open) {
  if (!at_open.regular) return false;
  if (at_open.saw_write) return true;
  struct stat st {};
  if (fstat(fileno(in), &st) != 0) return true;
  const input_state now = state_of(st);
  return now.size != at_open.size ||
         !same_time(now.modified, at_open.modified) ||
         !same_time(now.changed, at_open.changed);
}

namespace {

// The bytes `in` holds to its end, or none where a read fails.
std::optional<uint64_t> bytes_to_end(std::FILE* in) {
  uint64_t left = 0;
  char block[4096];
  for (;;) {
    const size_t got = std::fread(block, 1, sizeof block, in);
    left += got;
    if (got < sizeof block) {
      if (std::ferror(in) == 0) return left;
      std::clearerr(in);
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<uint64_t> bytes_left(std::FILE* in) {
  // A read that would wait fails (EAGAIN) instead, for as long as this
  // count takes; a file that ends is read as before.
  const int fd = fileno(in);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::nullopt;
  const std::optional<uint64_t> left = bytes_to_end(in);
  fcntl(fd, F_SETFL, flags);
  return left;
}

void close_input_file(std::FILE* in, input_state& at_open) {
  std::fclose(in);
  if (at_open.watch >= 0) close(at_open.watch);
  at_open.watch = -1;
}
