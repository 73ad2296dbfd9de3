/*
 * Builds an event object in a fixed key order, strips secrets from it and publishes it on the
 * event bus, swallowing every failure.
 */
#include "foundation/events.h"

#include "base/log.h"
#include "base/pytime.h"
#include "base/secrets.h"
#include "foundation/engine.h"
#include "foundation/event_bus.h"

namespace korvane {

std::string engine_now_iso(Engine& engine) {
  return iso_format(DateTime::from_system(engine.clock().wall_now()));
}

void publish_event(Engine& engine, const char* type, Json fields, EventTime time,
                   const char* channel) noexcept {
  try {
    Json event = Json::object();
    event["type"] = type;
    if (fields.is_object()) {
      for (auto& [key, value] : fields.items()) {
        if (key == "type") continue;
        // A caller's timestamp is kept only under EventTime::given; otherwise now adds a fresh one
        // and none carries no timestamp.
        if (key == "timestamp" && time != EventTime::given) continue;
        event[key] = std::move(value);
      }
    }
    // Erasing and re-adding the key moves it to the end of the object.
    if (time == EventTime::given && event.contains("timestamp")) {
      // The timestamp goes last whatever the caller's order.
      Json stamp = std::move(event["timestamp"]);
      event.erase("timestamp");
      event["timestamp"] = std::move(stamp);
    }
    if (time == EventTime::now) event["timestamp"] = engine_now_iso(engine);
    // Events reach every local client of the stream: no credential goes with them.
    strip_secrets_in_place(event);
    engine.ext<EventBus>().publish(event, channel);
  } catch (const std::exception& e) {
    // The nested try keeps the noexcept promise if logging throws, since an escaping exception
    // would call std::terminate.
    try {
      get_logger("korvane.db.event_bus")->debug("Event {} not published: {}", type, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace korvane
