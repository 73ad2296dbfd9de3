// The local MCP server: the whole engine in a korvane-mcp process that found no daemon,
// serving the fourteen tools ("korvane-memory") on standard input and output for the
// workspace of KORVANE_PROJECT_CWD or the working directory, with its own upkeep cycle.
//
// Start-up opens the project and global databases, loads the admission metrics, registers
// the tools (through the one tool-call path, so writes take the engine-wide write lock),
// starts the background task (key loading, embedding preload, then the upkeep cycle of
// mcp/upkeep.h after 60 s and every 300 s after the previous cycle ended) and the telemetry
// session. Serving
// ends at the end of input; shut-down ends the telemetry session and stops the background
// task before the engine goes away.
//
// The cross-agent side starts last: the agent bridge listens on 127.0.0.1 (a port the
// system picks) and this process registers in the agent registry as a "vscode" agent of
// the default project, with its heartbeat. When either fails the server logs it and serves
// without it. Shut-down deregisters the agent and stops the bridge first.
//
// Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "agents/agent_bridge.h"
#include "base/environment.h"
#include "foundation/engine.h"
#include "mcp/mcp_server.h"

namespace korvane::mcp {

inline constexpr const char* LOCAL_SERVER_NAME = "korvane-memory";

inline constexpr std::chrono::seconds UPKEEP_DELAY{60};
inline constexpr std::chrono::seconds UPKEEP_INTERVAL{300};

struct LocalServerOptions {
  int in_fd = 0;
  int out_fd = 1;
  std::chrono::milliseconds upkeep_delay{UPKEEP_DELAY};
  std::chrono::milliseconds upkeep_interval{UPKEEP_INTERVAL};

  // The defaults, with the upkeep times of KORVANE_UPKEEP_DELAY_SECONDS and
  // KORVANE_UPKEEP_INTERVAL_SECONDS (whole seconds, 0 or more) from `env` when set: for
  // tests of the real program, which cannot wait out the product's minute. A value that is
  // not a whole number is ignored with a warning.
  static LocalServerOptions from_environment(const Environment& env);
};

class LocalServer {
 public:
  // Options from the engine's environment (LocalServerOptions::from_environment).
  explicit LocalServer(Engine& engine);
  LocalServer(Engine& engine, LocalServerOptions options);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The start-up sequence. Throws when the project database cannot be opened (the process
  // then ends with the error, without serving).
  boost::asio::awaitable<void> initialize();
  // Serves MCP until the end of input and the last answer.
  boost::asio::awaitable<void> serve();
  // Ends the telemetry session and stops the background task. Never throws.
  boost::asio::awaitable<void> shutdown();
  // initialize, serve, shutdown.
  boost::asio::awaitable<void> run();

  McpServer& server() { return server_; }
  // Completed upkeep cycles (diagnostics and tests).
  int cycles() const { return state_->cycles; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(ex), done(ex) {}
    boost::asio::steady_timer timer;  // the waits between cycles
    boost::asio::steady_timer done;   // cancelled when the background task ends
    bool stopping = false;
    bool running = false;
    int cycles = 0;
  };
  boost::asio::awaitable<void> background(std::shared_ptr<State> state);
  boost::asio::awaitable<void> start_cross_agent(Project& project);
  boost::asio::awaitable<void> stop_cross_agent();

  Engine& engine_;
  LocalServerOptions options_;
  McpServer server_;
  std::shared_ptr<State> state_;
  std::unique_ptr<agents::AgentBridge> bridge_;
};

// The product type this server registers as.
inline constexpr const char* LOCAL_PRODUCT_TYPE = "vscode";

}  // namespace korvane::mcp
