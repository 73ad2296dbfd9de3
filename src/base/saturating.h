// Integer arithmetic held at the int64_t bounds instead of overflowing. Derived SQL limits
// (twice or three times a caller's limit) use it so a huge limit never wraps negative,
// which SQLite reads as "no limit". Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane {

inline int64_t saturating_multiply(int64_t value, int64_t factor) {
  int64_t out = 0;
  if (__builtin_mul_overflow(value, factor, &out)) {
    return (value < 0) != (factor < 0) ? std::numeric_limits<int64_t>::min()
                                       : std::numeric_limits<int64_t>::max();
  }
  return out;
}

inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace korvane
