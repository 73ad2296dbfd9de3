/*
 * Turns each received line into at most one JSON-RPC answer. handle_line screens out blank and
 * over-nested lines and parses the rest; handle_message checks the envelope, drops notifications
 * and stray responses, and sends requests through dispatch. initialize records the agreed revision
 * and unlocks tools/call. call_tool checks its params and hands off to the installed handler,
 * turning any throw into an isError result. A failing request is answered with an error carrying
 * its id, or null when the id is unusable, so nothing escapes to the caller.
 */
#include "mcp/mcp_server.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"

namespace korvane::mcp {

namespace asio = boost::asio;

// Built once on first use; the front entry is the newest and is what initialize falls back to.
const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

Json error_response(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string write_message(const Json& message) {
  // Control characters are always escaped, so a message never spans two lines.
  return py_dumps(message, {.ensure_ascii = false, .compact = true});
}

namespace {

// Rethrows the captured error only to read its text; anything not derived from std::exception gets
// a fixed message, so this never throws itself.
std::string exception_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// One pass with a depth counter: a quote opens or closes a string, and a backslash inside a string
// skips the next character, so an escaped quote does not end it. Example with limit 2: "[[[" gives
// depths 1, 2, 3 and returns true at the third bracket, while "[\"[[\"]" only reaches depth 1.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {

// An empty line also counts as blank, since all_of over an empty range is true.
bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

McpServer::McpServer(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

asio::awaitable<std::optional<std::string>> McpServer::handle_line(std::string line) {
  if (is_blank(line)) co_return std::nullopt;
  // Checked before parsing: a value nested this deep would exhaust the stack wherever it is
  // copied or walked recursively later on.
  if (nesting_exceeds(line, MAX_MESSAGE_DEPTH)) {
    get_logger("korvane.mcp.server")->debug("Message nested too deep ({} bytes)", line.size());
    co_return write_message(error_response(
        nullptr, kParseError,
        "Parse error: nesting deeper than " + std::to_string(MAX_MESSAGE_DEPTH) + " levels"));
  }
  // The engine's reader takes the whole line: a NUL byte is an error, not the end of the text.
  Json message;
  // The id cannot be read from text that did not parse, so the error goes out with a null id.
  if (!py_loads(line, message)) {
    get_logger("korvane.mcp.server")->debug("Unparseable message ({} bytes)", line.size());
    co_return write_message(error_response(nullptr, kParseError, "Parse error"));
  }
  // handle_message never throws, which is what lets this coroutine promise the same.
  std::optional<Json> answer = co_await handle_message(std::move(message));
  if (!answer) co_return std::nullopt;
  co_return write_message(*answer);
}

asio::awaitable<std::optional<Json>> McpServer::handle_message(Json message) {
  // Batches are not part of the protocol revisions served here.
  if (!message.is_object()) co_return error_response(nullptr, kInvalidRequest, "Invalid Request");

  auto id_it = message.find("id");
  bool has_id = id_it != message.end();
  // A null or fractional id counts as present but unusable: the request is rejected below and
  // answered with a null id.
  bool id_ok = has_id && (id_it->is_string() || id_it->is_number_integer());
  Json reply_id = id_ok ? *id_it : Json(nullptr);
  auto version_it = message.find("jsonrpc");
  bool version_ok = version_it != message.end() && *version_it == "2.0";

  auto method_it = message.find("method");
  if (method_it == message.end()) {
    // A response to a request of ours: this server sends none, so there is nothing to match.
    if (version_ok && id_ok && (message.contains("result") || message.contains("error"))) {
      co_return std::nullopt;
    }
    co_return error_response(reply_id, kInvalidRequest, "Invalid Request");
  }

  Json params = Json::object();
  bool params_ok = true;
  // A null params is treated as absent and leaves the empty-object default.
  if (auto it = message.find("params"); it != message.end() && !it->is_null()) {
    params_ok = it->is_object() || it->is_array();
    params = *it;
  }
  if (!version_ok || !method_it->is_string() || (has_id && !id_ok) || !params_ok) {
    co_return error_response(reply_id, kInvalidRequest, "Invalid Request");
  }
  std::string method = method_it->get<std::string>();

  // Unknown notifications are dropped silently; only the initialized one changes state.
  if (!has_id) {
    if (method == "notifications/initialized") initialized_ = true;
    co_return std::nullopt;
  }

  std::exception_ptr failure;
  try {
    // Any throw from dispatch is logged with the method name and answered as an internal error
    // that keeps the request's id.
    co_return co_await dispatch(method, params, reply_id);
  } catch (...) {
    failure = std::current_exception();
  }
  get_logger("korvane.mcp.server")
      ->error("Request {} failed: {}", method, exception_message(failure));
  co_return error_response(reply_id, kInternalError, "Internal error");
}

asio::awaitable<Json> McpServer::dispatch(const std::string& method, const Json& params,
                                          const Json& id) {
  if (method == "initialize") co_return initialize(params, id);
  if (method == "ping") co_return result_response(id, Json::object());
  if (method == "tools/list") {
    // Without a list handler the listing is an empty array, not an error.
    Json tools = list_tools_ ? list_tools_() : Json::array();
    co_return result_response(id, Json{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    // Gated on the initialize answer, not on the initialized notification, so a client that skips
    // the notification can still call tools.
    if (!initialize_answered_) {
      co_return error_response(id, kInvalidRequest,
                               "Server not initialized: send initialize before tools/call");
    }
    co_return co_await call_tool(params, id);
  }
  co_return error_response(id, kMethodNotFound, "Method not found");
}

Json McpServer::initialize(const Json& params, const Json& id) {
  // Array params pass the envelope check but are rejected here as invalid params.
  auto it = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string()) {
    return error_response(id, kInvalidParams, "Invalid params");
  }
  const std::string requested = it->get<std::string>();
  const auto& versions = supported_protocol_versions();
  bool known = std::find(versions.begin(), versions.end(), requested) != versions.end();
  // Example: a request for "2023-01-01" is answered with "2025-06-18". A repeated initialize
  // replaces the earlier choice.
  protocol_version_ = known ? requested : versions.front();
  initialize_answered_ = true;
  return result_response(id, Json{{"protocolVersion", protocol_version_},
                                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                  {"serverInfo", {{"name", name_}, {"version", version_}}}});
}

asio::awaitable<Json> McpServer::call_tool(const Json& params, const Json& id) {
  auto name_it = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name_it == params.end() || !name_it->is_string()) {
    co_return error_response(id, kInvalidParams, "Invalid params");
  }
  Json arguments = Json::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    // A present, non-null arguments value must be an object.
    if (!it->is_object()) co_return error_response(id, kInvalidParams, "Invalid params");
    arguments = *it;
  }
  const std::string name = name_it->get<std::string>();

  ToolCallResult outcome;
  std::exception_ptr failure;
  try {
    // A missing handler is handled like a throwing tool: a result with isError naming the tool,
    // not a JSON-RPC error.
    if (!call_tool_) throw std::runtime_error("Unknown tool: " + name);
    outcome = co_await call_tool_(name, arguments);
  } catch (...) {
    failure = std::current_exception();
  }
  // Tool failures still go out as a JSON-RPC result, with the message as text content and isError
  // true.
  if (failure) {
    std::string message = exception_message(failure);
    get_logger("korvane.mcp.server")->error("Tool call {} failed: {}", name, message);
    Json text{{"type", "text"}, {"text", message}};
    co_return result_response(id, Json{{"content", Json::array({text})}, {"isError", true}});
  }
  Json list = Json::array();
  // The items can be moved because outcome is a local that is not used again.
  for (Json& item : outcome.content) list.push_back(std::move(item));
  co_return result_response(id, Json{{"content", std::move(list)}, {"isError", outcome.is_error}});
}

}  // namespace korvane::mcp
