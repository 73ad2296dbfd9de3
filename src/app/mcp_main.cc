// korvane-mcp: the MCP front end an editor or desktop client starts. It probes the daemon
// once: when the daemon proves itself it forwards every tool call there (bridge), and when
// the daemon stops answering later it starts the local engine in this process and runs the
// calls there; otherwise it hosts the engine itself (local server) until the client closes
// its input. Standard output carries JSON-RPC only; logs go to standard error and
// <home>/logs/korvane-mcp.log.
//
// Ending: at the end of input the server answers what is in flight, shuts down (bounded),
// drains the loop briefly and exits; background work still running then is dropped. An
// interrupt or a termination request ends the process at once with status 0 (committed
// work is safe in the databases' logs). Exit status 1 when start-up failed; the client's
// initialize request is then answered with an error naming the failure first.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/environment.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "host/engine_setup.h"
#include "korvane_version.h"
#include "mcp/bridge.h"
#include "mcp/local_server.h"
#include "mcp/stdio_transport.h"
#include "tools/tool_runner.h"

namespace asio = boost::asio;
using namespace korvane;

namespace {

// After serving and shut-down, the loop runs this long for work that is about to end.
constexpr std::chrono::milliseconds kDrain{500};

// Interrupt and termination are blocked in every thread and taken by a thread of their own,
// so they end the process whatever the loop is doing. Must run before any other thread.
void take_signals_on_own_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    named_logger<"korvane">()->info("Received signal {} \u2014 exiting", sig);
    flush_logs();
    std::_Exit(0);
  }).detach();
}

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

// Runs `task` on `io` until it ends, then the loop for at most kDrain more. Returns the
// task's outcome (0, or 1 when it failed); `drained` tells whether the loop ran out of work
// (false: background work is still pending and the caller must not destroy what it uses).
int run_on(asio::io_context& io, asio::awaitable<void> task, bool& drained) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run();
  io.restart();
  io.run_for(kDrain);
  drained = io.stopped();
  io.stop();
  if (!done) return 1;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      named_logger<"korvane">()->error("korvane-mcp failed: {}", e.what());
    }
    return 1;
  }
  return 0;
}

// Ends the process with `rc`; without running destructors when background work may still
// reference the engine.
int finish(int rc, bool drained) {
  flush_logs();
  if (!drained) std::_Exit(rc);
  return rc;
}

std::unique_ptr<Engine> make_local_engine(asio::io_context& io) {
  EngineSetup setup = EngineSetup::from_environment();
  setup.telemetry_platform = "vscode";
  return build_engine(std::move(setup), io.get_executor());
}

int fail_start(const std::string& reason) {
  named_logger<"korvane">()->error("korvane-mcp failed: {}", reason);
  flush_logs();
  mcp::answer_startup_failure(reason);
  return 1;
}

int run_bridge(const mcp::BridgeConfig& config) {
  named_logger<"korvane.bridge">()->info(
      "Running in DAEMON mode \u2014 proxying tool calls to HTTP daemon");
  asio::io_context io;
  mcp::Bridge bridge(config, std::make_unique<CurlHttpClient>());
  mcp::LocalFallback fallback(io.get_executor(), [&io] { return make_local_engine(io); });
  bridge.set_fallback([&fallback](const std::string& name, const Json& arguments) {
    return fallback.call(name, arguments);
  });
  mcp::McpServer server(mcp::BRIDGE_SERVER_NAME, KORVANE_VERSION);
  bridge.register_on(server);
  auto task = [&]() -> asio::awaitable<void> {
    co_await mcp::serve_stdio(server);
    co_await fallback.shutdown();
  };
  bool drained = true;
  int rc = run_on(io, task(), drained);
  return finish(rc, drained);
}

int run_local() {
  named_logger<"korvane.bridge">()->warn(
      "Daemon not reachable \u2014 falling back to local MCP mode");
  asio::io_context io;
  std::unique_ptr<Engine> engine;
  try {
    engine = make_local_engine(io);
  } catch (const std::exception& e) {
    return fail_start(e.what());
  }
  mcp::LocalServer server(*engine);
  std::string start_failure;
  auto task = [&]() -> asio::awaitable<void> {
    try {
      co_await server.initialize();
    } catch (...) {
      start_failure = current_exception_message();
    }
    if (!start_failure.empty()) co_return;
    co_await server.serve();
    co_await server.shutdown();
  };
  bool drained = true;
  int rc = run_on(io, task(), drained);
  if (!start_failure.empty()) rc = fail_start(start_failure);
  return finish(rc, drained);
}

// --help and --version print and end the process before anything starts; other arguments
// are left to the editors that pass them and ignored. Returns the exit status to end with,
// or -1 to go on serving.
int handle_command_line(int argc, char** argv) {
  CLI::App app(
      "KORVANE MCP server: speaks MCP on standard input and output, through the "
      "daemon when it runs, else with the engine in this process",
      "korvane-mcp");
  app.set_version_flag("--version", "korvane-mcp " + Settings{}.app_version,
                       "Print the version and exit");
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = handle_command_line(argc, argv); rc >= 0) return rc;
  take_signals_on_own_thread();
  // The process environment is read here and handed down; the engine of the local server
  // reads it through its own seam.
  const ProcessEnvironment env;
  std::optional<mcp::BridgeConfig> config;
  try {
    config = mcp::BridgeConfig::from_environment(env);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[KORVANE-BRIDGE] korvane-mcp cannot start: %s\n", e.what());
    mcp::answer_startup_failure(e.what());
    return 1;
  }
  configure_bridge_logging(*config, env);
  bool daemon_up = false;
  {
    CurlHttpClient probe_client;
    daemon_up = mcp::daemon_alive(probe_client, config->home);
  }
  int rc = daemon_up ? run_bridge(*config) : run_local();
  flush_logs();
  return rc;
}
