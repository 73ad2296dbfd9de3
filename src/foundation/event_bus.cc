#include "foundation/event_bus.h"

#include <boost/asio/post.hpp>

#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/project_binding.h"

namespace korvane {

EventBus::EventBus(Engine& engine) : engine_(engine) {}

void EventBus::publish_event(const std::string& channel, const std::string& message) {
  Json record;
  if (!py_loads(message, record)) {
    record = Json::object();
    record["raw"] = message;
  } else if (!record.is_object()) {
    throw Error("event message must be a JSON object");
  }
  deliver(channel, std::move(record), &message);
}

void EventBus::publish(const Json& message, const std::string& channel) {
  if (!message.is_object()) {
    publish_event(channel, py_dumps(message));
    return;
  }
  // An object goes into the ring as it is (the same value its text would read back as);
  // the text is made only when someone listens or the debug log shows it.
  deliver(channel, Json(message), nullptr);
}

void EventBus::deliver(const std::string& channel, Json record, const std::string* text) {
  std::string made;
  auto message = [&]() -> const std::string& {
    if (text == nullptr) {
      made = py_dumps(record);
      text = &made;
    }
    return *text;
  };
  auto it = subscribers_.find(channel);
  const bool listened = it != subscribers_.end() && !it->second.empty();
  const bool logged = named_logger<"korvane.db.event_bus">()->should_log(spdlog::level::debug);
  if (listened || logged) message();

  record["_timestamp"] = engine_now_iso(engine_);
  record["_channel"] = channel;
  ring_.push_back(std::move(record));
  while (ring_.size() > MAX_RECENT_EVENTS) ring_.pop_front();

  if (listened) {
    for (const auto& [key, cb] : it->second) {
      try {
        // Each callback runs as its own task on the loop, bound to the publisher's project;
        // its failure stays there.
        boost::asio::post(engine_.loop(), [cb = cb, message = *text, channel,
                                           binding = current_project_binding()] {
          BindingScope scope(binding);
          try {
            cb(message);
          } catch (const std::exception& e) {
            named_logger<"korvane.db.event_bus">()->error("Event callback error on {}: {}", channel,
                                                          e.what());
          }
        });
      } catch (const std::exception& e) {
        named_logger<"korvane.db.event_bus">()->error("Event callback error on {}: {}", channel,
                                                      e.what());
      }
    }
  }
  if (logged) {
    // Messages are engine metadata, never user content; cut on a code-point boundary.
    named_logger<"korvane.db.event_bus">()->debug("Event published to {}: {}", channel,
                                                  cp_cut(*text, 100));
  }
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
