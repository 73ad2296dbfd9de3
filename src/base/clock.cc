/*
 * Implements SystemClock: the system clock for wall time, and steady-clock seconds since that
 * clock's own epoch for monotonic time.
 */
#include "base/clock.h"

namespace korvane {

std::chrono::system_clock::time_point SystemClock::wall_now() {
  return std::chrono::system_clock::now();
}

double SystemClock::monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvane
