#include "hidden_name_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Rounds of taking the hidden name before another run counts as holding
// it: each lost round means another run made or removed it meanwhile.
constexpr int kLockRounds = 8;

constexpr char kHiddenSuffix[] = ".trcvert";

// True when `name` in `dir_fd` is still the file open on `fd`.
bool name_is(int dir_fd, const char* name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// `name` in `dir_fd` opened only to ask for its lock: for reading, or
// for writing where this user may only write it (the mode of a write-only
// CSV); nothing is emptied, and a pipe does not wait for a writer.
int open_to_lock(int dir_fd, const char* name) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(dir_fd, name, O_RDONLY | kFlags);
  if (fd < 0 && errno == EACCES) fd = openat(dir_fd, name, O_WRONLY | kFlags);
  return fd;
}

taken_name outcome(take what, int error = 0) {
  taken_name t;
  t.outcome = what;
  t.error = error;
  return t;
}

// A leftover no run holds could not be removed: the directory refuses
// changes (its permissions, a read-only file system), or the leftover
// itself stays (a directory, an immutable file, another user's file in a
// sticky directory, which only its owner or the directory's may remove)
// and is in the way.
taken_name not_removed(int dir_fd, const struct stat& st, int error) {
  const bool directory_refuses = error == EACCES || error == EROFS;
  taken_name t =
      outcome(directory_refuses ? take::failed : take::in_the_way, error);
  struct stat dir {};
  t.others_leftover = error == EPERM && !S_ISDIR(st.st_mode) &&
                      st.st_uid != geteuid() && fstat(dir_fd, &dir) == 0 &&
                      (dir.st_mode & S_ISVTX) != 0;
  return t;
}

// One round with a hidden name that exists: a file a run holds is a
// refusal; one that no run holds, or anything else under the name, is left
// by a killed run and removed. False when the round must be taken again.
bool clear_leftover(int dir_fd, const char* name, taken_name& result) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = outcome(take::failed, errno);
    return errno != ENOENT;
  }
  if (!S_ISREG(st.st_mode)) {
    // Never one a run writes: no lock to ask.
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
      result = not_removed(dir_fd, st, errno);
      return true;
    }
    return false;
  }
  int fd = open_to_lock(dir_fd, name);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    // Another user's file that cannot be asked: it may well be written.
    result = outcome(take::held);
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held, or a file system without locks, where nothing can tell.
    close(fd);
    result = outcome(take::held);
    return true;
  }
  // Held now by this run, it can be removed: no run writes it. One this
  // user may not remove (another user's, in a sticky directory) stays.
  int error = 0;
  if (name_is(dir_fd, name, fd) && unlinkat(dir_fd, name, 0) != 0)
    error = errno;
  close(fd);
  if (error == 0 || error == ENOENT) return false;
  result = not_removed(dir_fd, st, error);
  return true;
}

// Whether this user may make and remove names in `dir_fd`: owned, or
// failed with the reason.
taken_name names_may_change(int dir_fd) {
  if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return outcome(take::failed, errno);
  return outcome(take::owned);
}

// Whether a leftover no run holds, `st`, could be removed, as
// clear_leftover would: the directory must take changes; a directory
// stays, and so does another user's file in a sticky directory.
taken_name leftover_removable(int dir_fd, const struct stat& st) {
  taken_name t = names_may_change(dir_fd);
  if (t.outcome != take::owned) return not_removed(dir_fd, st, t.error);
  if (S_ISDIR(st.st_mode)) return not_removed(dir_fd, st, EISDIR);
  struct stat dir {};
  const uid_t user = geteuid();
  if (fstat(dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 && user != 0 &&
      st.st_uid != user && dir.st_uid != user)
    return not_removed(dir_fd, st, EPERM);
  return t;
}

}  // namespace

std::string hidden_name_of(const std::string& csv_name) {
  return "." + csv_name + kHiddenSuffix;
}

taken_name take_hidden_name(int dir_fd, const char* name) {
  for (int round = 0; round < kLockRounds; ++round) {
    int fd = openat(dir_fd, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return outcome(take::failed, errno);
      taken_name result;
      if (clear_leftover(dir_fd, name, result)) return result;
      continue;
    }
    // Another run may have taken the new file over before the lock; a
    // file system without locks leaves the exclusive creation alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      return outcome(take::held);
    }
    if (!name_is(dir_fd, name, fd)) {
      close(fd);
      continue;
    }
    taken_name t = outcome(take::owned);
    t.fd = fd;
    return t;
  }
  return outcome(take::held);
}

int lock_old_csv(int dir_fd, const char* name, bool& locked_elsewhere) {
  int fd = open_to_lock(dir_fd, name);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    locked_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return -1;
  }
  return fd;
}

taken_name check_hidden_name(int dir_fd, const char* name) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return outcome(take::failed, errno);
    return names_may_change(dir_fd);
  }
  if (S_ISREG(st.st_mode)) {
    int fd = open_to_lock(dir_fd, name);
    if (fd < 0)
      return errno == ENOENT ? names_may_change(dir_fd) : outcome(take::held);
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    if (held) return outcome(take::held);
  }
  return leftover_removable(dir_fd, st);
}
