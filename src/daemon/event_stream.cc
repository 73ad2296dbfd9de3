#include "daemon/event_stream.h"

#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "daemon/app.h"
#include "daemon/project_context.h"

namespace korvane::daemon {

namespace asio = boost::asio;

std::string stream_event_text(std::string_view type, const Json& payload) {
  Json event = Json::object();
  event["type"] = std::string(type);
  event["data"] = payload.is_object() ? payload : Json::object();
  return py_dumps(event);
}

EventHub::SubscriberId EventHub::subscribe(std::shared_ptr<StreamChannel> channel,
                                           std::string project_hash) {
  SubscriberId id = next_id_++;
  subscribers_.emplace(id, Subscriber{std::move(channel), std::move(project_hash)});
  return id;
}

void EventHub::unsubscribe(SubscriberId id) { subscribers_.erase(id); }

size_t EventHub::publish(std::string_view type, const Json& payload,
                         const std::string& project_hash) {
  std::string text;
  size_t delivered = 0;
  std::vector<SubscriberId> overflowing;
  for (auto& [id, sub] : subscribers_) {
    if (sub.project_hash != project_hash) continue;
    if (text.empty()) text = stream_event_text(type, payload);
    if (sub.channel->send(text)) {
      ++delivered;
    } else {
      overflowing.push_back(id);
    }
  }
  for (SubscriberId id : overflowing) {
    auto it = subscribers_.find(id);
    // Sent what it has queued, then closed: a client that fell behind learns it lost
    // events by its stream ending, instead of staying open and silent.
    it->second.channel->close();
    subscribers_.erase(it);
  }
  named_logger<"korvane_daemon.events">()->debug("Published {} to {} subscribers", type, delivered);
  return delivered;
}

void EventHub::close_all(std::string_view type) {
  std::string text = stream_event_text(type, Json::object());
  for (auto& [id, sub] : subscribers_) {
    sub.channel->send(text);
    sub.channel->close();
  }
  subscribers_.clear();
}

namespace {

// A handover that subscribes the stream once it is open and unsubscribes it at its end.
Response subscription(DaemonApp& app, StreamHandover::Kind kind, std::string project_hash,
                      bool hello) {
  auto id = std::make_shared<EventHub::SubscriberId>(0);
  StreamHandover h;
  h.kind = kind;
  h.queue_capacity = EVENT_QUEUE_CAPACITY;
  DaemonApp* a = &app;
  h.on_open = [a, id, project_hash, hello](std::shared_ptr<StreamChannel> channel) {
    if (hello) channel->send(stream_event_text("hello", Json::object()));
    *id = a->events().subscribe(std::move(channel), project_hash);
  };
  h.on_close = [a, id] {
    if (*id) a->events().unsubscribe(*id);
  };
  return Response::handover(std::move(h));
}

}  // namespace

void add_event_routes(DaemonApp& app) {
  DaemonApp* a = &app;
  app.router().add("GET", "/events", [a](RequestContext& ctx) -> asio::awaitable<Response> {
    if (auto refusal = ctx.require_bearer()) co_return *refusal;
    co_return subscription(*a, StreamHandover::Kind::kServerSentEvents, ctx.project.hash(),
                           false);
  });
  // Browsers cannot set headers on a WebSocket: the master token comes in the query (and
  // is never logged). Session tokens are not accepted here. A refusal is answered before
  // the upgrade, so the client sees a refused handshake with status 403.
  app.router().add("GET", "/ws/events", [a](RequestContext& ctx) -> asio::awaitable<Response> {
    const auto& master = a->tokens().current_token();
    auto token = ctx.request.query_param("token");
    if (!master || !token || !constant_time_equals(*token, *master)) {
      co_return Response::detail(403, WS_INVALID_TOKEN_DETAIL);
    }
    std::string project = a->engine().default_project_hash();
    if (auto p = ctx.request.query_param("project")) {
      auto hash = binding_hash(std::string_view(*p), std::nullopt);
      if (!hash) co_return Response::detail(400, "Invalid project hash");
      project = *hash;
    }
    co_return subscription(*a, StreamHandover::Kind::kWebSocket, project, true);
  });
}

}  // namespace korvane::daemon
