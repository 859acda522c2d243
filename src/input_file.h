// The binary trace file, opened for reading and held to the state it had
// when it was opened.
//
// A regular file's size, modification time and change time are taken as it
// is opened; once its last byte has been read they are taken again, and a
// file that was written, grown or cut in between (a capture still running,
// a copy still arriving) is no exact source for a CSV. A directory is not
// opened at all, and the links at its name are followed as
// protected_links.h tells: another user's link in a shared directory (one
// to /etc/shadow, say) is never read.

#ifndef TRCVERT_INPUT_FILE_H_
#define TRCVERT_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct input_state {
  bool regular = false;  // a pipe or device has no state to hold
  int64_t size = -1;     // a regular file's size, -1 otherwise
  struct timespec modified {};
  struct timespec changed {};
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

// True when the file on `in` is no longer in the state `at_open`.
bool input_changed(std::FILE* in, const input_state& at_open);

#endif  // TRCVERT_INPUT_FILE_H_
