// The daemon's side of a tool call: tools run through the one call path
// (tools/tool_runner.h, with its write lock, telemetry and error answer); the daemon only
// unwraps the tool result into plain JSON for its envelope {"success": true, "data": ...}.
// Used by the tool routes and the agent routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "tools/catalogue.h"

namespace korvane::daemon {

// The value a route answers for a tool result: the first text parsed as JSON (any JSON
// value, as parsed); {"result": <text>} when that text is not JSON; {"result": null} when
// the list is empty or its first element has no text. Pure.
Json unwrap_tool_result(const ToolResult& result);

// Runs `tool_name` through the engine's ToolRunner on `project` and unwraps its result.
// Never throws.
boost::asio::awaitable<Json> call_tool(Engine& engine, Project& project,
                                       const std::string& tool_name, const Json& arguments);

}  // namespace korvane::daemon
