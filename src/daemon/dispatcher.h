// The tool dispatcher of the daemon: runs a catalogue tool by name for a project, holding
// the daemon-wide write lock for every tool outside the read-only set, records a usage
// event, and unwraps the tool's first result text into plain JSON for the daemon envelope.
// Used by the tool routes and the agent routes; the writing scheduler jobs take the same
// lock through write_lock().
//
// A process-wide engine extension (`engine.ext<ToolDispatcher>()`); engine loop only.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json_writer.h"
#include "foundation/engine.h"
#include "tools/catalogue.h"

namespace korvane::daemon {

// The tools that run without the write lock. Membership is by name alone: recall still
// writes its own receipts and access counts.
inline constexpr std::array<std::string_view, 6> READ_ONLY_TOOLS = {
    "korvane_config",  "korvane_recall",  "korvane_status",
    "korvane_inspect", "korvane_receipt", "korvane_restore"};

bool is_read_only_tool(std::string_view tool_name);

// The value a route answers for a tool result: the first text parsed as JSON (any JSON
// value, as parsed); {"result": <text>} when that text is not JSON; {"result": null} when
// the list is empty or its first element has no text. Pure.
Json unwrap_tool_result(const ToolResult& result);

class ToolDispatcher {
 public:
  explicit ToolDispatcher(Engine& engine);
  ToolDispatcher(const ToolDispatcher&) = delete;
  ToolDispatcher& operator=(const ToolDispatcher&) = delete;

  // Runs `tool_name` with `arguments` (passed unchanged, object or not) on `project`, whose
  // encryption keys are made ready first. Answers the unwrapped result; a name outside the
  // catalogue answers {"error": "Unknown tool: <name>"}; a handler that throws is logged
  // ("Tool <name> raised: <message>") and answers {"error": <message>}, with the lock
  // released. A success records `tool_called` telemetry. Never throws.
  boost::asio::awaitable<Json> call_tool(Project& project, const std::string& tool_name,
                                         const Json& arguments);

  // The daemon-wide write lock: FIFO, not re-entrant. Writing tools hold it for their whole
  // handler; the writing scheduler jobs hold it for their whole run. Code that holds it must
  // not call call_tool for a writing tool.
  AsyncMutex& write_lock() { return write_lock_; }

 private:
  Engine& engine_;
  AsyncMutex write_lock_;
};

}  // namespace korvane::daemon
