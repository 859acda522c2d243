#include "file_metadata.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

bool in_group(gid_t gid) {
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// The extended attributes of the old CSV, read through a descriptor open
// on it, or its /proc name where it could only be opened as a path.
struct attribute_source {
  int fd = -1;
  std::string path;
};

ssize_t list_attributes(const attribute_source& s, char* list, size_t size) {
  return s.fd >= 0 ? flistxattr(s.fd, list, size)
                   : listxattr(s.path.c_str(), list, size);
}

ssize_t get_attribute(const attribute_source& s, const char* name, void* value,
                      size_t size) {
  return s.fd >= 0 ? fgetxattr(s.fd, name, value, size)
                   : getxattr(s.path.c_str(), name, value, size);
}

// The names of the attributes, each ended by '\0'; false with errno set.
bool attribute_names(const attribute_source& s, std::vector<char>& names) {
  for (;;) {
    ssize_t size = list_attributes(s, nullptr, 0);
    if (size < 0) {
      if (errno != ENOTSUP) return false;
      names.clear();
      return true;
    }
    names.resize(static_cast<size_t>(size));
    size = list_attributes(s, names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool read_attribute(const attribute_source& s, const char* name,
                    std::vector<char>& value) {
  for (;;) {
    ssize_t size = get_attribute(s, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<size_t>(size));
    size = get_attribute(s, name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// A security label the policy does not let this user set stays the one the
// kernel gave the new file.
bool may_keep_given(const char* name, int error) {
  return std::strncmp(name, "security.", 9) == 0 &&
         (error == EPERM || error == EACCES || error == ENOTSUP);
}

// Copies every extended attribute of the old CSV onto `fd`; an access ACL
// that the new file inherited and the old one lacks goes. False with errno
// set.
bool copy_attributes(const attribute_source& from, int fd) {
  std::vector<char> names;
  if (!attribute_names(from, names)) return false;
  bool has_access_acl = false;
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    if (std::strcmp(name, kAccessAcl) == 0) has_access_acl = true;
    if (!read_attribute(from, name, value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return false;
    }
    if (fsetxattr(fd, name, value.data(), value.size(), 0) != 0 &&
        !may_keep_given(name, errno))
      return false;
  }
  if (!has_access_acl && fremovexattr(fd, kAccessAcl) != 0 &&
      errno != ENODATA && errno != ENOTSUP)
    return false;
  return true;
}

// The owner and group where this user may set them, the attributes, and
// last the mode (a change of owner or ACL may clear the set-group-ID bit).
bool give_metadata(int fd, const struct stat& old,
                   const attribute_source& from) {
  const bool root = geteuid() == 0;
  const uid_t owner = root ? old.st_uid : static_cast<uid_t>(-1);
  const gid_t group =
      root || in_group(old.st_gid) ? old.st_gid : static_cast<gid_t>(-1);
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      fchown(fd, owner, group) != 0)
    return false;
  if (!copy_attributes(from, fd)) return false;
  return fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

bool keep_what_the_old_csv_was(int fd, const struct stat& old, int dir_fd,
                               const char* name, int old_fd) {
  attribute_source from;
  from.fd = old_fd;
  int path_fd = -1;
  if (old_fd < 0) {
    // Without a descriptor (none left, or the old CSV gone) there is no
    // /proc name to read it by.
    path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return false;
    from.path = "/proc/self/fd/" + std::to_string(path_fd);
  }
  const bool kept = give_metadata(fd, old, from);
  const int error = errno;
  if (path_fd >= 0) close(path_fd);
  errno = error;
  return kept;
}
