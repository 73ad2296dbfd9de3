// The MCP server's line handling: each line of the input is one received JSON-RPC line.
// Every answer is one line of JSON-RPC 2.0 that reads back as JSON, and a request with a
// usable id is answered with that id. The tool handlers echo their arguments (a name
// starting with "fail" throws), so the protocol layer is what is exercised.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "fuzz_support.h"
#include "mcp/mcp_server.h"
#include "support/run_sync.h"

namespace {

using korvane::Json;
using korvane::fuzz::check;
namespace asio = boost::asio;

boost::asio::awaitable<korvane::mcp::ToolCallResult> echo_tool(const std::string& name,
                                                               const Json& arguments) {
  if (name.rfind("fail", 0) == 0) throw std::runtime_error("tool failed: " + name);
  co_return korvane::mcp::ToolCallResult{{Json{{"type", "text"}, {"text", arguments.dump()}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  korvane::fuzz::quiet_logs();
  korvane::mcp::McpServer server("korvane-fuzz", "0.0.0");
  server.set_list_tools_handler([] {
    return Json::array({Json{{"name", "echo"},
                             {"description", "Echoes its arguments."},
                             {"inputSchema", Json{{"type", "object"}}}}});
  });
  server.set_call_tool_handler(echo_tool);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string line(input.substr(0, nl));
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);

    // The server reads with the engine's reader (a NUL byte is an error, nesting is bounded).
    Json request;
    if (korvane::mcp::nesting_exceeds(line, korvane::mcp::MAX_MESSAGE_DEPTH) ||
        !korvane::py_loads(line, request)) {
      request = Json();
    }
    std::optional<std::string> answer = korvane::testing::run_sync(io, server.handle_line(line));
    if (!answer) continue;
    check(answer->find('\n') == std::string::npos, "an answer is one line", *answer);
    Json reply;
    check(korvane::py_loads(*answer, reply) && reply.is_object(), "an answer is a JSON object",
          *answer);
    check(reply.value("jsonrpc", Json()) == "2.0", "an answer is JSON-RPC 2.0", *answer);
    check(reply.contains("result") != reply.contains("error"), "result or error, not both",
          *answer);
    if (request.is_object() && request.contains("method")) {
      const Json& id = request.contains("id") ? request["id"] : Json();
      if (id.is_string() || id.is_number_integer()) {
        check(reply.value("id", Json()) == id, "answered with the request's id", *answer);
      }
    }
  }
  return 0;
}
