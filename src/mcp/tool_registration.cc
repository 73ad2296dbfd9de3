/*
 * Wires the engine's tool catalogue into an MCP server. Both handlers capture the engine by
 * reference and fetch its extensions on every call, so a listing reflects the catalogue at that
 * moment, and each tool result passes through mcp_call_result, which keeps the content and adds
 * the failure flag from tool_result_failed.
 */
#include "mcp/tool_registration.h"

#include <string>

#include "base/log.h"
#include "tools/catalogue.h"
#include "tools/tool_runner.h"

namespace korvane {

void register_all_tools(mcp::McpServer& server, Engine& engine, Project& project) {
  auto log = get_logger("korvane.tools");
  ToolCatalogue& catalogue = engine.ext<ToolCatalogue>();
  std::string names;
  for (const ToolCatalogue::Row& row : catalogue.rows()) {
    log->debug("Registered tool: {}", row.definition.name);
    // With rows named a and b, names becomes "'a', 'b'".
    names += (names.empty() ? "'" : ", '") + row.definition.name + "'";
  }

  server.set_list_tools_handler([&engine] { return engine.ext<ToolCatalogue>().list_tools(); });
  server.set_call_tool_handler(
      [&engine, &project](const std::string& name,
                          const Json& arguments) -> boost::asio::awaitable<mcp::ToolCallResult> {
        ToolResult result = co_await engine.ext<ToolRunner>().call(project, name, arguments);
        co_return mcp_call_result(std::move(result));
      });

  log->info("Registered {} MCP tools: [{}]", catalogue.rows().size(), names);
}

mcp::ToolCallResult mcp_call_result(ToolResult result) {
  const bool failed = tool_result_failed(result);
  return mcp::ToolCallResult{std::move(result), failed};
}

}  // namespace korvane
