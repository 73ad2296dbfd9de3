#include "tools/tool_runner.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "base/log.h"
#include "base/pyfmt.h"
#include "crypto/encryption_engine.h"
#include "maintenance/telemetry.h"
#include "memory/project_reset.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// The failure's kind as a plain type name: "SqliteError", "runtime_error".
std::string current_exception_kind() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type->name();
  if (name.find('<') == std::string::npos) {
    size_t colon = name.rfind("::");
    if (colon != std::string::npos) name = name.substr(colon + 2);
  }
  return name;
}

}  // namespace

std::string current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

ToolRunner::ToolRunner(Engine& engine) : engine_(engine) {}

asio::awaitable<ToolResult> ToolRunner::call(Project& project, const std::string& name,
                                             const Json& arguments) {
  const ToolCatalogue::Row* row = engine_.ext<ToolCatalogue>().find(name);
  if (!row) co_return error_result("Unknown tool: " + name);
  // Arguments are checked against the published schema before any work. The settings tool
  // reports each key it cannot take under "rejected" instead.
  if (name != "korvane_config") {
    if (auto violation = tool_args::schema_violation(row->definition.input_schema, arguments)) {
      co_return error_result(*violation);
    }
  }
  // Copies, so a handler replaced while this call waits for the lock stays alive.
  ToolHandler handler = row->handler;
  const bool writes = row->writes;

  try {
    // Another process (the daemon beside local servers) may have restored or annihilated
    // the project: what this process holds of it goes before the tool reads any of it.
    catch_up_with_resets(project);
  } catch (const std::exception& e) {
    named_logger<"korvane.tools">()->warn("Reset check for project {} failed: {}", project.hash(),
                                          e.what());
  }

  std::string key_failure;
  try {
    co_await ensure_ready(project);
  } catch (const std::exception& e) {
    key_failure = e.what();
  }
  if (!key_failure.empty()) {
    named_logger<"korvane.tools">()->warn("Key loading for project {} failed: {}", project.hash(),
                                          key_failure);
  }

  auto record = [this](const char* event, const char* category, Json properties) {
    try {
      engine_.ext<TelemetryCollector>().track(event, category, std::move(properties));
    } catch (...) {
      // Usage recording never reaches the caller.
    }
  };

  const double started = engine_.clock().monotonic_seconds();
  ToolResult result;
  bool failed = false;
  std::string message;
  std::string kind;
  try {
    if (writes) {
      AsyncMutex::Guard guard = co_await write_lock_.lock();
      result = co_await handler(engine_, project, arguments);
    } else {
      result = co_await handler(engine_, project, arguments);
    }
  } catch (...) {
    failed = true;
    message = current_exception_message();
    kind = current_exception_kind();
  }
  const double duration_ms =
      py_round((engine_.clock().monotonic_seconds() - started) * 1000.0, 1);

  if (!failed) {
    named_logger<"korvane.tools">()->debug("Tool {} OK ({} ms)", name,
                                           py_format_fixed(duration_ms, 1));
    record("tool_called", "tool_usage",
           Json{{"tool", name}, {"duration_ms", duration_ms}, {"status", "success"}});
    co_return result;
  }
  record("tool_called", "tool_usage",
         Json{{"tool", name}, {"duration_ms", duration_ms}, {"status", "error"}});
  record("error", "error", Json{{"tool", name}, {"error_type", kind}});
  named_logger<"korvane.tools">()->error("Tool {} error: {}", name, message);
  co_return error_result("Tool execution failed: " + message);
}

}  // namespace korvane
