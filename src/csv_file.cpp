#include "csv_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "termination.h"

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

// A pipe or device: opened and locked as it is, never emptied.
csv_open_result open_in_place(const std::string& path,
                              const struct stat& input) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return refused(csv_refusal::cannot_open, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  if (same_file(st, input)) return refused_closing(fd, csv_refusal::is_input);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refused_closing(fd, csv_refusal::locked);
  csv_open_result r;
  r.csv.out = fdopen(fd, "w");
  if (r.csv.out == nullptr)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  return r;
}

// True when the file `name` in `dir_fd` is held locked by a running
// conversion. One that no run holds is left by a killed run and removed.
bool held_by_a_run(int dir_fd, const char* name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
      unlinkat(dir_fd, name, 0);
    else
      held = errno == EWOULDBLOCK;
  }
  close(fd);
  return held;
}

// True when another run is writing a hidden file for `name` in `dir_fd`.
bool another_run_writes(int dir_fd, const std::string& name) {
  int scan_fd = dup(dir_fd);
  if (scan_fd < 0) return false;
  DIR* dir = fdopendir(scan_fd);
  if (dir == nullptr) {
    close(scan_fd);
    return false;
  }
  const std::string prefix = "." + name + ".";
  bool held = false;
  while (const dirent* e = readdir(dir)) {
    std::string_view entry = e->d_name;
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix) &&
        held_by_a_run(dir_fd, e->d_name))
      held = true;
  }
  closedir(dir);
  return held;
}

// The old CSV's lock, taken without emptying or creating anything: -1 when
// there is no old CSV or it cannot be locked here (no lock support).
int lock_old_csv(const std::string& target, bool& locked_elsewhere) {
  int fd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    locked_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return -1;
  }
  return fd;
}

mode_t permissions_for(const struct stat* old) {
  if (old != nullptr) return old->st_mode & 07777;
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

void remove_hidden_file(const std::string& hidden) {
  unlink(hidden.c_str());
  remove_on_termination(nullptr);
}

// Makes the hidden file beside `target`, registered for removal before any
// signal can end the run, locked and given its final permission bits, and
// opens its stream; null, with errno set and nothing left, on failure.
std::FILE* make_hidden_file(const std::string& target, const struct stat* old,
                            std::string& hidden) {
  hidden = directory_of(target) + "/." + name_of(target) + ".XXXXXX";
  hold_termination_signals();
  int fd = mkostemp(hidden.data(), O_CLOEXEC);
  if (fd >= 0) remove_on_termination(hidden.c_str());
  release_termination_signals();
  if (fd < 0) return nullptr;
  // Nobody else knows the new name yet: this cannot be refused, and a file
  // system without locks is no reason to stop.
  flock(fd, LOCK_EX | LOCK_NB);
  std::FILE* out = nullptr;
  if (fchmod(fd, permissions_for(old)) == 0) out = fdopen(fd, "w");
  if (out == nullptr) {
    int error = errno;
    close(fd);
    remove_hidden_file(hidden);
    errno = error;
  }
  return out;
}

// A regular or new CSV: the hidden file, after the checks and locks.
csv_open_result open_replacement(const std::string& target,
                                 const struct stat* old) {
  int dir_fd =
      open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 && errno != EACCES)
    return refused(csv_refusal::cannot_open, errno);
  // Held only while looking and making the hidden file.
  if (dir_fd >= 0) flock(dir_fd, LOCK_EX);
  bool locked = false;
  int old_lock = old != nullptr ? lock_old_csv(target, locked) : -1;
  if (!locked && dir_fd >= 0)
    locked = another_run_writes(dir_fd, name_of(target));
  csv_open_result r;
  if (locked) {
    r = refused(csv_refusal::locked);
  } else if ((r.csv.out = make_hidden_file(target, old, r.csv.hidden_path)) ==
             nullptr) {
    r = refused(csv_refusal::cannot_open, errno);
  }
  if (dir_fd >= 0) close(dir_fd);
  if (r.csv.out == nullptr) {
    if (old_lock >= 0) close(old_lock);
    return r;
  }
  r.csv.target_path = target;
  r.csv.old_csv_lock = old_lock;
  return r;
}

void release_lock(csv_file& csv) {
  if (csv.old_csv_lock >= 0) close(csv.old_csv_lock);
  csv.old_csv_lock = -1;
}

void forget_hidden_file(csv_file& csv) {
  remove_hidden_file(csv.hidden_path);
  csv.hidden_path.clear();
}

}  // namespace

csv_open_result open_csv_file(const std::string& path, int input_fd) {
  struct stat input {};
  if (fstat(input_fd, &input) != 0)
    return refused(csv_refusal::cannot_open, errno);
  const std::string target = final_name(path);
  if (target.empty()) return refused(csv_refusal::cannot_open, errno);
  struct stat old {};
  if (stat(target.c_str(), &old) != 0) {
    if (errno != ENOENT) return refused(csv_refusal::cannot_open, errno);
    return open_replacement(target, nullptr);
  }
  if (same_file(old, input)) return refused(csv_refusal::is_input);
  if (S_ISDIR(old.st_mode)) return refused(csv_refusal::cannot_open, EISDIR);
  if (!S_ISREG(old.st_mode)) return open_in_place(path, input);
  // A CSV the user may not write is not replaced behind their back.
  if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return refused(csv_refusal::cannot_open, errno);
  return open_replacement(target, &old);
}

bool csv_file_in_memory(const csv_file& csv) {
  if (csv.hidden_path.empty() || csv.out == nullptr) return false;
  struct statfs fs {};
  if (fstatfs(fileno(csv.out), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

int commit_csv_file(csv_file& csv) {
  int error = 0;
  if (std::fclose(csv.out) != 0) error = errno != 0 ? errno : EIO;
  csv.out = nullptr;
  if (!csv.hidden_path.empty()) {
    hold_termination_signals();
    if (error == 0 &&
        rename(csv.hidden_path.c_str(), csv.target_path.c_str()) != 0)
      error = errno;
    if (error == 0) {
      remove_on_termination(nullptr);
      csv.hidden_path.clear();
    } else {
      forget_hidden_file(csv);
    }
    release_termination_signals();
  }
  release_lock(csv);
  return error;
}

void discard_csv_file(csv_file& csv) {
  if (csv.out != nullptr) std::fclose(csv.out);
  csv.out = nullptr;
  if (!csv.hidden_path.empty()) forget_hidden_file(csv);
  release_lock(csv);
}
