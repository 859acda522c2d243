#include "csv_file.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "termination.h"

namespace {

// Symlinks followed before the name counts as a loop (the kernel's limit).
constexpr int kMaxLinks = 40;

// Rounds of taking the hidden name before another run counts as holding
// it: each lost round means another run made or removed it meanwhile.
constexpr int kLockRounds = 8;

constexpr char kHiddenSuffix[] = ".trcvert";
constexpr char kAccessAcl[] = "system.posix_acl_access";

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

// The name that `path` finally leads to through symlinks, which need not
// exist yet; the replacement is made beside it, so that the link stays.
// Empty, with errno set, for a loop.
std::string final_name(std::string path) {
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return path;
    std::string to(target, static_cast<size_t>(n));
    path = to.starts_with('/') ? to : directory_of(path) + "/" + to;
  }
  errno = ELOOP;
  return {};
}

csv_open_result refused(csv_refusal why, int error = 0) {
  csv_open_result r;
  r.refusal = why;
  r.error = error;
  return r;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes `fd`, keeping the errno that `error` was taken from.
csv_open_result refused_closing(int fd, csv_refusal why, int error = 0) {
  close(fd);
  return refused(why, error);
}

// The directory, open for flushing where this user may read it, else only
// as a place to make names in (a directory of mode 0300).
int open_directory(const std::string& dir, bool& readable) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = fd >= 0;
  if (fd < 0 && errno == EACCES)
    fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// True when `name` in `dir_fd` is a mount point (a single file bound over
// it, as a container's volume), which no rename can replace.
bool is_mount_point(int dir_fd, const char* name, const struct stat& st) {
  struct statx x {};
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x) == 0 &&
      (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (x.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat dir {};
  return fstat(dir_fd, &dir) == 0 && dir.st_dev != st.st_dev;
}

// A replacement would not be the old CSV's: another user's file (a
// replacement becomes this user's), or a mount point.
bool must_write_in_place(int dir_fd, const char* name, const struct stat& old) {
  if (geteuid() != 0 && old.st_uid != geteuid()) return true;
  return is_mount_point(dir_fd, name, old);
}

// A pipe, a device or a regular file that must keep its inode: opened and
// locked as it is; a regular file is then emptied, as any run used to.
csv_open_result open_in_place(int dir_fd, const char* name,
                              const struct stat& input) {
  int fd = openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refused(csv_refusal::cannot_open, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  if (same_file(st, input)) return refused_closing(fd, csv_refusal::is_input);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refused_closing(fd, csv_refusal::locked);
  if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  csv_open_result r;
  r.csv.out = fdopen(fd, "w");
  if (r.csv.out == nullptr)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  r.csv.in_place_regular = S_ISREG(st.st_mode);
  return r;
}

// What taking the hidden name came to.
enum class take { owned, held, failed };

struct taken_name {
  take outcome = take::failed;
  int fd = -1;     // for owned
  int error = 0;   // for failed
};

// True when `name` in `dir_fd` is still the file open on `fd`.
bool name_is(int dir_fd, const char* name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &by_fd) == 0 && same_file(by_name, by_fd);
}

taken_name failed(int error) {
  taken_name t;
  t.error = error;
  return t;
}

taken_name held() {
  taken_name t;
  t.outcome = take::held;
  return t;
}

// One round with a hidden name that exists: a file a run holds is a
// refusal; one that no run holds, or anything else under the name, is left
// by a killed run and removed. False when the round must be taken again.
bool clear_leftover(int dir_fd, const char* name, taken_name& result) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = failed(errno);
    return errno != ENOENT;
  }
  if (!S_ISREG(st.st_mode)) {
    // Never one a run writes: no lock to ask.
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
      result = failed(errno);
      return true;
    }
    return false;
  }
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    // Another user's file that cannot be asked: it may well be written.
    result = held();
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held, or a file system without locks, where nothing can tell.
    close(fd);
    result = held();
    return true;
  }
  // Held now by this run, it can be removed: no run writes it.
  if (name_is(dir_fd, name, fd)) unlinkat(dir_fd, name, 0);
  close(fd);
  return false;
}

// Makes the hidden name `name` in `dir_fd` this run's, locked: created
// exclusively, or made anew once a leftover no run holds is removed.
taken_name take_hidden_name(int dir_fd, const char* name) {
  for (int round = 0; round < kLockRounds; ++round) {
    int fd = openat(dir_fd, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return failed(errno);
      taken_name result;
      if (clear_leftover(dir_fd, name, result)) return result;
      continue;
    }
    // Another run may have taken the new file over before the lock; a
    // file system without locks leaves the exclusive creation alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      return held();
    }
    if (!name_is(dir_fd, name, fd)) {
      close(fd);
      continue;
    }
    taken_name t;
    t.outcome = take::owned;
    t.fd = fd;
    return t;
  }
  return held();
}

// The old CSV's lock, taken without emptying or creating anything: -1 when
// it cannot be opened for reading (then the attributes are read through
// `attributes_fd`) or locked here (no lock support).
int lock_old_csv(int dir_fd, const char* name, bool& locked_elsewhere) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    locked_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return -1;
  }
  return fd;
}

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

// Gives the hidden file the old CSV's owner and group where this user may
// set them, its attributes, and last its mode (a change of owner or ACL
// may clear the set-group-ID bit). False with errno set.
bool keep_what_the_old_csv_was(int fd, const struct stat& old,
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

// Removes this run's hidden file while it still holds its lock, so that
// the name can only be its own; then closes the file.
void remove_hidden_file(csv_file& csv, int fd) {
  hold_termination_signals();
  unlinkat(csv.dir_fd, csv.hidden_name.c_str(), 0);
  remove_on_termination(-1, nullptr);
  release_termination_signals();
  csv.hidden_name.clear();
  if (csv.out != nullptr)
    std::fclose(csv.out);
  else if (fd >= 0)
    close(fd);
  csv.out = nullptr;
}

void release_locks(csv_file& csv) {
  if (csv.old_csv_lock >= 0) close(csv.old_csv_lock);
  csv.old_csv_lock = -1;
  if (csv.dir_fd >= 0) close(csv.dir_fd);
  csv.dir_fd = -1;
}

// The attributes' source: the locked old CSV, or its name under /proc.
attribute_source old_attributes(int dir_fd, const char* name, int lock_fd,
                                int& path_fd) {
  attribute_source s;
  s.fd = lock_fd;
  if (lock_fd < 0) {
    path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    s.path = "/proc/self/fd/" + std::to_string(path_fd);
  }
  return s;
}

// Takes the old CSV's lock and gives the hidden file on `fd` what the old
// CSV was; a refusal, or none.
csv_open_result prepare_over_old(csv_file& csv, int fd,
                                 const struct stat& old) {
  const char* name = csv.target_name.c_str();
  bool locked = false;
  csv.old_csv_lock = lock_old_csv(csv.dir_fd, name, locked);
  if (locked) return refused(csv_refusal::locked);
  int path_fd = -1;
  attribute_source from = old_attributes(csv.dir_fd, name, csv.old_csv_lock,
                                         path_fd);
  const bool kept = keep_what_the_old_csv_was(fd, old, from);
  const int error = errno;
  if (path_fd >= 0) close(path_fd);
  return kept ? csv_open_result{} : refused(csv_refusal::cannot_open, error);
}

// A regular or new CSV: the hidden file, locked and made what the old CSV
// was, beside it in `csv.dir_fd`; `old` is null for a new CSV.
csv_open_result open_replacement(csv_file csv, const std::string& directory,
                                 const struct stat* old) {
  const std::string hidden = "." + csv.target_name + kHiddenSuffix;
  hold_termination_signals();
  taken_name taken = take_hidden_name(csv.dir_fd, hidden.c_str());
  if (taken.outcome == take::owned) {
    csv.hidden_name = hidden;
    remove_on_termination(csv.dir_fd, hidden.c_str());
  }
  release_termination_signals();
  csv_open_result r;
  if (taken.outcome == take::held) {
    r = refused(csv_refusal::locked);
  } else if (taken.outcome == take::failed) {
    r = refused(csv_refusal::no_hidden_file, taken.error);
    r.directory = directory;
  } else if (old != nullptr) {
    r = prepare_over_old(csv, taken.fd, *old);
  }
  if (r.refusal == csv_refusal::none &&
      (csv.out = fdopen(taken.fd, "w")) == nullptr)
    r = refused(csv_refusal::cannot_open, errno);
  if (r.refusal != csv_refusal::none) {
    if (taken.outcome == take::owned) remove_hidden_file(csv, taken.fd);
    if (csv.old_csv_lock >= 0) close(csv.old_csv_lock);
    return r;
  }
  r.csv = csv;
  return r;
}

csv_open_result open_with_directory(const std::string& target, int dir_fd,
                                    bool dir_readable, const struct stat& input) {
  csv_file csv;
  csv.dir_fd = dir_fd;
  csv.dir_readable = dir_readable;
  csv.target_name = name_of(target);
  const char* name = csv.target_name.c_str();
  struct stat old {};
  if (fstatat(dir_fd, name, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return refused(csv_refusal::cannot_open, errno);
    return open_replacement(csv, directory_of(target), nullptr);
  }
  if (same_file(old, input)) return refused(csv_refusal::is_input);
  if (S_ISDIR(old.st_mode)) return refused(csv_refusal::cannot_open, EISDIR);
  // A CSV the user may not write is not replaced behind their back.
  if (S_ISREG(old.st_mode) &&
      faccessat(dir_fd, name, W_OK, AT_EACCESS) != 0)
    return refused(csv_refusal::cannot_open, errno);
  if (!S_ISREG(old.st_mode) || must_write_in_place(dir_fd, name, old))
    return open_in_place(dir_fd, name, input);
  return open_replacement(csv, directory_of(target), &old);
}

}  // namespace

csv_open_result open_csv_file(const std::string& path, int input_fd) {
  struct stat input {};
  if (fstat(input_fd, &input) != 0)
    return refused(csv_refusal::cannot_open, errno);
  const std::string target = final_name(path);
  if (target.empty()) return refused(csv_refusal::cannot_open, errno);
  bool dir_readable = false;
  int dir_fd = open_directory(directory_of(target), dir_readable);
  if (dir_fd < 0) return refused(csv_refusal::cannot_open, errno);
  csv_open_result r = open_with_directory(target, dir_fd, dir_readable, input);
  // Only a replacement keeps the directory.
  if (r.csv.hidden_name.empty()) {
    close(dir_fd);
    r.csv.dir_fd = -1;
  }
  return r;
}

bool csv_file_in_memory(const csv_file& csv) {
  if (csv.hidden_name.empty() || csv.out == nullptr) return false;
  struct statfs fs {};
  if (fstatfs(fileno(csv.out), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

namespace {

// The stream's last bytes written and, for a file, on stable storage;
// 0 or the errno of the failure.
int flush_to_storage(csv_file& csv) {
  if (std::fflush(csv.out) != 0 || std::ferror(csv.out) != 0)
    return errno != 0 ? errno : EIO;
  const bool is_file = !csv.hidden_name.empty() || csv.in_place_regular;
  if (is_file && fsync(fileno(csv.out)) != 0) return errno;
  return 0;
}

// Renames the hidden file over the CSV; 0 or the errno of the failure. A
// signal from here on ends the run with the new CSV in place.
int rename_over_target(csv_file& csv) {
  hold_termination_signals();
  int error = 0;
  if (renameat(csv.dir_fd, csv.hidden_name.c_str(), csv.dir_fd,
               csv.target_name.c_str()) != 0) {
    error = errno;
  } else {
    remove_on_termination(-1, nullptr);
    csv.hidden_name.clear();
  }
  release_termination_signals();
  return error;
}

// The rename on stable storage: the directory flushed, or, where this user
// may not read it, the file again, which on a journaling file system
// commits the rename with it. Too late to fail the run: the new CSV is in
// place either way.
void flush_rename(const csv_file& csv) {
  if (csv.dir_readable)
    fsync(csv.dir_fd);
  else
    fsync(fileno(csv.out));
}

}  // namespace

int commit_csv_file(csv_file& csv) {
  const bool replacing = !csv.hidden_name.empty();
  int error = flush_to_storage(csv);
  if (error == 0 && replacing) {
    error = rename_over_target(csv);
    if (error == 0) flush_rename(csv);
  }
  if (error != 0 && !csv.hidden_name.empty()) {
    remove_hidden_file(csv, -1);
  } else {
    // A failed close after the bytes reached storage (or a pipe took
    // them) loses nothing.
    if (std::fclose(csv.out) != 0 && error == 0 && !replacing &&
        csv.in_place_regular)
      error = errno != 0 ? errno : EIO;
    csv.out = nullptr;
  }
  release_locks(csv);
  return error;
}

void discard_csv_file(csv_file& csv) {
  if (!csv.hidden_name.empty()) {
    remove_hidden_file(csv, -1);
  } else if (csv.out != nullptr) {
    std::fclose(csv.out);
    csv.out = nullptr;
  }
  release_locks(csv);
}
