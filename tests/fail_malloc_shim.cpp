// A test library, preloaded into the program under test, that makes
// allocations fail as the allocator would where memory ran out:
// - TRCVERT_TEST_FAILED_MALLOC_SIZE=S: every malloc of exactly S bytes;
// - TRCVERT_TEST_FAIL_NTH=N: the Nth malloc, calloc or realloc of 8 bytes
//   or more since the process started (only that one).
// All others work as usual.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* old, size_t size);

namespace {

// The number in the environment variable `name`; 0 where it is unset.
size_t number_from(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10))
                         : size_t{0};
}

size_t failed_size() {
  static const size_t size = number_from("TRCVERT_TEST_FAILED_MALLOC_SIZE");
  return size;
}

size_t failed_count() {
  static const size_t nth = number_from("TRCVERT_TEST_FAIL_NTH");
  return nth;
}

// Allocations smaller than this are not counted: the loader's and the C
// library's smallest do not say where a run is.
constexpr size_t kLeastCounted = 8;

std::atomic<size_t> g_counted{0};

// True when this allocation of `size` bytes is the one to fail.
bool fails_by_count(size_t size) {
  if (size < kLeastCounted || failed_count() == 0) return false;
  return g_counted.fetch_add(1) + 1 == failed_count();
}

void* refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" void* malloc(size_t size) {
  if (size != 0 && size == failed_size()) return refused();
  if (fails_by_count(size)) return refused();
  return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  if (fails_by_count(count * size)) return refused();
  return __libc_calloc(count, size);
}

extern "C" void* realloc(void* old, size_t size) {
  if (fails_by_count(size)) return refused();
  return __libc_realloc(old, size);
}
