// The MCP server side of the Model Context Protocol: JSON-RPC 2.0 messages, one per line,
// answered per the published protocol. It serves initialize, ping, tools/list and
// tools/call, and accepts the initialized notification; notifications are never answered.
// What the tools are comes from the two handlers a host installs (register_all_tools).
//
// Engine loop only. Several requests may be in flight at once: handle_line is a coroutine
// and each line can be handled by its own task (see stdio_transport.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace korvane::mcp {

// The deepest nesting of arrays and objects a message may have (the daemon's JSON reader
// stops at the same depth); a deeper line is answered with a parse error.
inline constexpr int MAX_MESSAGE_DEPTH = 1000;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Protocol revisions this server speaks, newest first. An initialize that asks for one of
// them is answered with it; any other is answered with the newest.
const std::vector<std::string>& supported_protocol_versions();

// What a tool call answers: the content list and whether the call failed (MCP's isError).
struct ToolCallResult {
  std::vector<Json> content;
  bool is_error = false;
};

class McpServer {
 public:
  // Returns the tool definitions ({"name", "description", "inputSchema"}) in listing order.
  using ListToolsHandler = std::function<Json()>;
  // Runs one tool call and returns its content and failure flag. A throw is answered as a
  // failed call (isError true, the error's message as text).
  using CallToolHandler = std::function<boost::asio::awaitable<ToolCallResult>(
      const std::string& name, const Json& arguments)>;

  McpServer(std::string name, std::string version);

  const std::string& name() const { return name_; }
  // The server allows one handler of each kind; a later call replaces the earlier one.
  void set_list_tools_handler(ListToolsHandler handler) { list_tools_ = std::move(handler); }
  void set_call_tool_handler(CallToolHandler handler) { call_tool_ = std::move(handler); }

  // Handles one received line. Returns the answer (one JSON-RPC message, without the line
  // feed) or nullopt when nothing is answered (a notification, a response, a blank line).
  // A line that is not JSON (a NUL byte anywhere in it included) or that nests deeper than
  // MAX_MESSAGE_DEPTH is answered with a parse error whose id is null. Never throws.
  boost::asio::awaitable<std::optional<std::string>> handle_line(std::string line);

  // Handles one parsed message; the answer as JSON, or nullopt. Never throws.
  boost::asio::awaitable<std::optional<Json>> handle_message(Json message);

  // Whether the client sent notifications/initialized, and the revision agreed on.
  // tools/call is refused (invalid request) until an initialize request was answered.
  bool initialized() const { return initialized_; }
  const std::string& protocol_version() const { return protocol_version_; }

 private:
  boost::asio::awaitable<Json> dispatch(const std::string& method, const Json& params,
                                        const Json& id);
  Json initialize(const Json& params, const Json& id);
  boost::asio::awaitable<Json> call_tool(const Json& params, const Json& id);

  std::string name_;
  std::string version_;
  ListToolsHandler list_tools_;
  CallToolHandler call_tool_;
  bool initialized_ = false;
  bool initialize_answered_ = false;
  std::string protocol_version_;
};

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
Json error_response(const Json& id, int code, const std::string& message);
// {"jsonrpc": "2.0", "id": id, "result": result}
Json result_response(const Json& id, Json result);
// How protocol messages are written on the wire: compact, UTF-8, one line.
std::string write_message(const Json& message);
// Whether `text` opens more than `limit` arrays or objects inside each other (brackets inside
// strings do not count). Linear, no recursion: safe on any input.
bool nesting_exceeds(std::string_view text, int limit);

}  // namespace korvane::mcp
