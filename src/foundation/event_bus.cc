#include "foundation/event_bus.h"

#include <boost/asio/post.hpp>

#include "base/errors.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/engine.h"

namespace korvane {

namespace {
auto& log() {
  static auto l = get_logger("korvane.db.event_bus");
  return l;
}
}  // namespace

EventBus::EventBus(Engine& engine) : engine_(engine) {}

void EventBus::publish_event(const std::string& channel, const std::string& message) {
  Json record;
  if (!py_loads(message, record)) {
    record = Json::object();
    record["raw"] = message;
  } else if (!record.is_object()) {
    throw Error("event message must be a JSON object");
  }
  record["_timestamp"] = utc_now_iso();
  record["_channel"] = channel;
  ring_.push_back(std::move(record));
  while (ring_.size() > MAX_RECENT_EVENTS) ring_.pop_front();

  auto it = subscribers_.find(channel);
  if (it != subscribers_.end()) {
    for (const auto& [key, cb] : it->second) {
      try {
        // Each callback runs as its own task on the loop; its failure stays there.
        boost::asio::post(engine_.loop(), [cb = cb, message, channel] {
          try {
            cb(message);
          } catch (const std::exception& e) {
            log()->error("Event callback error on {}: {}", channel, e.what());
          }
        });
      } catch (const std::exception& e) {
        log()->error("Event callback error on {}: {}", channel, e.what());
      }
    }
  }
  if (log()->should_log(spdlog::level::debug)) {
    // Messages are engine metadata, never user content; cut on a code-point boundary.
    log()->debug("Event published to {}: {}", channel, cp_cut(message, 100));
  }
}

void EventBus::publish(const Json& message, const std::string& channel) {
  publish_event(channel, py_dumps(message));
}

void EventBus::subscribe(const std::string& channel, const void* key, Callback callback) {
  subscribers_[channel].emplace_back(key, std::move(callback));
}

void EventBus::unsubscribe(const std::string& channel, const void* key) {
  auto it = subscribers_.find(channel);
  if (it == subscribers_.end()) return;
  std::erase_if(it->second, [key](const auto& p) { return p.first == key; });
}

std::vector<Json> EventBus::get_recent_events(size_t limit) const {
  size_t n = std::min(limit, ring_.size());
  return std::vector<Json>(ring_.end() - static_cast<long>(n), ring_.end());
}

}  // namespace korvane
