// The MCP-to-daemon bridge: an MCP server ("korvane-daemon-bridge") that lists the
// catalogue's definitions and forwards every tool call to the daemon's /tools routes over
// loopback HTTP, with the daemon's bearer token and the project headers. It opens no
// database. The daemon's port and token files are read afresh for every call, so a
// restarted daemon is picked up at the next one.
//
// Forwarding runs the blocking request on the bridge's worker pool so the loop keeps
// serving MCP traffic; several calls may be in flight at once (the daemon orders writes).
// The Authorization header and the token never reach a log line or an answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/http_client.h"
#include "base/json_writer.h"
#include "mcp/mcp_server.h"
#include "tools/catalogue.h"

namespace korvane::mcp {

inline constexpr const char* BRIDGE_SERVER_NAME = "korvane-daemon-bridge";
inline constexpr double HEALTH_TIMEOUT_SECONDS = 3.0;
inline constexpr double FORWARD_TIMEOUT_SECONDS = 30.0;

// The daemon route of a tool: method and path.
struct BridgeRoute {
  const char* tool;
  const char* method;
  const char* path;
};
// The fourteen routes in registration order; nullptr for a name outside the catalogue.
const BridgeRoute* find_bridge_route(std::string_view tool);

// Percent-encoding of a query component (RFC 3986 unreserved characters stay as they are).
std::string percent_encode(std::string_view text);

// Where the bridge finds the daemon and which project it works for.
struct BridgeConfig {
  std::filesystem::path home;  // ~/.korvane: daemon_port and daemon_token live here
  std::string workspace;       // KORVANE_PROJECT_CWD, else the working directory
  // From HOME ("/tmp" when unset or empty) and KORVANE_PROJECT_CWD (else the working
  // directory) of `env`, the environment main() hands down.
  static BridgeConfig from_environment(const Environment& env);
};

// The daemon's port from <home>/daemon_port (decimal text, white space ignored); nullopt
// when the file is missing, unreadable or not a port number.
std::optional<int> read_daemon_port(const std::filesystem::path& home);
// The trimmed token from <home>/daemon_token; nullopt when missing, unreadable or empty.
std::optional<std::string> read_daemon_token(const std::filesystem::path& home);

// The liveness probe: GET /health without a token, 3 s time-out; true exactly when the
// answer has status 200. Blocking.
bool daemon_alive(HttpClient& http, const std::filesystem::path& home);

// The request a call becomes (no token yet), or nullopt for a name outside the route table.
//  - korvane_receipt is a GET whose query carries the non-empty `receipt_id` as "id",
//    `receipt_type` and `limit`, each percent-encoded; no body.
//  - korvane_status is a GET without query or body: its arguments are not sent.
//  - Every other tool is a POST whose body is the argument object as JSON.
std::optional<HttpRequest> bridge_request(std::string_view tool, const Json& arguments,
                                          int port, const std::string& workspace);

// The tool result text for a daemon answer (status and body), following the envelope:
// success → `data` (objects and lists indented by two spaces, other values as plain text);
// anything else → {"error": <error or "Unknown daemon error">, "code": <code or null>}.
// Throws Error for a success status whose body is not JSON (the call then fails).
std::string bridge_answer_text(long status, const std::string& body);

// The compact answer when no daemon can be reached (no port, no token, no connection).
std::string unreachable_text();

class Bridge {
 public:
  // `http` performs the requests (libcurl in korvane-mcp, a fake in tests).
  Bridge(BridgeConfig config, std::unique_ptr<HttpClient> http, size_t workers = 4);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Forwards one call and returns its tool result (one text content). An unknown name
  // answers {"error": "Unknown tool: <name>"} without any request. Throws Error for the
  // failures the MCP server reports as failed calls (a time-out while waiting for the
  // answer, a success answer that is not JSON). Must be awaited on the serving loop.
  boost::asio::awaitable<ToolResult> forward(std::string tool, Json arguments);

  // Installs the list-tools (the catalogue's definitions) and call-tool (forward) handlers.
  void register_on(McpServer& server);

 private:
  BridgeConfig config_;
  std::unique_ptr<HttpClient> http_;
  boost::asio::thread_pool pool_;
};

}  // namespace korvane::mcp
