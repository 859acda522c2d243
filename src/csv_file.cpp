#include "csv_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "file_metadata.h"
#include "hidden_name_lock.h"
#include "protected_links.h"
#include "termination.h"

namespace {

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
// locked as it is; a regular file is emptied only once its text begins
// (begin_csv_text), so that a run refused before then leaves it whole.
csv_open_result open_in_place(int dir_fd, const char* name,
                              const struct stat& input) {
  int fd = openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refused(csv_refusal::cannot_open, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  if (same_file(st, input)) return refused_closing(fd, csv_refusal::is_input);
  // A name that became a disk's device after it was looked at.
  if (S_ISBLK(st.st_mode))
    return refused_closing(fd, csv_refusal::block_device);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return refused_closing(fd, csv_refusal::locked);
  csv_open_result r;
  r.csv.out = fdopen(fd, "w");
  if (r.csv.out == nullptr)
    return refused_closing(fd, csv_refusal::cannot_open, errno);
  r.csv.mode = S_ISREG(st.st_mode) ? csv_mode::in_place : csv_mode::stream;
  return r;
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

// Takes the old CSV's lock and gives the hidden file on `fd` what the old
// CSV was; a refusal, or none.
csv_open_result prepare_over_old(csv_file& csv, int fd,
                                 const struct stat& old) {
  const char* name = csv.target_name.c_str();
  bool locked = false;
  csv.old_csv_lock = lock_old_csv(csv.dir_fd, name, locked);
  if (locked) return refused(csv_refusal::locked);
  if (!keep_what_the_old_csv_was(fd, old, csv.dir_fd, name, csv.old_csv_lock))
    return refused(csv_refusal::cannot_open, errno);
  return {};
}

// The process or the system has no descriptor left: a failure that says
// nothing about the directory or its files.
bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// The refusal for a hidden name that could not be taken.
csv_open_result hidden_name_refusal(const taken_name& taken,
                                    const std::string& directory,
                                    const std::string& hidden) {
  if (taken.outcome == take::held) return refused(csv_refusal::locked);
  if (out_of_descriptors(taken.error))
    return refused(csv_refusal::cannot_open, taken.error);
  if (taken.outcome == take::in_the_way) {
    csv_open_result r = refused(csv_refusal::hidden_name_in_way, taken.error);
    r.in_the_way = directory + "/" + hidden;
    r.in_the_way_is_others = taken.others_leftover;
    return r;
  }
  csv_open_result r = refused(csv_refusal::no_hidden_file, taken.error);
  r.directory = directory;
  return r;
}

// A regular or new CSV: the hidden file, locked and made what the old CSV
// was, beside it in `csv.dir_fd`; `old` is null for a new CSV.
csv_open_result open_replacement(csv_file csv, const std::string& directory,
                                 const struct stat* old) {
  const std::string hidden = hidden_name_of(csv.target_name);
  // Named before the file is made: nothing past its making needs memory
  // until the file is in hand.
  csv.hidden_name = hidden;
  hold_termination_signals();
  taken_name taken = take_hidden_name(csv.dir_fd, hidden.c_str());
  if (taken.outcome == take::owned)
    remove_on_termination(csv.dir_fd, hidden.c_str());
  release_termination_signals();
  if (taken.outcome != take::owned)
    return hidden_name_refusal(taken, directory, hidden);
  csv_open_result r;
  try {
    if (old != nullptr) r = prepare_over_old(csv, taken.fd, *old);
  } catch (const std::bad_alloc&) {
    // The old CSV's attributes need memory: the hidden file goes again.
    r = refused(csv_refusal::cannot_open, ENOMEM);
  }
  if (r.refusal == csv_refusal::none &&
      (csv.out = fdopen(taken.fd, "w")) == nullptr)
    r = refused(csv_refusal::cannot_open, errno);
  if (r.refusal != csv_refusal::none) {
    remove_hidden_file(csv, taken.fd);
    if (csv.old_csv_lock >= 0) close(csv.old_csv_lock);
    return r;
  }
  csv.mode = csv_mode::replacement;
  r.csv = std::move(csv);
  return r;
}

// What open_in_place would refuse, found without opening the CSV for
// writing (a pipe would wait for its reader): whether this user may write
// it and whether another run holds its lock.
csv_open_result check_in_place(int dir_fd, const char* name,
                               const struct stat& old) {
  if (faccessat(dir_fd, name, W_OK, AT_EACCESS) != 0)
    return refused(csv_refusal::cannot_open, errno);
  bool locked = false;
  const int fd = lock_old_csv(dir_fd, name, locked);
  if (fd >= 0) close(fd);
  if (locked) return refused(csv_refusal::locked);
  csv_open_result r;
  r.csv.mode = S_ISREG(old.st_mode) ? csv_mode::in_place : csv_mode::stream;
  return r;
}

// What open_replacement would refuse, found without making the hidden
// file: its name taken by another run or in the way, a directory that
// takes no new file, the old CSV's lock held. The directory stays open, as
// a replacement's does, for its file system to be measured.
csv_open_result check_replacement(csv_file csv, const std::string& directory,
                                  const struct stat* old) {
  const std::string hidden = hidden_name_of(csv.target_name);
  const taken_name taken = check_hidden_name(csv.dir_fd, hidden.c_str());
  if (taken.outcome != take::owned)
    return hidden_name_refusal(taken, directory, hidden);
  if (old != nullptr) {
    bool locked = false;
    const int fd = lock_old_csv(csv.dir_fd, csv.target_name.c_str(), locked);
    if (fd >= 0) close(fd);
    if (locked) return refused(csv_refusal::locked);
  }
  csv_open_result r;
  csv.mode = csv_mode::replacement;
  r.csv = std::move(csv);
  return r;
}

// The CSV opened as described in csv_file.h or, for `only_check`, what
// opening it would refuse.
csv_open_result open_with_directory(const link_end& end,
                                    const struct stat& input, bool only_check) {
  csv_file csv;
  csv.dir_fd = end.dir_fd;
  csv.dir_readable = end.dir_readable;
  csv.target_name = end.name;
  const int dir_fd = end.dir_fd;
  const char* name = csv.target_name.c_str();
  struct stat old {};
  if (fstatat(dir_fd, name, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return refused(csv_refusal::cannot_open, errno);
    if (only_check) return check_replacement(csv, end.directory, nullptr);
    return open_replacement(csv, end.directory, nullptr);
  }
  if (same_file(old, input)) return refused(csv_refusal::is_input);
  // Not even opened: a disk's device is not written.
  if (S_ISBLK(old.st_mode)) return refused(csv_refusal::block_device);
  if (S_ISDIR(old.st_mode)) return refused(csv_refusal::cannot_open, EISDIR);
  // A CSV the user may not write is not replaced behind their back.
  if (S_ISREG(old.st_mode) && faccessat(dir_fd, name, W_OK, AT_EACCESS) != 0)
    return refused(csv_refusal::cannot_open, errno);
  if (!S_ISREG(old.st_mode) || must_write_in_place(dir_fd, name, old)) {
    if (only_check) return check_in_place(dir_fd, name, old);
    return open_in_place(dir_fd, name, input);
  }
  if (only_check) return check_replacement(csv, end.directory, &old);
  return open_replacement(csv, end.directory, &old);
}

csv_open_result open_or_check(const std::string& path, int input_fd,
                              bool only_check) {
  struct stat input {};
  if (fstat(input_fd, &input) != 0)
    return refused(csv_refusal::cannot_open, errno);
  const link_end end = follow_links(path);
  if (!end.refused_link.empty()) {
    csv_open_result r = refused(csv_refusal::others_link);
    r.link = end.refused_link;
    return r;
  }
  if (end.dir_fd < 0) return refused(csv_refusal::cannot_open, end.error);
  csv_open_result r = open_with_directory(end, input, only_check);
  // Only a replacement keeps the directory.
  if (r.refusal != csv_refusal::none || r.csv.mode != csv_mode::replacement) {
    close(end.dir_fd);
    r.csv.dir_fd = -1;
  }
  return r;
}

}  // namespace

csv_open_result open_csv_file(const std::string& path, int input_fd) {
  return open_or_check(path, input_fd, false);
}

csv_open_result check_csv_file(const std::string& path, int input_fd) {
  return open_or_check(path, input_fd, true);
}

int csv_text_fd(const csv_file& csv) {
  return csv.out != nullptr ? fileno(csv.out) : csv.dir_fd;
}

bool csv_file_in_memory(const csv_file& csv) {
  if (csv.mode != csv_mode::replacement || csv_text_fd(csv) < 0) return false;
  struct statfs fs {};
  if (fstatfs(csv_text_fd(csv), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

namespace {

// The stream's last bytes written and, for a file, on stable storage;
// 0 or the errno of the failure.
int flush_to_storage(csv_file& csv) {
  if (std::fflush(csv.out) != 0 || std::ferror(csv.out) != 0)
    return errno != 0 ? errno : EIO;
  if (csv.mode != csv_mode::stream && fsync(fileno(csv.out)) != 0) return errno;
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

// The hidden file, flushed without error (`error` 0), renamed over the CSV;
// else removed. A failed close after the rename loses nothing.
int commit_replacement(csv_file& csv, int error) {
  if (error == 0) error = rename_over_target(csv);
  if (error != 0) {
    remove_hidden_file(csv, -1);
    return error;
  }
  flush_rename(csv);
  std::fclose(csv.out);
  csv.out = nullptr;
  return 0;
}

// A file or stream written in place, flushed with `error`: a failed close
// of a regular file loses its last bytes; a pipe or device took them.
int commit_in_place(csv_file& csv, int error) {
  if (std::fclose(csv.out) != 0 && error == 0 && csv.mode == csv_mode::in_place)
    error = errno != 0 ? errno : EIO;
  csv.out = nullptr;
  return error;
}

}  // namespace

int begin_csv_text(csv_file& csv) {
  if (csv.mode != csv_mode::in_place || csv.text_begun) return 0;
  // Told before the file is emptied, so that no signal can come between:
  // a signal that lands on another thread meanwhile tells it of a file
  // that may still be whole, never keeps quiet about one that is not.
  hold_termination_signals();
  tell_on_termination(csv.cut_short_line);
  const int error = ftruncate(fileno(csv.out), 0) == 0 ? 0 : errno;
  if (error != 0) tell_on_termination(nullptr);
  release_termination_signals();
  csv.text_begun = error == 0;
  return error;
}

int commit_csv_file(csv_file& csv) {
  // A run with no text still leaves an empty CSV.
  int error = begin_csv_text(csv);
  if (error == 0) error = flush_to_storage(csv);
  // A CSV written in place is whole once flushed.
  if (error == 0 && csv.text_begun) tell_on_termination(nullptr);
  error = csv.mode == csv_mode::replacement ? commit_replacement(csv, error)
                                            : commit_in_place(csv, error);
  release_locks(csv);
  return error;
}

void discard_csv_file(csv_file& csv) {
  // The stream is open only while the hidden file is this run's.
  if (csv.out != nullptr && csv.mode == csv_mode::replacement) {
    remove_hidden_file(csv, -1);
  } else if (csv.out != nullptr) {
    std::fclose(csv.out);
    csv.out = nullptr;
  }
  release_locks(csv);
}
