// Clocks as an interface, so tests control time. The engine clock is the wall clock
// plus a process-wide offset (time_warp); only decay and usage-pattern detection read it.
// Engine-loop only, except SystemClock's reads, which are safe anywhere.
#pragma once

#include <chrono>

namespace korvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Real UTC time (database-independent timestamps, receipts, sessions, logs).
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Monotonic seconds (durations, presence windows, uptime).
  virtual double monotonic_seconds() = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override;
  double monotonic_seconds() override;
};

// The engine clock: wall time plus an offset in whole hours that accumulates.
class EngineClock {
 public:
  explicit EngineClock(Clock& clock) : clock_(clock) {}
  // get_current_time(): UTC now plus the offset.
  std::chrono::system_clock::time_point get_current_time() const {
    return clock_.wall_now() + offset_;
  }
  void time_warp(long hours) { offset_ += std::chrono::hours(hours); }
  std::chrono::system_clock::duration get_time_offset() const { return offset_; }
  void reset_time() { offset_ = {}; }

 private:
  Clock& clock_;
  std::chrono::system_clock::duration offset_{};
};

}  // namespace korvane
