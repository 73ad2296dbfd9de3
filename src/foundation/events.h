// The engine's events as a wire format: the channel names and event types that components
// publish on the event bus, and the one helper that builds and publishes an event. The
// event stream sends these objects to clients as they are, so every name here is part of
// the wire format and must not change. Engine-loop only.
#pragma once

#include <string>

#include "base/json_writer.h"

namespace korvane {

class Engine;

// Channels.
inline constexpr const char* CHANNEL = "korvane:metrics";
inline constexpr const char* CROSS_AGENT_CHANNEL = "korvane:cross_agent";

// Event types (the "type" key).
namespace event_type {
inline constexpr const char* MEMORY_STORED = "memory_stored";
inline constexpr const char* MEMORY_QUERIED = "memory_queried";
inline constexpr const char* WORKING_MEMORY_FLUSHED = "working_memory_flushed";
inline constexpr const char* RECEIPT_CREATED = "receipt_created";
inline constexpr const char* ARBITRATION_OCCURRED = "arbitration_occurred";
inline constexpr const char* MEMORY_INHERITED_TO_GLOBAL = "memory_inherited_to_global";
inline constexpr const char* MEMORY_PRIMED = "memory_primed";
inline constexpr const char* ANNIHILATION_COMPLETE = "annihilation_complete";
// On CROSS_AGENT_CHANNEL: a peer instance's notification, received by the agent bridge.
inline constexpr const char* PEER_NOTIFICATION = "peer_notification";
inline constexpr const char* TEAM_PATTERNS_PUSHED = "team_patterns_pushed";
}  // namespace event_type

// How an event gets its "timestamp" key (always the last key).
enum class EventTime {
  now,    // the engine clock's wall time, isoformat ("…+00:00")
  given,  // the caller put "timestamp" in the fields (e.g. a receipt's own time)
  none,   // the event carries no timestamp
};

// The engine clock's wall time as datetime.now(timezone.utc).isoformat() writes it
// ("2026-01-31T09:15:02.123456+00:00"): the time of events and of the engine's records.
std::string engine_now_iso(Engine& engine);

// Publishes {"type": type, <fields in their order>, "timestamp": …} on `channel` of the
// engine's event bus. `fields` must be a JSON object (anything else is published without
// fields). Never throws: an event is a report, so a failure is logged at debug level and
// the caller's operation goes on.
void publish_event(Engine& engine, const char* type, Json fields,
                   EventTime time = EventTime::now, const char* channel = CHANNEL) noexcept;

}  // namespace korvane
