#include "input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "protected_links.h"

namespace {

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
  return r;
}

bool input_changed(std::FILE* in, const input_state& at_open) {
  if (!at_open.regular) return false;
  struct stat st {};
  if (fstat(fileno(in), &st) != 0) return true;
  const input_state now = state_of(st);
  return now.size != at_open.size ||
         !same_time(now.modified, at_open.modified) ||
         !same_time(now.changed, at_open.changed);
}
