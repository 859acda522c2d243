#include "write_back.h"

#include <fcntl.h>

#include <cerrno>

#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
#define TRCVERT_WRITE_BACK 1
#endif

namespace {

#ifdef TRCVERT_WRITE_BACK
// Waits for the window at `offset` to be on the disk, then drops it from the
// page cache.
void wait_and_drop(write_back& w, uint64_t offset) {
  const auto at = static_cast<off_t>(offset);
  const auto size = static_cast<off_t>(w.window);
  if (sync_file_range(w.fd, at, size,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    // A file system that cannot do it (EINVAL, ESPIPE) is no failure of the
    // data; a failed write-back (EIO, ENOSPC) is.
    if (errno != EINVAL && errno != ESPIPE && errno != ENOSYS)
      record_failure(w.failure, failure_of(failure_kind::write_failed, errno));
    return;
  }
  posix_fadvise(w.fd, at, size, POSIX_FADV_DONTNEED);
}
#endif

}  // namespace

write_back start_write_back(int fd, bool bounded) {
  write_back w;
  w.fd = fd;
  w.bounded = bounded;
  w.window = bounded ? kBoundedWriteBackWindow : kWriteBackWindow;
  return w;
}

void note_bytes_written(write_back& w, uint64_t written) {
#ifdef TRCVERT_WRITE_BACK
  if (w.fd < 0) return;
  while (written - w.started >= w.window) {
    sync_file_range(w.fd, static_cast<off_t>(w.started),
                    static_cast<off_t>(w.window), SYNC_FILE_RANGE_WRITE);
    if (w.bounded && w.started >= w.window)
      wait_and_drop(w, w.started - w.window);
    w.started += w.window;
  }
#else
  (void)w;
  (void)written;
#endif
}
