// The in-process event bus: engine components announce what they did; the bus keeps the
// last 100 event records (all channels, all projects) and starts each subscribed callback
// as a background task on the engine loop. Engine-loop only.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/events.h"

namespace korvane {

class Engine;

inline constexpr size_t MAX_RECENT_EVENTS = 100;

class EventBus {
 public:
  using Callback = std::function<void(const std::string& message)>;

  explicit EventBus(Engine& engine);

  // Components publish through publish_event() in foundation/events.h; these are the
  // bus's own entry points. Records and distributes one event. A message that is not JSON is recorded as
  // {"raw": message}; valid JSON that is not an object throws Error.
  void publish_event(const std::string& channel, const std::string& message);
  // Convenience: publishes py_dumps(message) on `channel`.
  void publish(const Json& message, const std::string& channel = CHANNEL);

  // `key` identifies the callback for unsubscribe (the same key may be added twice).
  void subscribe(const std::string& channel, const void* key, Callback callback);
  void unsubscribe(const std::string& channel, const void* key);

  // The last `limit` records, oldest first.
  std::vector<Json> get_recent_events(size_t limit = 50) const;
  void clear_events() { ring_.clear(); }

 private:
  // Appends to the ring, hands the text (made from `record` when `text` is null) to the
  // channel's subscribers and the debug log.
  void deliver(const std::string& channel, Json record, const std::string* text);
  Engine& engine_;
  std::deque<Json> ring_;
  std::map<std::string, std::vector<std::pair<const void*, Callback>>> subscribers_;
};

}  // namespace korvane
