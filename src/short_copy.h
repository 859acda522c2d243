// Copies of short byte runs, under 64 bytes, by a few fixed-size moves (the
// last one overlapping the one before) instead of a call to memcpy, which
// costs more than the copy itself at these sizes: the reader and the writer
// copy millions of short rows.

#ifndef TRCVERT_SHORT_COPY_H_
#define TRCVERT_SHORT_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

// Largest run copy_short takes.
constexpr size_t kMaxShortCopy = 63;

template <size_t kWidth>
inline void copy_in_moves(uint8_t* to, const uint8_t* from, size_t n) {
  uint8_t move[kWidth];
  for (size_t k = 0; k + kWidth < n; k += kWidth) {
    std::memcpy(move, from + k, kWidth);
    std::memcpy(to + k, move, kWidth);
  }
  std::memcpy(move, from + n - kWidth, kWidth);
  std::memcpy(to + n - kWidth, move, kWidth);
}

// Copies exactly n bytes, n at most kMaxShortCopy; reads and writes nothing
// outside the two runs.
inline void copy_short(uint8_t* to, const uint8_t* from, size_t n) {
  if (n >= 16) {
    copy_in_moves<16>(to, from, n);
  } else if (n >= 8) {
    copy_in_moves<8>(to, from, n);
  } else if (n >= 4) {
    copy_in_moves<4>(to, from, n);
  } else {
    for (size_t k = 0; k < n; ++k) to[k] = from[k];
  }
}

#endif  // TRCVERT_SHORT_COPY_H_
