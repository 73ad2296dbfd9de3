#include "mcp/bridge.h"

#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <utility>

#include "base/async.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "foundation/project_identity.h"

namespace korvane::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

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
};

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

bool has_control_characters(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A query value as text: strings as they are, other JSON values as JSON.
std::string query_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : py_dumps(value);
}

// Python's str() of a JSON scalar: text as it is, None, True/False, numbers as written.
std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return py_dumps(value);
}

}  // namespace

const BridgeRoute* find_bridge_route(std::string_view tool) {
  for (const BridgeRoute& r : kRoutes) {
    if (tool == r.tool) return &r;
  }
  return nullptr;
}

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
  c.home = fs::path(env.get_or("HOME", "/tmp")) / ".korvane";
  std::string cwd = env.get_or("KORVANE_PROJECT_CWD", "");
  c.workspace = cwd.empty() ? current_working_directory() : std::move(cwd);
  return c;
}

std::optional<int> read_daemon_port(const fs::path& home) {
  auto text = read_small_file(home / "daemon_port");
  if (!text) return std::nullopt;
  const std::string digits = py_strip(*text);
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

bool daemon_alive(HttpClient& http, const fs::path& home) {
  auto port = read_daemon_port(home);
  if (!port) return false;
  HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  request.timeout_seconds = HEALTH_TIMEOUT_SECONDS;
  try {
    HttpResponse response = http.perform(request);
    return response.error.empty() && response.status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<HttpRequest> bridge_request(std::string_view tool, const Json& arguments, int port,
                                          const std::string& workspace) {
  const BridgeRoute* route = find_bridge_route(tool);
  if (!route) return std::nullopt;
  HttpRequest request;
  request.method = route->method;
  request.timeout_seconds = FORWARD_TIMEOUT_SECONDS;
  std::string target = route->path;
  if (tool == "korvane_receipt" && arguments.is_object()) {
    // Agent text reaches the daemon only as percent-encoded query values.
    std::string query;
    auto add = [&](const char* param, const char* argument) {
      auto it = arguments.find(argument);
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
      request.headers.emplace_back("X-Project-Hash", project_hash_of(workspace));
    } catch (const std::exception&) {
      // Without a hash the daemon binds by the workspace path.
    }
  }
  if (request.method == "POST") request.body = py_dumps(arguments);
  return request;
}

std::string unreachable_text() {
  return py_dumps(Json{{"error", "Daemon unreachable"},
                       {"hint", "KORVANE Daemon is not running. Tools will fall back to local mode."}});
}

std::string bridge_answer_text(long status, const std::string& body) {
  Json envelope;
  const bool parsed = py_loads(body, envelope);
  if (status >= 200 && status < 300) {
    if (!parsed) throw Error("daemon answer is not JSON");
  } else if (!parsed) {
    envelope = Json{{"success", false}, {"error", "HTTP " + std::to_string(status)}};
  }
  if (envelope.is_object()) {
    auto success = envelope.find("success");
    if (success != envelope.end() && success->is_boolean() && success->get<bool>()) {
      auto data = envelope.find("data");
      Json value = data == envelope.end() ? Json(nullptr) : *data;
      if (value.is_object() || value.is_array()) return py_dumps_indent2(value);
      return plain_text(value);
    }
  }
  Json error = "Unknown daemon error";
  Json code = nullptr;
  if (envelope.is_object()) {
    if (auto it = envelope.find("error"); it != envelope.end() && !it->is_null()) error = *it;
    if (auto it = envelope.find("code"); it != envelope.end()) code = *it;
  }
  return py_dumps(Json{{"error", std::move(error)}, {"code", std::move(code)}});
}

Bridge::Bridge(BridgeConfig config, std::unique_ptr<HttpClient> http, size_t workers)
    : config_(std::move(config)), http_(std::move(http)), pool_(workers) {}

Bridge::~Bridge() {
  pool_.join();
}

asio::awaitable<ToolResult> Bridge::forward(std::string tool, Json arguments) {
  if (!find_bridge_route(tool)) co_return error_result("Unknown tool: " + tool);

  struct Outcome {
    bool unreachable = false;
    HttpResponse response;
  };
  // Runs on the pool: reads the discovery files afresh, then sends the request.
  auto exchange = [this, &tool, &arguments]() -> Outcome {
    auto port = read_daemon_port(config_.home);
    auto token = read_daemon_token(config_.home);
    if (!port || !token) return Outcome{true, {}};
    std::optional<HttpRequest> request = bridge_request(tool, arguments, *port, config_.workspace);
    request->headers.emplace_back("Authorization", "Bearer " + *token);
    Outcome out;
    out.response = http_->perform(*request);
    return out;
  };
  Outcome outcome = co_await run_on_pool(pool_, exchange);

  const HttpResponse& response = outcome.response;
  if (!outcome.unreachable && !response.error.empty()) {
    // A time-out while waiting for the answer fails the call; anything else (refused,
    // reset) means the daemon is not there.
    if (response.error.find("Timeout") != std::string::npos) {
      throw Error("Daemon request failed: " + response.error);
    }
    named_logger<"korvane.bridge">()->debug("Daemon unreachable: {}", response.error);
    outcome.unreachable = true;
  }
  if (outcome.unreachable) co_return text_result(unreachable_text());
  co_return text_result(bridge_answer_text(response.status, response.body));
}

void Bridge::register_on(McpServer& server) {
  server.set_list_tools_handler([] {
    Json tools = Json::array();
    for (const ToolDefinition& d : tool_definitions()) tools.push_back(d.to_json());
    return tools;
  });
  server.set_call_tool_handler([this](const std::string& name, const Json& arguments) {
    return forward(name, arguments);
  });
}

}  // namespace korvane::mcp
