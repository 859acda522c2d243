// Write-back of the CSV as it is written.
//
// The kernel holds a file's written pages in its page cache until it writes
// them back on its own schedule. Here the write-back of each window of the
// CSV is started as soon as the window is written, so that the disk works
// while the text is formatted and the final flush has little left to do.
// Where memory is tight (a memory cgroup charges a file's page cache to
// the process that wrote it), the cache is also held in bounds: before a
// window's write-back starts, the window before it is waited for and
// dropped from the cache, so that at most two windows and the block being
// handed over are in memory at any time. On systems without these calls
// nothing is done.

#ifndef TRCVERT_WRITE_BACK_H_
#define TRCVERT_WRITE_BACK_H_

#include <cstdint>

#include "run_failure.h"

// Bytes between two starts of write-back, for an ordinary run and for one
// whose page cache is bounded.
constexpr uint64_t kWriteBackWindow = uint64_t{32} << 20;
constexpr uint64_t kBoundedWriteBackWindow = uint64_t{4} << 20;

// The most of the CSV's page cache a bounded write-back leaves in memory,
// besides the text handed over since the last call: two windows.
constexpr uint64_t kBoundedPageCache = 2 * kBoundedWriteBackWindow;

struct write_back {
  int fd = -1;  // -1: nothing to do
  uint64_t window = kWriteBackWindow;
  bool bounded = false;
  uint64_t started = 0;  // bytes from the start whose write-back was started
  run_failure failure;   // a failed wait for write-back, with its errno
};

// Write-back for the regular file open on `fd`; `bounded` holds its page
// cache in bounds.
write_back start_write_back(int fd, bool bounded);

// Called as the file has grown to `written` bytes: starts the write-back of
// each window that is now whole and, when bounded, waits for and drops the
// window before it. A failed wait is recorded in `failure` as a write
// failure with its errno (the data did not reach the disk).
void note_bytes_written(write_back& w, uint64_t written);

#endif  // TRCVERT_WRITE_BACK_H_
