/*
 * Forwards MCP tool calls to a daemon over loopback HTTP and turns its JSON envelope answers back
 * into tool results. In forward, a tool name is looked up in the fixed route table. The pool then
 * reads the port and token files afresh, checks with a nonce challenge that the process on the
 * port holds the token, builds the request with bridge_request, adds the bearer token and sends
 * it. bridge_answer maps the status and envelope to a result. When no daemon can be reached and a
 * fallback is installed, local_ is set and this call and every later one go to the fallback.
 */
#include "mcp/bridge.h"

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <utility>

#include "base/async.h"
#include "base/daemon_proof.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "foundation/project_identity.h"

namespace korvane::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Searched linearly by find_bridge_route. Each tool name appears once, so the first match is the
// only match. The method decides in bridge_request whether arguments travel as a JSON body (POST)
// or not at all, except for the receipt query (GET).
constexpr BridgeRoute kRoutes[] = {
    {"korvane_remember", "POST", "/tools/remember"},
    {"korvane_recall", "POST", "/tools/recall"},
    {"korvane_receipt", "GET", "/tools/receipt"},
    {"korvane_status", "GET", "/tools/status"},
    {"korvane_annihilate", "POST", "/tools/annihilate"},
    {"korvane_prime", "POST", "/tools/prime"},
    {"korvane_inspect", "POST", "/tools/inspect"},
    {"korvane_config", "POST", "/tools/config"},
    {"korvane_backup", "POST", "/tools/backup"},
    {"korvane_enterprise", "POST", "/tools/enterprise"},
    {"korvane_crossagent", "POST", "/tools/crossagent"},
    {"korvane_inherit", "POST", "/tools/inherit"},
    {"korvane_snapshot", "POST", "/tools/snapshot"},
    {"korvane_restore", "POST", "/tools/restore"},
    {"korvane_forget", "POST", "/tools/forget"},
    {"korvane_list", "POST", "/tools/list"},
};

// Reads the whole file in 256-byte chunks. Answers nullopt when the file cannot be opened or grows
// past 4096 bytes, so an oversized file is refused before any parsing.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[256];
  // Discovery files are a few bytes; anything beyond 4 KiB is not one of ours.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > 4096) return std::nullopt;
  }
  return text;
}

// True for any byte below 0x20 (CR, LF and tab included) or DEL. Bytes from 0x80 up pass, so UTF-8
// text is kept.
bool has_control_characters(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A query value as text: strings as they are, other JSON values as JSON.
std::string query_text(const Json& value) {
  // A string "abc" stays abc without quotes, and a number 5 becomes "5", so query values read as
  // the agent gave them.
  return value.is_string() ? value.get<std::string>() : py_dumps(value);
}

// One MCP text content.
std::vector<Json> text_content(std::string text) {
  return {Json{{"type", "text"}, {"text", std::move(text)}}};
}

ToolCallResult failed_text(std::string text) {
  return ToolCallResult{text_content(std::move(text)), true};
}

// What a refusal without the envelope's `error` says: its status, named, and its detail.
std::string refusal_text(long status, const Json& envelope) {
  std::string what;
  switch (status) {
    case 401:
      what = "Daemon refused the token";
      break;
    case 403:
      what = "Daemon refused access";
      break;
    case 404:
      what = "Daemon route not found";
      break;
    case 413:
      what = "Request too large for the daemon";
      break;
    case 503:
      what = "Daemon not ready";
      break;
    default:
      // Any other status is named by its class: 502 gives "Daemon failed (HTTP 502)" and 400 gives
      // "Daemon refused the call (HTTP 400)".
      what = status >= 500 ? "Daemon failed" : "Daemon refused the call";
  }
  std::string text = what + " (HTTP " + std::to_string(status) + ")";
  if (envelope.is_object()) {
    // A null or missing detail adds nothing. A detail that is not a string is appended as compact
    // JSON.
    if (auto it = envelope.find("detail"); it != envelope.end() && !it->is_null()) {
      text += ": " + (it->is_string() ? it->get<std::string>() : py_dumps(*it));
    }
  }
  return text;
}

// Python's str() of a JSON scalar: text as it is, None, True/False, numbers as written.
std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Numbers and any other non-string, non-null, non-boolean value are written as py_dumps writes
  // them.
  return py_dumps(value);
}

}  // namespace

const BridgeRoute* find_bridge_route(std::string_view tool) {
  for (const BridgeRoute& r : kRoutes) {
    if (tool == r.tool) return &r;
  }
  return nullptr;
}

// Each byte outside A-Z, a-z, 0-9 and -._~ becomes % followed by two uppercase hex digits, taken
// from its high nibble (c >> 4) and low nibble (c & 15). A space gives %20, & gives %26, and each
// byte of a multi-byte UTF-8 character is encoded on its own.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

BridgeConfig BridgeConfig::from_environment(const Environment& env) {
  BridgeConfig c;
  const std::string home = env.get_or("HOME", "");
  // Never a shared fall-back such as /tmp: another local user could plant port and token
  // files there and receive this user's memories.
  c.home = home.empty() ? korvane_home_from_account() : korvane_home_from(home.c_str(), nullptr);
  // An empty KORVANE_PROJECT_CWD counts as unset and falls back to the working directory.
  std::string cwd = env.get_or("KORVANE_PROJECT_CWD", "");
  c.workspace = cwd.empty() ? current_working_directory() : std::move(cwd);
  return c;
}

std::optional<int> read_daemon_port(const fs::path& home) {
  auto text = read_small_file(home / "daemon_port");
  if (!text) return std::nullopt;
  const std::string digits = py_strip(*text);
  // The five-digit cap keeps port * 10 + digit within int (99999 at most) before the range check.
  // For example, "8080\n" strips to 8080 and is accepted, "70000" passes the digit loop but fails
  // 1..65535, and "+80" or "8 0" fail the digit test.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<std::string> read_daemon_token(const fs::path& home) {
  auto text = read_small_file(home / "daemon_token");
  if (!text) return std::nullopt;
  std::string token = py_strip(*text);
  // A token with control characters inside would shape the request's header block.
  if (token.empty() || has_control_characters(token)) return std::nullopt;
  return token;
}

bool daemon_proves_token(HttpClient& http, int port, const std::string& token) {
  try {
    // A fresh nonce for each probe means a proof taken from an earlier answer does not match this
    // one.
    const std::string nonce = random_hex(32);
    HttpRequest request;
    request.method = "GET";
    // Only the nonce goes out; the token itself is never sent on this request. The answering
    // process must return daemon_token_proof(token, nonce) to be believed.
    request.url = "http://127.0.0.1:" + std::to_string(port) + DAEMON_CHALLENGE_PATH + "?" +
                  DAEMON_CHALLENGE_PARAM + "=" + nonce;
    request.timeout_seconds = HEALTH_TIMEOUT_SECONDS;
    request.max_body_bytes = 4096;
    HttpResponse response = http.perform(request);
    if (!response.error.empty() || response.status != 200) return false;
    Json envelope;
    if (!py_loads(response.body, envelope) || !envelope.is_object()) return false;
    auto data = envelope.find("data");
    if (data == envelope.end() || !data->is_object()) return false;
    auto proof = data->find(DAEMON_PROOF_KEY);
    if (proof == data->end() || !proof->is_string()) return false;
    // The constant-time compare takes the same time wherever the two strings first differ.
    if (constant_time_equals(proof->get<std::string>(), daemon_token_proof(token, nonce))) {
      return true;
    }
    named_logger<"korvane.bridge">()->warn(
        "Port {} answers without proving the daemon's token; treating the daemon as not running",
        port);
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// Sends no request at all when either file is missing or invalid. Only with both in hand is the
// challenge sent.
bool daemon_alive(HttpClient& http, const fs::path& home) {
  auto port = read_daemon_port(home);
  if (!port) return false;
  auto token = read_daemon_token(home);
  if (!token) return false;
  return daemon_proves_token(http, *port, *token);
}

std::optional<HttpRequest> bridge_request(std::string_view tool, const Json& arguments, int port,
                                          const std::string& workspace) {
  const BridgeRoute* route = find_bridge_route(tool);
  if (!route) return std::nullopt;
  HttpRequest request;
  request.method = route->method;
  request.timeout_seconds = FORWARD_TIMEOUT_SECONDS;
  std::string target = route->path;
  // Only korvane_receipt builds a query. korvane_status is also a GET but gets neither query nor
  // body, so its arguments are dropped.
  if (tool == "korvane_receipt" && arguments.is_object()) {
    // Agent text reaches the daemon only as percent-encoded query values.
    std::string query;
    auto add = [&](const char* param, const char* argument) {
      auto it = arguments.find(argument);
      // Missing or null arguments, and values whose text is empty, are left out. For example,
      // {"receipt_id": "r1", "limit": 5} gives ?id=r1&limit=5.
      if (it == arguments.end() || it->is_null()) return;
      std::string value = query_text(*it);
      if (value.empty()) return;
      query += (query.empty() ? "" : "&") + std::string(param) + "=" + percent_encode(value);
    };
    add("id", "receipt_id");
    add("receipt_type", "receipt_type");
    add("limit", "limit");
    if (!query.empty()) target += "?" + query;
  }
  request.url = "http://127.0.0.1:" + std::to_string(port) + target;
  request.headers = {{"Content-Type", "application/json"}, {"X-Client-Type", "vscode"}};
  // The workspace comes from this process's environment; a value that would break the
  // header block is left out rather than sent.
  if (!has_control_characters(workspace)) {
    request.headers.emplace_back("X-Workspace-Path", workspace);
    try {
      // If project_hash_of throws, the workspace path header has already been added and is still
      // sent.
      request.headers.emplace_back("X-Project-Hash", project_hash_of(workspace));
    } catch (const std::exception&) {
      // Without a hash the daemon binds by the workspace path.
    }
  }
  // GET routes carry no body, even when arguments are given.
  if (request.method == "POST") request.body = py_dumps(arguments);
  return request;
}

std::string unreachable_text() {
  return py_dumps(Json{{"error", "Daemon unreachable"},
                       {"hint",
                        "KORVANE Daemon is not running or did not prove its token; "
                        "the call was not carried out."}});
}

ToolCallResult bridge_answer(long status, const std::string& body) {
  const bool success_status = status >= 200 && status < 300;
  Json envelope;
  const bool parsed = py_loads(body, envelope);
  // A 2xx body that is not JSON throws. A non-2xx body that is not JSON falls through to
  // refusal_text below.
  if (success_status && !parsed) throw Error("daemon answer is not JSON");
  if (envelope.is_object()) {
    auto success = envelope.find("success");
    auto data = envelope.find("data");
    const bool succeeded =
        success != envelope.end() && success->is_boolean() && success->get<bool>();
    if (success_status && succeeded) {
      // A missing data field becomes null, which plain_text writes as None.
      Json value = data == envelope.end() ? Json(nullptr) : *data;
      if (value.is_object() || value.is_array()) {
        return ToolCallResult{text_content(py_dumps_indent2(value)), false};
      }
      return ToolCallResult{text_content(plain_text(value)), false};
    }
    // A tool that failed: its own error answer, as the tool wrote it.
    if (success_status && data != envelope.end() && (data->is_object() || data->is_array())) {
      return failed_text(py_dumps_indent2(*data));
    }
  }
  // The default stays only when nothing below replaces it: for example a 2xx {"success": false}
  // without structured data, or a 2xx body that parses to something other than an object.
  Json error = "Unknown daemon error";
  Json code = nullptr;
  if (envelope.is_object()) {
    if (auto it = envelope.find("error"); it != envelope.end() && !it->is_null()) {
      error = *it;
    } else if (!success_status) {
      error = refusal_text(status, envelope);
    }
    if (auto it = envelope.find("code"); it != envelope.end()) code = *it;
  } else if (!success_status) {
    error = refusal_text(status, envelope);
  }
  return failed_text(py_dumps(Json{{"error", std::move(error)}, {"code", std::move(code)}}));
}

Bridge::Bridge(BridgeConfig config, std::unique_ptr<HttpClient> http, size_t workers)
    : config_(std::move(config)), http_(std::move(http)), pool_(workers) {}

// join waits for exchanges still running on the pool, which use config_ and http_, before the
// members are destroyed.
Bridge::~Bridge() {
  pool_.join();
}

asio::awaitable<ToolCallResult> Bridge::forward(std::string tool, Json arguments) {
  if (!find_bridge_route(tool)) {
    co_return failed_text(py_dumps(Json{{"error", "Unknown tool: " + tool}}));
  }
  // Once local_ is set the daemon is never tried again, not even when it comes back.
  if (local_) co_return co_await fallback_(tool, arguments);

  struct Outcome {
    bool unreachable = false;
    HttpResponse response;
  };
  // Runs on the pool: reads the discovery files afresh, makes sure the port is the daemon's,
  // then sends the request.
  auto exchange = [this, &tool, &arguments]() -> Outcome {
    auto port = read_daemon_port(config_.home);
    auto token = read_daemon_token(config_.home);
    if (!port || !token) return Outcome{true, {}};
    if (!daemon_proves_token(*http_, *port, *token)) return Outcome{true, {}};
    // The route was found above, so the optional always holds a request here.
    std::optional<HttpRequest> request = bridge_request(tool, arguments, *port, config_.workspace);
    // The token is attached only after the port proved it holds the token.
    request->headers.emplace_back("Authorization", "Bearer " + *token);
    request->max_body_bytes = MAX_ANSWER_BYTES;
    Outcome out;
    out.response = http_->perform(*request);
    return out;
  };
  Outcome outcome = co_await run_on_pool(pool_, exchange);

  const HttpResponse& response = outcome.response;
  if (!outcome.unreachable && !response.error.empty()) {
    // Only a refused connection proves the call never reached the daemon (it stopped right
    // after proving its token). After a time-out, a reset or an oversized answer the daemon
    // may have carried the call out: the call fails rather than run a second time here.
    if (response.error.find("Couldn't connect") == std::string::npos) {
      throw Error("Daemon request failed: " + response.error);
    }
    named_logger<"korvane.bridge">()->debug("Daemon unreachable: {}", response.error);
    outcome.unreachable = true;
  }
  // Reached for missing or invalid files, a failed proof, or a refused connection.
  if (outcome.unreachable) {
    // Without a fallback each such call fails, and local_ is never set.
    if (!fallback_) co_return failed_text(unreachable_text());
    if (!local_) {
      local_ = true;
      named_logger<"korvane.bridge">()->warn(
          "Daemon not reachable \u2014 running tool calls in this process (local mode) from now "
          "on");
    }
    co_return co_await fallback_(tool, arguments);
  }
  // Reached only when the request completed with a status, whatever that status is.
  co_return bridge_answer(response.status, response.body);
}

void Bridge::register_on(McpServer& server) {
  server.set_list_tools_handler([] {
    Json tools = Json::array();
    for (const ToolDefinition& d : tool_definitions()) tools.push_back(d.to_json());
    return tools;
  });
  // The handler captures this, so the bridge must outlive the server's use of the handler.
  server.set_call_tool_handler([this](const std::string& name, const Json& arguments) {
    return forward(name, arguments);
  });
}

}  // namespace korvane::mcp
