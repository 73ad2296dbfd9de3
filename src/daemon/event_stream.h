// The daemon's event stream: clients hold a Server-Sent Events stream (GET /events, any
// valid bearer token) or a WebSocket (/ws/events, the master token in the query parameter
// "token") open and receive events as the JSON text {"type": <type>, "data": <object>}.
//
// The hub keeps one subscriber per open stream, each bound to one project: the project its
// stream request was bound to (X-Project-Hash / X-Workspace-Path for /events, the query
// parameter "project" for /ws/events), else the default project. An event reaches only the
// subscribers of the project it belongs to. Each subscriber's queue holds at most
// EVENT_QUEUE_CAPACITY unsent events; a subscriber whose queue is full when an event comes
// is dropped: it is sent what it has queued and then its stream is closed. Publishing
// never waits for a client.
//
// The engine's bus events (channel korvane:metrics) are forwarded to the hub as they are,
// as the "data" of a stream event of their own "type", for the project of the request
// that published them. Engine loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/http_names.h"
#include "base/json_writer.h"

namespace korvane::daemon {

class DaemonApp;

inline constexpr size_t EVENT_QUEUE_CAPACITY = 64;
inline constexpr const char* WS_INVALID_TOKEN_DETAIL = "Invalid token";

// The stream-event text: {"type": type, "data": payload}; a payload that is not an object
// becomes the empty object.
std::string stream_event_text(std::string_view type, const Json& payload);

class EventHub {
 public:
  using SubscriberId = uint64_t;

  // Adds a subscriber for `project_hash`'s events that writes to `channel`.
  SubscriberId subscribe(std::shared_ptr<StreamChannel> channel, std::string project_hash);
  // Removes it; an id no longer there is ignored.
  void unsubscribe(SubscriberId id);
  // Offers the event to every subscriber of `project_hash` without waiting; one whose
  // queue is full is removed and its stream closed once its queue is sent. Returns how
  // many received it. Logs "Published <type> to <n> subscribers" at DEBUG level.
  size_t publish(std::string_view type, const Json& payload, const std::string& project_hash);
  // Sends the event to every subscriber of every project, then closes every stream
  // (the daemon is stopping).
  void close_all(std::string_view type);
  size_t subscriber_count() const { return subscribers_.size(); }

 private:
  struct Subscriber {
    std::shared_ptr<StreamChannel> channel;
    std::string project_hash;
  };
  SubscriberId next_id_ = 1;
  std::map<SubscriberId, Subscriber> subscribers_;
};

// Adds GET /events and GET /ws/events to the application's routes.
void add_event_routes(DaemonApp& app);

}  // namespace korvane::daemon
