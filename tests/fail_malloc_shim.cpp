// A test library, preloaded into the program under test: malloc fails for
// requests of exactly the size in TRCVERT_TEST_FAILED_MALLOC_SIZE, as the
// allocator would where memory ran out, and works as usual for all others.

#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);

namespace {

size_t failed_size() {
  static const size_t size = [] {
    const char* text = std::getenv("TRCVERT_TEST_FAILED_MALLOC_SIZE");
    return text != nullptr ? static_cast<size_t>(std::strtoull(text, nullptr, 10))
                           : size_t{0};
  }();
  return size;
}

}  // namespace

extern "C" void* malloc(size_t size) {
  if (size != 0 && size == failed_size()) return nullptr;
  return __libc_malloc(size);
}
