// korvane-mcp: the MCP front end an editor or desktop client starts. It probes the daemon
// once: when /health answers it forwards every tool call to the daemon (bridge), otherwise
// it hosts the engine itself (local server) until the client closes its input. Standard
// output carries JSON-RPC only; logs go to standard error and <home>/logs/korvane-mcp.log.
// Exit status 0 after the client closed (or an interrupt), 1 when start-up failed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/environment.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "foundation/settings.h"
#include "host/engine_setup.h"
#include "mcp/bridge.h"
#include "mcp/local_server.h"
#include "mcp/stdio_transport.h"

namespace asio = boost::asio;
using namespace korvane;

namespace {

void configure_bridge_logging(const mcp::BridgeConfig& config, const Environment& env) {
  LogLevel level = LogLevel::kInfo;
  if (const std::string name = env.get_or("KORVANE_BRIDGE_LOG", ""); !name.empty()) {
    if (!parse_log_level(name, level)) level = LogLevel::kInfo;
  }
  std::string file;
  try {
    ensure_private_dir(config.home);
    ensure_private_dir(config.home / "logs");
    file = (config.home / "logs" / "korvane-mcp.log").string();
  } catch (const std::exception&) {
    // Standard error alone.
  }
  configure_logging(LogConfig{.prefix = "[KORVANE-BRIDGE]", .level = level, .file = file});
}

// Runs `task` on `io` until it ends; an interrupt or a termination request ends the process
// with status 0 (the databases' committed work is safe in their logs).
int run_on(asio::io_context& io, asio::awaitable<void> task) {
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    get_logger("korvane")->info("Interrupted \u2014 exiting");
    flush_logs();
    std::_Exit(0);
  });
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    signals.cancel();
  });
  io.run();
  if (!done) return 1;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      get_logger("korvane")->error("korvane-mcp failed: {}", e.what());
    }
    return 1;
  }
  return 0;
}

int run_bridge(const mcp::BridgeConfig& config) {
  get_logger("korvane.bridge")->info("Running in DAEMON mode \u2014 proxying tool calls to HTTP daemon");
  asio::io_context io;
  mcp::Bridge bridge(config, std::make_unique<CurlHttpClient>());
  mcp::McpServer server(mcp::BRIDGE_SERVER_NAME, Settings{}.app_version);
  bridge.register_on(server);
  return run_on(io, mcp::serve_stdio(server));
}

int run_local() {
  get_logger("korvane.bridge")->warn("Daemon not reachable \u2014 falling back to local MCP mode");
  asio::io_context io;
  std::unique_ptr<Engine> engine;
  try {
    EngineSetup setup = EngineSetup::from_environment();
    setup.telemetry_platform = "vscode";
    engine = build_engine(std::move(setup), io.get_executor());
  } catch (const std::exception& e) {
    get_logger("korvane")->error("korvane-mcp failed: {}", e.what());
    return 1;
  }
  mcp::LocalServer server(*engine);
  return run_on(io, server.run());
}

}  // namespace

int main() {
  // The process environment is read here and handed down; the engine of the local server
  // reads it through its own seam.
  const ProcessEnvironment env;
  const mcp::BridgeConfig config = mcp::BridgeConfig::from_environment(env);
  configure_bridge_logging(config, env);
  CurlHttpClient probe_client;
  const bool daemon_up = mcp::daemon_alive(probe_client, config.home);
  int rc = daemon_up ? run_bridge(config) : run_local();
  flush_logs();
  return rc;
}
