#include "protected_links.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// Symlinks followed before the name counts as a loop (the kernel's limit).
constexpr int kMaxLinks = 40;

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory `dir` (relative to `at`), open for reading where this
// user may read it, else only as a path.
int open_directory(int at, const std::string& dir, bool& readable) {
  int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = fd >= 0;
  if (fd < 0 && errno == EACCES)
    fd = openat(at, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// The kernel's rule: in a sticky directory that others may write, only
// the follower's own links and the directory owner's.
bool may_follow(const struct stat& dir, const struct stat& link) {
  const bool shared =
      (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

bool on_proc(int dir_fd) {
  struct statfs fs {};
  return fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Gives up on `end`, whose links cannot be followed further.
bool stop(link_end& end, int error) {
  close(end.dir_fd);
  end.dir_fd = -1;
  end.error = error;
  return false;
}

// One link followed: `end` is moved to the directory and name that the
// link `st` at its name leads to; false, with `end` closed, where it may
// not be followed or cannot be read.
bool follow_one(link_end& end, const struct stat& st) {
  struct stat dir {};
  if (fstat(end.dir_fd, &dir) != 0) return stop(end, errno);
  if (!may_follow(dir, st)) {
    end.refused_link = end.directory + "/" + end.name;
    return stop(end, 0);
  }
  char target[PATH_MAX];
  const ssize_t n =
      readlinkat(end.dir_fd, end.name.c_str(), target, sizeof target - 1);
  if (n < 0) return stop(end, errno);
  const std::string to(target, static_cast<size_t>(n));
  const bool absolute = to.starts_with('/');
  bool readable = false;
  const int next = open_directory(absolute ? AT_FDCWD : end.dir_fd,
                                  directory_of(to), readable);
  if (next < 0) return stop(end, errno);
  close(end.dir_fd);
  const std::string path = absolute ? to : end.directory + "/" + to;
  end.dir_fd = next;
  end.dir_readable = readable;
  end.directory = directory_of(path);
  end.name = name_of(path);
  return true;
}

}  // namespace

link_end follow_links(const std::string& path) {
  link_end end;
  end.directory = directory_of(path);
  end.name = name_of(path);
  end.dir_fd = open_directory(AT_FDCWD, end.directory, end.dir_readable);
  if (end.dir_fd < 0) {
    end.error = errno;
    return end;
  }
  for (int links = 0;; ++links) {
    struct stat st {};
    if (fstatat(end.dir_fd, end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return end;
    if (on_proc(end.dir_fd)) {
      end.by_kernel = true;
      return end;
    }
    if (links == kMaxLinks) {
      stop(end, ELOOP);
      return end;
    }
    if (!follow_one(end, st)) return end;
  }
}
