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
// Shut-down is bounded by LocalServerOptions::shutdown_grace: background work that has not
// ended by then (an upkeep cycle in a long backup, a cloud push waiting on the network) is
// left behind, and the process ends without it.
//
// Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
  // How long shut-down waits for the background work to stop.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(2)};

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
  // Ends the telemetry session, leaves the cross-agent side, and stops the upkeep task and
  // the engine's background work, waiting at most `shutdown_grace` for them; cloud pushes
  // still queued are dropped (one log line). Returns whether everything stopped in time.
  // Never throws.
  boost::asio::awaitable<bool> shutdown();
  // initialize, serve, shutdown.
  boost::asio::awaitable<void> run();

  McpServer& server() { return server_; }
  // Runs one tool call on the default project through the engine's tool-call path (what
  // the server's call-tool handler does). After initialize().
  boost::asio::awaitable<ToolCallResult> call_tool(const std::string& name, const Json& arguments);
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

// The local engine that a bridge starts when the daemon stops answering mid-session: the
// same engine and start-up as a korvane-mcp without a daemon, in the bridge's process,
// started at the first call that needs it. Engine loop only.
class LocalFallback {
 public:
  // Builds the engine on the loop's executor (the local server's set-up). May throw.
  using EngineFactory = std::function<std::unique_ptr<Engine>()>;

  LocalFallback(boost::asio::any_io_executor loop, EngineFactory factory,
                LocalServerOptions options = {});
  ~LocalFallback();
  LocalFallback(const LocalFallback&) = delete;
  LocalFallback& operator=(const LocalFallback&) = delete;

  // Starts the engine and the local server once (calls that arrive meanwhile wait for the
  // same start), then runs the call there. A start that fails fails this call (isError,
  // naming the failure); the next call tries again.
  boost::asio::awaitable<ToolCallResult> call(std::string name, Json arguments);
  // Shuts the local server down when it was started; true when nothing was left running.
  boost::asio::awaitable<bool> shutdown();
  bool started() const { return server_ != nullptr; }

 private:
  boost::asio::any_io_executor loop_;
  EngineFactory factory_;
  LocalServerOptions options_;
  std::unique_ptr<Engine> engine_;  // declared first: outlives the server
  std::unique_ptr<LocalServer> server_;
  bool starting_ = false;
  boost::asio::steady_timer started_;  // cancelled when a start ends
};

// The product type this server registers as.
inline constexpr const char* LOCAL_PRODUCT_TYPE = "vscode";

}  // namespace korvane::mcp
