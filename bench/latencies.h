// Per-iteration wall-clock latencies for benchmarks that state a median goal.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace korvane {

// Times each iteration on the wall clock; `report` adds the median as the counter p50_us.
class Latencies {
 public:
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() {
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0_).count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::nth_element(samples_.begin(), samples_.begin() + samples_.size() / 2, samples_.end());
    state.counters["p50_us"] = samples_[samples_.size() / 2];
  }

 private:
  std::chrono::steady_clock::time_point t0_;
  std::vector<double> samples_;
};

}  // namespace korvane
