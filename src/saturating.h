// Byte counts that stop at UINT64_MAX instead of wrapping: counts near 2^31
// each give a text near 2^64 bytes, which must read as more than any room.

#ifndef TRCVERT_SATURATING_H_
#define TRCVERT_SATURATING_H_

#include <cstdint>

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

constexpr uint64_t round_up(uint64_t n, uint64_t to) {
  return (n + to - 1) / to * to;
}

// A count as bytes of something: 0 for a count of 0 or below.
constexpr uint64_t positive(int32_t n) {
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

#endif  // TRCVERT_SATURATING_H_
