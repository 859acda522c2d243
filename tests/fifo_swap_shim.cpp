// A test library, preloaded into the program under test, that swaps a file
// for a named pipe at the moment the program opens it, as another process
// could between the program's look at the name and its open:
// - TRCVERT_TEST_FIFO_SWAP_NAME=N: the first openat, without O_CREAT, of a
//   path whose last component is N finds a named pipe there instead of the
//   file that was looked at (once; every other open works as usual).

// Both names of openat are defined here, the second an alias of the first:
// the headers' large-file mode would make the first the second.
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using openat_function = int (*)(int, const char*, int, ...);

std::atomic<bool> g_swapped{false};

// True when `path` ends in the component `name`.
bool last_component_is(const char* path, const char* name) {
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// Puts a named pipe in the place of `path` in `dir_fd` where this open is
// the one the environment names.
void swap_for_pipe(int dir_fd, const char* path, int flags) {
  static const char* const name = std::getenv("TRCVERT_TEST_FIFO_SWAP_NAME");
  if (name == nullptr || (flags & O_CREAT) != 0 ||
      !last_component_is(path, name) || g_swapped.exchange(true))
    return;
  unlinkat(dir_fd, path, 0);
  mkfifoat(dir_fd, path, 0600);
}

// The C library's openat, given the mode where `flags` make a file.
int open_at(int dir_fd, const char* path, int flags, va_list rest) {
  static const auto real_openat =
      reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
  const bool makes_file =
      (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = makes_file ? static_cast<mode_t>(va_arg(rest, int)) : 0;
  swap_for_pipe(dir_fd, path, flags);
  return real_openat(dir_fd, path, flags, mode);
}

}  // namespace

extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = open_at(dir_fd, path, flags, rest);
  va_end(rest);
  return fd;
}

extern "C" int openat64(int dir_fd, const char* path, int flags, ...)
    __attribute__((alias("openat")));
