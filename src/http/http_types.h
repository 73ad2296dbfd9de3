// The small request and response records that route logic sees, and the stream a route
// may hand its connection over to. The network layer (http_server.cc) converts to and from
// the wire; nothing else in the daemon touches it.
// Plain values; engine loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace korvane::http {

struct Request {
  std::string method;  // upper case as sent: "GET", "POST", "OPTIONS", ...
  std::string target;  // the raw request target
  std::string path;    // percent-decoded path, without the query
  std::string query;   // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool websocket_upgrade = false;  // a WebSocket opening handshake
  // The body parsed off the engine loop when it was large (see parse_body).
  mutable std::shared_ptr<Json> parsed_body;

  // The body as JSON; false when it is not JSON. A parse made off the loop is handed out
  // (moved) the first time; later calls parse the text again.
  bool parse_body(Json& out) const;

  // The first header with this name (letter case ignored), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The decoded value of a query parameter, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
};

// The sending side of a long-lived stream (Server-Sent Events or WebSocket) that a route
// took a connection over for. Each message is framed by the network layer (an SSE "data:"
// block, a WebSocket text message). Engine loop only.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  // Queues one message for sending; false, queuing nothing, when the stream has ended or
  // is closing, or when its queue already holds its capacity of unsent messages.
  virtual bool send(std::string message) = 0;
  // Sends what is queued, then ends the stream. Idempotent.
  virtual void close() = 0;
  // True once close() was called or the stream ended (client gone, write failed).
  virtual bool closed() const = 0;
};

// A route's request to keep the connection as a stream instead of answering it.
struct StreamHandover {
  enum class Kind { kServerSentEvents, kWebSocket };
  Kind kind = Kind::kServerSentEvents;
  // Unsent messages a stream may hold before send() refuses more.
  size_t queue_capacity = 64;
  // Runs once the stream is established (event-stream headers written, WebSocket accepted).
  std::function<void(std::shared_ptr<StreamChannel>)> on_open;
  // Runs once when an established stream ends, for whatever reason.
  std::function<void()> on_close;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by a route that takes the connection over (status, content type and body are then
  // not sent; headers are sent with the event-stream answer).
  std::shared_ptr<StreamHandover> stream;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  // A JSON answer (Python's json.dumps text).
  static Response json(int status, const Json& value);
  // The daemon envelope {"success": true, "data": data} with status 200.
  static Response ok(const Json& data);
  // A refusal {"detail": message}.
  static Response detail(int status, std::string_view message);
  // Hands the connection over to a stream.
  static Response handover(StreamHandover handover);
};

// ASCII letter-case-insensitive equality (header names).
bool iequals(std::string_view a, std::string_view b);
// Percent-decoding of a URL component; "+" becomes a blank when `plus_as_space`.
std::string url_decode(std::string_view s, bool plus_as_space = false);

}  // namespace korvane::http
