// A test-only MCP server: the tool catalogue served over standard input and output on an
// engine built from the environment (HOME, KORVANE_PROJECT_CWD, KORVANE_* settings).
// Integration and end-to-end tests drive it with real MCP clients. Logs go to stderr.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>

#include "base/http_client.h"
#include "base/log.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "maintenance/telemetry.h"
#include "mcp/mcp_server.h"
#include "mcp/stdio_transport.h"
#include "mcp/tool_registration.h"

namespace asio = boost::asio;
using namespace korvane;

namespace {

asio::awaitable<void> serve(Engine& engine, mcp::McpServer& server) {
  auto log = get_logger("korvane");
  TelemetryCollector& telemetry = engine.ext<TelemetryCollector>();
  if (engine.get_settings().telemetry_enabled) {
    telemetry.set_platform("vscode");
    telemetry.track("session_start", "lifecycle");
    telemetry.start_flush_timer();
  }
  log->info("Starting MCP stdio server...");
  co_await mcp::serve_stdio(server);
  try {
    telemetry.track("session_end", "lifecycle");
  } catch (...) {
  }
  co_await telemetry.stop_flush_timer();
}

}  // namespace

int main() {
  configure_logging(LogConfig{.prefix = "[KORVANE]", .level = LogLevel::kInfo});
  try {
    asio::io_context io;
    Engine engine(Engine::options_from_environment(), io.get_executor());
    engine.set_service<HttpClient>(std::make_unique<CurlHttpClient>());
    init_database(engine.default_project());

    mcp::McpServer server("korvane-memory", engine.get_settings().app_version);
    register_all_tools(server, engine, engine.default_project());

    std::exception_ptr failure;
    asio::co_spawn(io, serve(engine, server), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    get_logger("korvane")->error("MCP server failed: {}", e.what());
    flush_logs();
    return 1;
  }
  flush_logs();
  return 0;
}
