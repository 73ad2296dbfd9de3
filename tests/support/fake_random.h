// A Random that hands out a known sequence (bytes 0, 1, 2, ... wrapping at 256), so
// identifiers drawn through the engine's seam are predictable in tests.
#pragma once

#include "base/random.h"

namespace korvane::testing {

class CountingRandom : public Random {
 public:
  void fill(unsigned char* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(next_++);
  }

 private:
  unsigned next_ = 0;
};

}  // namespace korvane::testing
