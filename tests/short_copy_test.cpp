#include "short_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Every length it takes, from a run placed anywhere: exactly the run is
// copied, and the guard bytes on both sides of the target stay untouched.
TEST(CopyShort, CopiesExactlyTheRunAndNothingAround) {
  const std::string source = pseudo_random_bytes(kMaxShortCopy + 8, 4);
  for (size_t n = 0; n <= kMaxShortCopy; ++n) {
    for (size_t offset : {0, 1, 7}) {
      std::vector<uint8_t> target(kMaxShortCopy + 32, 0xa5);
      copy_short(target.data() + 16,
                 reinterpret_cast<const uint8_t*>(source.data()) + offset, n);
      std::vector<uint8_t> expected(kMaxShortCopy + 32, 0xa5);
      std::copy(source.begin() + static_cast<long>(offset),
                source.begin() + static_cast<long>(offset + n),
                expected.begin() + 16);
      ASSERT_EQ(target, expected) << n << " bytes from offset " << offset;
    }
  }
}

}  // namespace
