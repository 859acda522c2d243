#include "write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Bytes of the file open on `fd`, `size` long, that are in the page cache.
uint64_t cached_bytes(int fd, uint64_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return UINT64_MAX;
  std::vector<unsigned char> resident((size + page - 1) / page);
  uint64_t cached = 0;
  if (mincore(map, size, resident.data()) == 0)
    for (unsigned char r : resident) cached += (r & 1) != 0 ? page : 0;
  munmap(map, size);
  return cached;
}

// Writes 48 MiB in 1 MiB blocks as the CSV writer hands them over; returns
// the most of the file that was cached after any block.
uint64_t most_cached_while_writing(int fd, bool bounded) {
  constexpr uint64_t kBlock = uint64_t{1} << 20;
  constexpr uint64_t kSize = 48 * kBlock;
  const std::string block(kBlock, '7');
  write_back w = start_write_back(fd, bounded);
  uint64_t most = 0;
  for (uint64_t written = 0; written < kSize;) {
    if (write(fd, block.data(), block.size()) !=
        static_cast<ssize_t>(block.size()))
      return UINT64_MAX;
    written += kBlock;
    note_bytes_written(w, written);
    most = std::max(most, cached_bytes(fd, written));
  }
  EXPECT_FALSE(failed(w.failure));
  return most;
}

TEST(WriteBack, ABoundedWriteBackHoldsTheFilesPageCacheToTwoWindows) {
  scratch_dir dir;
  struct statfs fs {};
  ASSERT_EQ(statfs(dir.path.c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
    GTEST_SKIP() << dir.path << " keeps files in memory: no write-back there";
  for (bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "ordinary");
    const std::string path = dir.file(bounded ? "bounded" : "ordinary");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const uint64_t most = most_cached_while_writing(fd, bounded);
    close(fd);
    if (bounded) {
      // Two windows, and the block handed over since.
      EXPECT_LE(most, kBoundedPageCache + (uint64_t{1} << 20));
    } else {
      // An ordinary run leaves the cache to the kernel (and so shows that
      // the file's pages are seen at all).
      EXPECT_GT(most, kBoundedPageCache + (uint64_t{1} << 20));
    }
  }
}

TEST(WriteBack, APipeIsNoFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  write_back w = start_write_back(fds[1], true);
  note_bytes_written(w, 3 * kBoundedWriteBackWindow);
  EXPECT_FALSE(failed(w.failure));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
