// A clock that tests move by hand.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace korvane::testing {

class FakeClock : public Clock {
 public:
  // A fixed starting instant, so wall times in tests can be reproduced.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(
      std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  // Both readings are public, so a test can also set them directly.
  double mono = 1000.0;
  std::chrono::system_clock::time_point wall_now() override { return wall; }
  double monotonic_seconds() override { return mono; }
  // Moves both clocks by the same amount. The wall-clock step is truncated to system_clock's tick.
  void advance(double seconds) {
    mono += seconds;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
};

}  // namespace korvane::testing
