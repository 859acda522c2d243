// A test library, preloaded into the program under test, that plays a rig
// still filling the .bin in place while the program reads it, on a file
// system whose clock keeps whole seconds:
// - TRCVERT_TEST_REWRITE_NAME=N: as the program opens a file whose last
//   component is N, this waits for a second to begin and sets the file's
//   modification time to what it is (its change time is now that second);
//   at the program's first read of it, it inverts the file's first bytes
//   through a descriptor of its own, without changing its size, and sets
//   the modification time back.
// - TRCVERT_TEST_REWRITE_REPORT=P: the file P then says "unseen" when the
//   file's size and times are what they were as it was opened, so that
//   only a watch on the file can tell, and "seen" otherwise (the second
//   ended before the first read).

// Both names of open are defined here, the second an alias of the first:
// the headers' large-file mode would make the first the second.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using fread_function = size_t (*)(void*, size_t, size_t, std::FILE*);

constexpr off_t kRewritten = 4;  // bytes inverted at the start

const char* watched_name() {
  static const char* const name = std::getenv("TRCVERT_TEST_REWRITE_NAME");
  return name;
}

// True when `path` ends in the component `name`.
bool last_component_is(const char* path, const char* name) {
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// The file as the program opened it.
struct stat g_at_open {};
std::atomic<bool> g_opened{false};
std::atomic<bool> g_rewritten{false};

// Waits until a second has just begun, so that the open and the first
// read fall within it.
void wait_for_next_second() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec rest{0, 1000000000L - now.tv_nsec + 20000000L};
  if (rest.tv_nsec >= 1000000000L) {
    rest.tv_sec = 1;
    rest.tv_nsec -= 1000000000L;
  }
  nanosleep(&rest, nullptr);
}

// Gives the file a change time of this second, its modification time kept.
void touch_before_open(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return;
  wait_for_next_second();
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (utimensat(AT_FDCWD, path, times, 0) != 0) return;
  if (stat(path, &g_at_open) == 0) g_opened = true;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void report(bool unseen) {
  const char* path = std::getenv("TRCVERT_TEST_REWRITE_REPORT");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* text = unseen ? "unseen" : "seen";
  // A report that could not be written reads as none.
  [[maybe_unused]] const ssize_t written = write(fd, text, std::strlen(text));
  close(fd);
}

// Inverts the first bytes of the file `path` in place and sets its
// modification time back.
void rewrite_in_place(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char bytes[kRewritten];
  const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
  for (ssize_t i = 0; i < got; ++i) bytes[i] = ~bytes[i];
  const bool written =
      got > 0 && pwrite(fd, bytes, static_cast<size_t>(got), 0) == got;
  const timespec times[2] = {{0, UTIME_OMIT}, g_at_open.st_mtim};
  struct stat now {};
  const bool restored = futimens(fd, times) == 0 && fstat(fd, &now) == 0 &&
                        now.st_size == g_at_open.st_size &&
                        same_time(now.st_mtim, g_at_open.st_mtim) &&
                        same_time(now.st_ctim, g_at_open.st_ctim);
  close(fd);
  report(written && restored);
}

// At the first read of the opened file, from whichever stream reads it.
void rewrite_once(std::FILE* stream) {
  if (!g_opened || g_rewritten) return;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  if (!last_component_is(path, watched_name()) || g_rewritten.exchange(true))
    return;
  rewrite_in_place(path);
}

fread_function next_fread(const char* name) {
  return reinterpret_cast<fread_function>(dlsym(RTLD_NEXT, name));
}

// The C library's read, after the rewrite where this is the first read.
size_t read_after_rewrite(fread_function real, void* into, size_t size,
                          size_t count, std::FILE* stream) {
  rewrite_once(stream);
  return real(into, size, count, stream);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  using open_function = int (*)(const char*, int, ...);
  static const auto real_open =
      reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list rest;
    va_start(rest, flags);
    mode = static_cast<mode_t>(va_arg(rest, int));
    va_end(rest);
  }
  if (watched_name() != nullptr && !g_opened &&
      last_component_is(path, watched_name()))
    touch_before_open(path);
  return real_open(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
    __attribute__((alias("open")));

extern "C" size_t fread(void* into, size_t size, size_t count,
                        std::FILE* stream) {
  static const fread_function real = next_fread("fread");
  return read_after_rewrite(real, into, size, count, stream);
}

extern "C" size_t fread_unlocked(void* into, size_t size, size_t count,
                                 std::FILE* stream) {
  static const fread_function real = next_fread("fread_unlocked");
  return read_after_rewrite(real, into, size, count, stream);
}
