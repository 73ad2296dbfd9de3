// The telemetry collector: anonymous usage events (tool calls, their duration and
// failures, MCP session start and end) buffered in memory and posted in batches to the
// cloud backend's /telemetry/events. Telemetry never blocks, slows or fails a user
// operation: network work runs in background tasks on the worker pool, and events that
// cannot be sent are dropped. The setting `telemetry_enabled` switches it off completely.
//
// A process-wide engine extension (`engine.ext<TelemetryCollector>()`); engine loop only.
// Sending needs the HttpClient service; without one, batches are dropped. Batches go only to
// an https endpoint, or plain http to this machine; any other `telemetry_endpoint` drops
// them unsent, as sync and self-update refuse such a backend. Its flushes run
// as the engine's background tasks "telemetry.flush" and "telemetry.flush_timer"
// (engine_tasks(engine)).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

class TelemetryCollector {
 public:
  // The batch size and the buffer size that triggers a flush.
  static constexpr size_t MAX_BUFFER_SIZE = 50;
  // The period of the flush task.
  static constexpr std::chrono::seconds FLUSH_INTERVAL{60};
  // Time-out of one batch request, in seconds.
  static constexpr double REQUEST_TIMEOUT_SECONDS = 5.0;
  // The answer is not examined: reading stops (and the batch counts as lost) past this.
  static constexpr size_t MAX_ANSWER_BYTES = 16 * 1024;

  explicit TelemetryCollector(Engine& engine);
  ~TelemetryCollector();
  TelemetryCollector(const TelemetryCollector&) = delete;
  TelemetryCollector& operator=(const TelemetryCollector&) = delete;

  // Records one event without waiting: {event_type (first 50 characters), event_category
  // (first 20), properties, platform, extension_version, timestamp}. Does nothing when
  // telemetry is disabled. When the buffer reaches MAX_BUFFER_SIZE it starts a flush as a
  // background task. Callers ignore anything it throws.
  void track(const std::string& event_type, const std::string& category,
             Json properties = Json::object());

  // Takes the oldest MAX_BUFFER_SIZE events out of the buffer (in one step, so two flushes
  // never send the same event) and posts them. Never throws; a failed batch is dropped.
  boost::asio::awaitable<void> flush();

  // Starts the periodic flush task (every FLUSH_INTERVAL) unless one is already running.
  void start_flush_timer();
  // Stops the periodic task, waits for it to end (it flushes once more as it ends), then
  // flushes once more. Never throws.
  boost::asio::awaitable<void> stop_flush_timer();

  // The platform word of this process ("unknown" until set).
  void set_platform(std::string platform) { platform_ = std::move(platform); }
  const std::string& platform() const { return platform_; }
  // The number of buffered events (diagnostics).
  size_t get_buffer_size() const { return buffer_.size(); }
  bool flush_timer_running() const;

  // Tests shorten the period of the flush task.
  void set_flush_interval(std::chrono::steady_clock::duration interval) {
    flush_interval_ = interval;
  }

 private:
  bool enabled() const;

  Engine& engine_;
  bool warned_endpoint_ = false;
  std::vector<Json> buffer_;
  std::string platform_ = "unknown";
  std::chrono::steady_clock::duration flush_interval_ = FLUSH_INTERVAL;
};

}  // namespace korvane
