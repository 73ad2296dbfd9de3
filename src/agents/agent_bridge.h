// The agent bridge: this instance's small HTTP server on 127.0.0.1, through which the
// other instances of its project recall from its memories and notify it of events.
//
//   GET  /health        {"status": "ok", "product", "protocol": "cap"}
//   GET  /agent/info    this agent's registry record; 503 "Agent not registered" without one
//   GET  /agent/peers   every live agent of every project except this one
//   POST /agent/recall  a cross-agent recall (agent id and token in the body)
//   POST /agent/notify  a notification (agent id and token in the body)
//
// Answers are {"success": true, "data": ...} or {"success": false, "error": ...}. A caller
// is admitted when its id and token match the registry AND its registry row belongs to this
// agent's project; anything else is 403 "Authentication failed: invalid agent credentials",
// with nothing run, published or written. Who sent a notification is taken from the
// caller's registry row, never from the body. The server binds port 0 itself, so the port it
// reports is the one it listens on; it sends no cross-origin headers, answers only requests
// addressed to 127.0.0.1 or localhost (Host header), and refuses a body that is not a JSON
// object (400) or larger than its limit (413).
//
// Engine loop only; the served recall runs in the process like a local tool call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "agents/agent_registry.h"
#include "base/json_writer.h"
#include "http/http_server.h"
#include "http/http_types.h"

namespace korvane {
class Engine;
class Project;
}  // namespace korvane

namespace korvane::agents {

inline constexpr const char* AUTH_FAILED = "Authentication failed: invalid agent credentials";
inline constexpr const char* NOT_REGISTERED = "Agent not registered";

// Refused agent credentials (the endpoints answer 403).
class AuthenticationError : public std::runtime_error {
 public:
  AuthenticationError() : std::runtime_error(AUTH_FAILED) {}
};

struct AgentBridgeOptions {
  size_t body_limit = 1024 * 1024;
  size_t max_connections = 64;
  std::chrono::seconds io_timeout{10};
};

class AgentBridge {
 public:
  // Runs the recall tool on this agent's project with the given argument object and
  // answers the parsed result object. Throws on failure.
  using RecallFn = std::function<boost::asio::awaitable<Json>(const Json& arguments)>;

  // `project` is the project this agent serves (its registered project).
  AgentBridge(Engine& engine, boost::asio::io_context& io, Project& project, RecallFn recall,
              AgentBridgeOptions options = {});
  ~AgentBridge();
  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;

  // Binds 127.0.0.1 on a port the system picks, starts serving and logs "Agent bridge
  // started on port <port>". Returns the port. Throws boost::system::system_error when it
  // cannot bind.
  uint16_t start_bridge();
  // Stops accepting and finishes the answers in progress. Never throws.
  boost::asio::awaitable<void> stop();
  uint16_t port() const { return port_; }

  // One request (all endpoints). Never throws.
  boost::asio::awaitable<http::Response> handle(http::Request request);

  // The served cross-agent recall: the recall answer with `provenance` and the id of the
  // cross_agent_query receipt. Throws AuthenticationError for refused credentials; any
  // other failure of the recall throws what it threw.
  boost::asio::awaitable<Json> handle_cross_recall(const Json& body);
  // Publishes the peer_notification event on "korvane:cross_agent" and answers
  // {"received": true}. Throws AuthenticationError for refused credentials.
  boost::asio::awaitable<Json> handle_notification(const Json& body);

 private:
  // The caller's registry row when its credentials hold and it belongs to this project.
  boost::asio::awaitable<AgentRecord> authenticate(const Json& body);
  bool host_allowed(const http::Request& request) const;

  Engine& engine_;
  boost::asio::io_context& io_;
  Project& project_;
  RecallFn recall_;
  AgentBridgeOptions options_;
  std::unique_ptr<http::HttpServer> server_;
  uint16_t port_ = 0;
};

}  // namespace korvane::agents
