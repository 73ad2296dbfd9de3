// Registration of the tool catalogue on an MCP server: one list-tools handler and one
// call-tool handler serve all fourteen tools. Used by the MCP hosts at start-up, on the
// engine loop.
#pragma once

#include "foundation/engine.h"
#include "mcp/mcp_server.h"
#include "tools/catalogue.h"

namespace korvane {

// Installs on `server` the list-tools handler (the catalogue's definitions in registration
// order, built afresh per call) and the call-tool handler (the engine's ToolRunner for
// `project`: the same write lock, telemetry and error answers as the daemon). Logs
// "Registered tool: <name>" per tool at debug level and "Registered 14 MCP tools:
// ['korvane_remember', ...]" at info level. `engine` and `project` must outlive the server.
void register_all_tools(mcp::McpServer& server, Engine& engine, Project& project);

// A tool's answer as an MCP call result: the same content, marked failed when the tool
// failed (its JSON answer is an object with a top-level "error" key).
mcp::ToolCallResult mcp_call_result(ToolResult result);

}  // namespace korvane
