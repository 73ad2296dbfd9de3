#include "daemon/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/pyfmt.h"
#include "crypto/encryption_engine.h"
#include "maintenance/telemetry.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

auto& log() {
  static auto l = get_logger("korvane_daemon.dispatcher");
  return l;
}

}  // namespace

bool is_read_only_tool(std::string_view tool_name) {
  return std::find(READ_ONLY_TOOLS.begin(), READ_ONLY_TOOLS.end(), tool_name) !=
         READ_ONLY_TOOLS.end();
}

Json unwrap_tool_result(const ToolResult& result) {
  if (result.empty()) return Json{{"result", nullptr}};
  const Json& first = result.front();
  if (!first.is_object()) return Json{{"result", nullptr}};
  auto it = first.find("text");
  if (it == first.end() || !it->is_string()) return Json{{"result", nullptr}};
  const std::string& text = it->get_ref<const std::string&>();
  Json parsed;
  if (py_loads(text, parsed)) return parsed;
  return Json{{"result", text}};
}

ToolDispatcher::ToolDispatcher(Engine& engine) : engine_(engine) {}

asio::awaitable<Json> ToolDispatcher::call_tool(Project& project, const std::string& tool_name,
                                                const Json& arguments) {
  const ToolCatalogue::Row* row = engine_.ext<ToolCatalogue>().find(tool_name);
  if (!row) co_return Json{{"error", "Unknown tool: " + tool_name}};
  // A copy, so a handler replaced while this call waits for the lock stays alive.
  ToolHandler handler = row->handler;

  // The master-key derivation runs on the pool outside the lock, so a project's first
  // call never holds up other projects' writes while its key is derived.
  std::string key_failure;
  try {
    co_await ensure_ready(project);
  } catch (const std::exception& e) {
    key_failure = e.what();
  }
  if (!key_failure.empty()) {
    log()->warn("Key loading for project {} failed: {}", project.hash(), key_failure);
  }

  double started = engine_.clock().monotonic_seconds();
  ToolResult result;
  std::string failure;
  bool failed = false;
  try {
    if (is_read_only_tool(tool_name)) {
      result = co_await handler(engine_, project, arguments);
    } else {
      AsyncMutex::Guard guard = co_await write_lock_.lock();
      result = co_await handler(engine_, project, arguments);
    }
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown error";
  }
  if (failed) {
    log()->error("Tool {} raised: {}", tool_name, failure);
    co_return Json{{"error", failure}};
  }

  double elapsed_ms = py_round((engine_.clock().monotonic_seconds() - started) * 1000.0, 1);
  log()->debug("Tool {} OK ({} ms)", tool_name, py_format_fixed(elapsed_ms, 1));
  try {
    engine_.ext<TelemetryCollector>().track(
        "tool_called", "tool_usage",
        Json{{"tool", tool_name}, {"duration_ms", elapsed_ms}, {"status", "success"}});
  } catch (...) {
    // Usage recording never affects the answer.
  }
  co_return unwrap_tool_result(result);
}

}  // namespace korvane::daemon
