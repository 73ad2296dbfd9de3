// The MCP-to-daemon bridge: an MCP server ("korvane-daemon-bridge") that lists the
// catalogue's definitions and forwards every tool call to the daemon's /tools routes over
// loopback HTTP, with the daemon's bearer token and the project headers. It opens no
// database. The daemon's port and token files are read afresh for every call, so a
// restarted daemon is picked up at the next one.
//
// Before the token or any content leaves the process, every call checks that the port is
// served by the daemon that holds the token (base/daemon_proof.h); whatever else answers
// there counts as no daemon. When no daemon can be reached mid-session and a fallback is
// installed (korvane-mcp installs the local engine), the call and every later one run in
// this process instead.
//
// Forwarding runs the blocking request on the bridge's worker pool so the loop keeps
// serving MCP traffic; several calls may be in flight at once (the daemon orders writes).
// The Authorization header and the token never reach a log line or an answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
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
// The daemon's answers are read up to this size (a tool answer is far smaller).
inline constexpr size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;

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
  // From HOME and KORVANE_PROJECT_CWD (else the working directory) of `env`, the
  // environment main() hands down. With HOME unset or empty the home is the account's
  // (password database), as for the engine; throws ConfigError when there is none.
  static BridgeConfig from_environment(const Environment& env);
};

// The daemon's port from <home>/daemon_port (decimal text, white space ignored); nullopt
// when the file is missing, unreadable or not a port number.
std::optional<int> read_daemon_port(const std::filesystem::path& home);
// The trimmed token from <home>/daemon_token; nullopt when missing, unreadable or empty.
std::optional<std::string> read_daemon_token(const std::filesystem::path& home);

// Whether the process on `port` proves that it holds `token`: GET /health/challenge with a
// fresh nonce and no token (3 s time-out), answered 200 with the HMAC of the nonce under the
// token (compared in constant time). Blocking; never throws.
bool daemon_proves_token(HttpClient& http, int port, const std::string& token);

// The liveness probe: the port and token files are readable and the port proves the token.
// Blocking.
bool daemon_alive(HttpClient& http, const std::filesystem::path& home);

// The request a call becomes (no token yet), or nullopt for a name outside the route table.
//  - korvane_receipt is a GET whose query carries the non-empty `receipt_id` as "id",
//    `receipt_type` and `limit`, each percent-encoded; no body.
//  - korvane_status is a GET without query or body: its arguments are not sent.
//  - Every other tool is a POST whose body is the argument object as JSON.
std::optional<HttpRequest> bridge_request(std::string_view tool, const Json& arguments,
                                          int port, const std::string& workspace);

// The tool result for a daemon answer (status and body), following the envelope:
//  - `success` true → `data` (objects and lists indented by two spaces, other values as
//    plain text), not failed;
//  - `success` false with a `data` object or list (a tool that failed) → that JSON, failed;
//  - anything else (an error envelope, a refusal) → failed, with the compact text
//    {"error": <error>, "code": <code or null>}; a refusal without `error` is named by its
//    status and its `detail` ("Daemon refused the token (HTTP 401): ...", "Request too
//    large for the daemon (HTTP 413): ..."), and "Unknown daemon error" is left for an
//    answer that says nothing at all.
// Throws Error for a success status whose body is not JSON (the call then fails).
ToolCallResult bridge_answer(long status, const std::string& body);

// The compact, failed answer when no daemon can be reached (no port, no token, no proof,
// no connection) and the bridge has no local fallback.
std::string unreachable_text();

class Bridge {
 public:
  // Runs a call in this process when the daemon cannot be reached.
  using Fallback = std::function<boost::asio::awaitable<ToolCallResult>(const std::string& name,
                                                                        const Json& arguments)>;

  // `http` performs the requests (libcurl in korvane-mcp, a fake in tests).
  Bridge(BridgeConfig config, std::unique_ptr<HttpClient> http, size_t workers = 4);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Installs the fallback. From the first call that finds no daemon on, every call runs
  // there (the bridge does not return to a daemon that comes back: one session, one
  // store). Without a fallback such a call answers unreachable_text(), failed.
  void set_fallback(Fallback fallback) { fallback_ = std::move(fallback); }
  // Whether calls now run in this process.
  bool local() const { return local_; }

  // Forwards one call and returns its tool result (one text content). An unknown name
  // answers {"error": "Unknown tool: <name>"} (failed) without any request. Throws Error
  // for the failures the MCP server reports as failed calls (a time-out while waiting for
  // the answer: the daemon may still carry the call out, so it is not run locally; a
  // success answer that is not JSON). Must be awaited on the serving loop.
  boost::asio::awaitable<ToolCallResult> forward(std::string tool, Json arguments);

  // Installs the list-tools (the catalogue's definitions) and call-tool (forward) handlers.
  void register_on(McpServer& server);

 private:
  BridgeConfig config_;
  std::unique_ptr<HttpClient> http_;
  boost::asio::thread_pool pool_;
  Fallback fallback_;
  bool local_ = false;
};

}  // namespace korvane::mcp
