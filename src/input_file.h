// The binary trace file, opened for reading and held to the state it had
// when it was opened.
//
// A regular file's size, modification time and change time are taken as it
// is opened, and a watch is set on it for writes; once its last byte has
// been read the watch is read and the times are taken again, and a file
// that was written, grown or cut in between (a capture still running, a
// copy still arriving) is no exact source for a CSV. The watch sees a write
// however coarse the file system's clock (ext4 with small inodes keeps
// whole seconds, vfat two); the times catch what the watch cannot (a write
// just before it was set, a file system where none can be had).
//
// A file that the kernel makes as it is read (procfs, sysfs and the like)
// reports a size that is not its length; it is read as a stream, and its
// length is what reading it to its end gives. A directory is not opened at
// all, and the links at its name are followed as protected_links.h tells:
// another user's link in a shared directory (one to /etc/shadow, say) is
// never read.

#ifndef TRCVERT_INPUT_FILE_H_
#define TRCVERT_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct input_state {
  bool regular = false;  // a pipe, device or kernel file has no state to hold
  int64_t size = -1;     // a regular file's size, -1 otherwise
  struct timespec modified {};
  struct timespec changed {};
  // A kernel file (procfs, sysfs...), which ends where reading ends.
  bool made_as_read = false;
  // An inotify descriptor that watches a regular file for writes; -1 where
  // none could be had.
  int watch = -1;
  // The watch on the file within it; -1 once stop_watching removed it.
  int watched = -1;
  // What the watch saw before it was removed.
  bool saw_write = false;
};

struct opened_input {
  std::FILE* in = nullptr;  // null when it cannot be opened
  input_state at_open;
  int error = 0;  // errno when `in` is null (EISDIR for a directory)
  // Another user's link in a shared directory, not followed: the reason
  // `in` is null where it is not empty.
  std::string refused_link;
};

// Opens `path` for reading and takes its state.
opened_input open_input_file(const std::string& path);

// Takes what the watch saw and removes it, once the file's last byte is
// read: a write after that changes nothing the CSV holds (the times still
// tell one). Where the work overlaps, called on the reading thread.
//
// The kernel frees a watch after a grace period, which the close of its
// descriptor waits for where the watch is still set, or was removed only
// just before: 8 to 24 ms on one close out of two when runs follow one
// another, more than the whole conversion of a small file. Removed as the
// reading ends and closed only once the run has ended, it is freed while
// the text is written.
void stop_watching(input_state& at_open);

// True when the file on `in` is no longer in the state `at_open`: another
// process wrote into it (as the watch saw until stop_watching, which comes
// first), or its size or times differ.
bool input_changed(std::FILE* in, const input_state& at_open);

// The bytes `in` still holds, read to its end; none where a read would wait
// (a kernel file that is a live feed, such as /proc/kmsg).
std::optional<uint64_t> bytes_left(std::FILE* in);

// Closes `in` and the watch on it.
void close_input_file(std::FILE* in, input_state& at_open);

#endif  // TRCVERT_INPUT_FILE_H_
