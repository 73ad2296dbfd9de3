// The one tool-call path. Every front end runs tools through it: the daemon's tool routes,
// the MCP server of korvane-mcp (bridge excepted: it forwards to the daemon), and the
// background jobs that write. It looks the tool up in the catalogue, makes the project's
// encryption keys ready, holds the engine-wide write lock around every tool whose row
// writes, times the call, records usage telemetry and turns a failure into the one error
// answer all front ends give.
//
// A process-wide engine extension (`engine.ext<ToolRunner>()`); engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/async.h"
#include "base/json_writer.h"
#include "foundation/engine.h"
#include "tools/catalogue.h"

namespace korvane {

class ToolRunner {
 public:
  explicit ToolRunner(Engine& engine);
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  // Runs `name` with `arguments` (passed unchanged, object or not) on `project`.
  //  - A name outside the catalogue answers {"error": "Unknown tool: <name>"} and records
  //    nothing.
  //  - The project's keys are made ready first, outside the lock, so one project's slow
  //    key derivation never holds up other projects' writes; a failure there is logged and
  //    left to the tool (its own encryption step reports it).
  //  - A writing tool holds the write lock for its whole handler.
  //  - Success records `tool_called` (tool, duration_ms, status "success") and returns the
  //    handler's result unchanged.
  //  - A handler that throws is logged ("Tool <name> error: <message>"), recorded
  //    (`tool_called` with status "error" and an `error` event naming the failure's kind)
  //    and answered {"error": "Tool execution failed: <message>"}; the lock is released.
  // Never throws.
  boost::asio::awaitable<ToolResult> call(Project& project, const std::string& name,
                                          const Json& arguments);

  // The engine-wide write lock: FIFO, not re-entrant. Writing tools hold it for their whole
  // handler; writing background jobs (decay, promotion, backups) hold it for their whole
  // run, so none of them interleave. Code that holds it must not call call() for a writing
  // tool.
  AsyncMutex& write_lock() { return write_lock_; }

 private:
  Engine& engine_;
  AsyncMutex write_lock_;
};

// The message of the exception being handled ("unknown error" for one that is not a
// std::exception). Only inside a catch block.
std::string current_exception_message();

}  // namespace korvane
