/*
 * Runs the engine in this process as an MCP stdio server, and also as the fallback the bridge
 * calls. LocalServer::run calls initialize, serve and shutdown in that order. initialize prepares
 * the databases, metrics and tools, then starts the background coroutine (key loading, model
 * preload, then repeated upkeep cycles), telemetry and the cross-agent bridge with discovery.
 * shutdown winds these down against one deadline. The background coroutine and shutdown share
 * State through a shared_ptr: stopping, timer, running, done and cycles. LocalFallback creates its
 * engine and LocalServer at the first call and routes every call to that server.
 */
#include "mcp/local_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <exception>

#include "admission/ima_metrics.h"
#include "agents/discovery.h"
#include "agents/peer_protocol.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/background_tasks.h"
#include "foundation/database.h"
#include "foundation/peer_notifier.h"
#include "foundation/seams.h"
#include "inheritance/global_pool.h"
#include "maintenance/telemetry.h"
#include "mcp/stdio_transport.h"
#include "mcp/tool_registration.h"
#include "mcp/upkeep.h"
#include "memory/embedder.h"
#include "sync/cloud_sync.h"
#include "tools/recall.h"
#include "tools/tool_runner.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

// Waits on `timer` for `duration`; false when the wait was cut short (shut-down).
asio::awaitable<bool> pause(asio::steady_timer& timer, std::chrono::milliseconds duration) {
  // Cancelling the timer, as shutdown does, ends the wait with an error code instead of an
  // exception, so pause answers false.
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// A peer's recall, served on `project` like a local recall call: the project's keys are made
// ready first (a failure there is left to the recall's decryption placeholders).
asio::awaitable<Json> served_recall(Engine& engine, Project& project, Json arguments) {
  // A failure to make the keys ready is only logged; the recall still runs.
  try {
    co_await ensure_ready(project);
  } catch (const std::exception& e) {
    named_logger<"korvane">()->debug("Key loading for a peer recall failed: {}", e.what());
  }
  ToolResult result = co_await handle_recall(engine, project, arguments);
  Json parsed;
  // The recall's first content must be a text holding JSON; anything else throws Error.
  if (result.empty() || !result[0].contains("text") || !result[0]["text"].is_string() ||
      !py_loads(result[0]["text"].get<std::string>(), parsed)) {
    throw Error("the recall answered no JSON");
  }
  co_return parsed;
}

}  // namespace

LocalServerOptions LocalServerOptions::from_environment(const Environment& env) {
  LocalServerOptions options;
  auto seconds = [&env](const char* name, std::chrono::milliseconds& into) {
    const std::optional<std::string> text = env.get(name);
    if (!text) return;
    int64_t value = -1;
    const std::string t = py_strip(*text);
    // from_chars must consume the whole trimmed text. For example, " 30 " gives 30 s, while "30s",
    // "1.5", "+5", "-1" or a value past int64_t range keep the default and log a warning.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size() || value < 0) {
      named_logger<"korvane">()->warn("Ignoring {}={}: not a whole number of seconds", name, *text);
      return;
    }
    into = std::chrono::seconds(value);
  };
  seconds("KORVANE_UPKEEP_DELAY_SECONDS", options.upkeep_delay);
  seconds("KORVANE_UPKEEP_INTERVAL_SECONDS", options.upkeep_interval);
  return options;
}

// Delegates, taking its options from the engine's environment.
LocalServer::LocalServer(Engine& engine)
    : LocalServer(engine, LocalServerOptions::from_environment(engine_env(engine))) {}

LocalServer::LocalServer(Engine& engine, LocalServerOptions options)
    : engine_(engine),
      options_(options),
      server_(LOCAL_SERVER_NAME, engine.get_settings().app_version),
      state_(std::make_shared<State>(engine.loop())) {}

LocalServer::~LocalServer() = default;

asio::awaitable<void> LocalServer::initialize() {
  const Settings& settings = engine_.get_settings();
  named_logger<"korvane">()->info("KORVANE for Code v{}", settings.app_version);
  named_logger<"korvane">()->info("Project CWD: {}", settings.project_cwd);

  Project& project = engine_.default_project();
  init_database(project, engine_.default_cwd());
  named_logger<"korvane">()->info("SQLite database initialized");

  if (settings.inheritance_enabled) {
    init_global_database(engine_);
    named_logger<"korvane">()->info("Global inheritance database initialized");
  }

  admission::load_metrics(engine_);
  named_logger<"korvane">()->info("IMA self-learning metrics loaded");

  register_all_tools(server_, engine_, project);
  named_logger<"korvane">()->info("MCP tools registered");

  // The encryption keys load in the background task: the master-key derivation takes a
  // good fraction of a second, and a tool call that needs the keys waits for the same
  // derivation itself, so serving need not wait for it.
  state_->running = true;
  // done never expires by itself. shutdown waits on it until background cancels it as it ends.
  state_->done.expires_at(asio::steady_timer::time_point::max());
  // The coroutine holds its own copy of the State pointer, so State stays alive while it runs.
  asio::co_spawn(engine_.loop(), background(state_), asio::detached);
  // Only the default interval keeps the fixed log text. KORVANE_UPKEEP_INTERVAL_SECONDS=60, for
  // example, logs "every 60s".
  if (options_.upkeep_interval == UPKEEP_INTERVAL) {
    named_logger<"korvane">()->info("Background scheduler started (decay + promotion every 5min)");
  } else {
    named_logger<"korvane">()->info(
        "Background scheduler started (decay + promotion every {}s)",
        std::chrono::duration_cast<std::chrono::seconds>(options_.upkeep_interval).count());
  }

  // Telemetry is started only when enabled; track would drop the events anyway when disabled.
  if (settings.telemetry_enabled) {
    TelemetryCollector& telemetry = engine_.ext<TelemetryCollector>();
    telemetry.set_platform("vscode");
    telemetry.track("session_start", "lifecycle");
    telemetry.start_flush_timer();
    named_logger<"korvane">()->info("Telemetry collector started");
  }
  // Started last. start_cross_agent catches everything and only logs, so a failure here never
  // stops initialize.
  co_await start_cross_agent(project);
}

asio::awaitable<void> LocalServer::start_cross_agent(Project& project) {
  std::string failure;
  try {
    asio::any_io_executor loop = engine_.loop();
    // AgentBridge needs the io_context itself, so the loop must be an io_context executor. Any
    // other executor type throws, which ends as the warning below.
    const auto* executor = loop.target<asio::io_context::executor_type>();
    if (!executor) throw Error("the engine loop is not an I/O context");
    asio::io_context* io = &executor->context();
    // Raw pointers keep the recall callback from holding the server. The engine and project must
    // outlive the bridge.
    Engine* engine = &engine_;
    Project* served = &project;
    bridge_ = std::make_unique<agents::AgentBridge>(
        engine_, *io, project,
        [engine, served](const Json& arguments) { return served_recall(*engine, *served, arguments); });
    uint16_t port = bridge_->start_bridge();
    // Discovery announces the port the bridge just bound.
    co_await engine_.ext<agents::Discovery>().start_discovery(
        LOCAL_PRODUCT_TYPE, port, project.hash(), read_project_name(project), std::nullopt,
        engine_.get_settings().app_version);
    // Stored memories of the served project are announced to its peers; this process's
    // identity belongs to that project only, so another project's store reaches no one.
    const std::string served_hash = project.hash();
    engine_.ext<PeerNotifier>().connect(
        [engine, served_hash](Project& stored_in, std::string type,
                              Json data) -> asio::awaitable<int64_t> {
          // A store in another project announces nothing and reports 0 peers notified.
          if (stored_in.hash() != served_hash) co_return 0;
          auto call = engine->ext<agents::PeerProtocol>().notify_peers(type, data);
          const int sent = co_await std::move(call);
          co_return sent;
        });
    named_logger<"korvane">()->info("Cross-Agent Protocol started");
  } catch (...) {
    failure = current_exception_message();
  }
  if (!failure.empty())
    named_logger<"korvane">()->warn("Cross-Agent Protocol failed to start: {}", failure);
}

asio::awaitable<void> LocalServer::stop_cross_agent() {
  // An empty handler is connected first, so peer announcements are detached before discovery and
  // the bridge stop.
  engine_.ext<PeerNotifier>().connect({});
  if (auto* discovery = engine_.find_ext<agents::Discovery>()) {
    co_await discovery->stop_discovery();
  }
  // bridge_ is null when start_cross_agent failed before creating it.
  if (bridge_) co_await bridge_->stop();
}

asio::awaitable<void> LocalServer::background(std::shared_ptr<State> state) {
  Project& project = engine_.default_project();
  std::string failure;
  try {
    co_await ensure_ready(project);
    named_logger<"korvane">()->info("Encryption keys loaded");
  } catch (...) {
    failure = current_exception_message();
  }
  // A key failure is logged and the coroutine continues with the model preload and upkeep.
  if (!failure.empty()) named_logger<"korvane">()->warn("Key loading failed: {}", failure);

  // The model preload is skipped when shutdown has already begun.
  if (!state->stopping) {
    try {
      co_await engine_.ext<EmbeddingService>().preload_model();
    } catch (...) {
      named_logger<"korvane">()->warn(
          "Embedding model failed to load: {}. Falling back to keyword matching.",
          current_exception_message());
    }
  }

  // Each awaited value is named first: GCC 12 miscompiles `co_await` inside a condition.
  bool go_on = !state->stopping;
  // The first cycle waits upkeep_delay, and each later one waits upkeep_interval. A false pause
  // (timer cancelled) ends the loop without another cycle.
  if (go_on) go_on = co_await pause(state->timer, options_.upkeep_delay);
  while (go_on && !state->stopping) {
    co_await engine_.ext<LocalUpkeep>().run_cycle(project);
    ++state->cycles;
    // Checked after each cycle, so a stop requested during a cycle ends the loop without waiting
    // again.
    if (state->stopping) break;
    go_on = co_await pause(state->timer, options_.upkeep_interval);
  }
  // running is cleared before done is cancelled, so a waiter woken by the cancel sees the end in
  // its loop test.
  state->running = false;
  state->done.cancel();
}

asio::awaitable<void> LocalServer::serve() {
  named_logger<"korvane">()->info("Starting MCP stdio server...");
  // Returns when the stdio transport ends; run then proceeds to shutdown.
  co_await serve_stdio(server_, options_.in_fd, options_.out_fd);
}

asio::awaitable<ToolCallResult> LocalServer::call_tool(const std::string& name,
                                                       const Json& arguments) {
  // Always runs on the engine's default project.
  ToolResult result =
      co_await engine_.ext<ToolRunner>().call(engine_.default_project(), name, arguments);
  co_return mcp_call_result(std::move(result));
}

namespace {

// Runs `work` on the loop and waits for it at most `limit`; true when it ended in time.
// Work that outlasts the limit goes on detached (the process ends without it).
asio::awaitable<bool> bounded(asio::any_io_executor loop, asio::awaitable<void> work,
                              std::chrono::steady_clock::time_point deadline) {
  struct Wait {
    explicit Wait(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
  };
  // The state is shared with the completion handler, which may run after bounded has returned when
  // the work outlasts the deadline.
  auto wait = std::make_shared<Wait>(loop);
  wait->timer.expires_at(deadline);
  // The exception is ignored, so work that throws still counts as done.
  asio::co_spawn(loop, std::move(work), [wait](std::exception_ptr) {
    wait->done = true;
    wait->timer.cancel();
  });
  boost::system::error_code ec;
  // Wakes at the deadline, or earlier when the handler cancels the timer. done tells the two
  // apart.
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return wait->done;
}

}  // namespace

asio::awaitable<bool> LocalServer::shutdown() {
  // One deadline covers every step below, so a later step gets only the time the earlier ones
  // left.
  const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
  try {
    // Guarded because track may throw and shutdown must go on.
    engine_.ext<TelemetryCollector>().track("session_end", "lifecycle");
  } catch (...) {
  }
  co_await engine_.ext<TelemetryCollector>().stop_flush_timer();
  co_await stop_cross_agent();

  if (auto* sync = engine_.find_ext<sync::CloudSync>()) {
    // Pushes of the last stores go out when the backend answers within the grace; what is
    // still queued then (a backend that is down or slow) is dropped, as the retry queue is.
    asio::steady_timer poll(engine_.loop());
    // Polls every 10 ms while pushes are queued or being sent, until the deadline.
    while ((sync->outbound() > 0 || sync->sending()) &&
           std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Counts both the outbound queue and pending retries.
    if (size_t queued = sync->outbound() + sync->pending(); queued > 0) {
      named_logger<"korvane">()->warn("Shutting down: {} cloud push(es) still queued are dropped",
                                      queued);
    }
  }

  // The upkeep task ends at its next waiting point, the engine's background tasks at their
  // stop requests; a cycle or a push in progress may take longer than the grace allows.
  std::shared_ptr<State> state = state_;
  // stopping is set before the timer is cancelled. A pause returns false and ends the loop, and a
  // cycle in progress sees stopping when it finishes.
  state->stopping = true;
  state->timer.cancel();
  auto upkeep_stopped = [](std::shared_ptr<State> upkeep) -> asio::awaitable<void> {
    // Loops because a wake-up before running turns false must wait again.
    while (upkeep->running) {
      boost::system::error_code ec;
      co_await upkeep->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  // The upkeep is waited on first, then the engine's background tasks, both against the same
  // deadline.
  const bool upkeep_done = co_await bounded(engine_.loop(), upkeep_stopped(state), deadline);
  const bool tasks_done = co_await bounded(engine_.loop(), stop_background_work(engine_), deadline);
  if (!upkeep_done || !tasks_done) {
    named_logger<"korvane">()->warn(
        "Shutting down without waiting for background work still running");
  }
  // True only when both the upkeep and the background tasks ended before the deadline.
  co_return upkeep_done&& tasks_done;
}

asio::awaitable<void> LocalServer::run() {
  co_await initialize();
  co_await serve();
  co_await shutdown();
}

LocalFallback::LocalFallback(asio::any_io_executor loop, EngineFactory factory,
                             LocalServerOptions options)
    : loop_(loop), factory_(std::move(factory)), options_(options), started_(loop) {}

LocalFallback::~LocalFallback() = default;

asio::awaitable<ToolCallResult> LocalFallback::call(std::string name, Json arguments) {
  // Calls that arrive while a start is in progress wait on started_, which the start cancels when
  // it finishes. The loop then re-checks starting_.
  while (starting_) {
    boost::system::error_code ec;
    co_await started_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!server_) {
    starting_ = true;
    // Set never to expire, so waiters sleep until the cancel below.
    started_.expires_at(asio::steady_timer::time_point::max());
    std::string failure;
    try {
      // A created engine is kept, so after a failed initialize a later call builds only a new
      // LocalServer on the same engine.
      if (!engine_) engine_ = factory_();
      auto server = std::make_unique<LocalServer>(*engine_, options_);
      co_await server->initialize();
      // server_ is set only after initialize succeeded, so a failed start leaves it null and a
      // later call tries again.
      server_ = std::move(server);
    } catch (...) {
      failure = current_exception_message();
    }
    starting_ = false;
    started_.cancel();
    // Only the call that ran the start gets this failed answer. Waiters that wake find server_
    // null and try a start themselves.
    if (!failure.empty()) {
      named_logger<"korvane">()->error("Local engine failed to start: {}", failure);
      co_return ToolCallResult{
          {Json{{"type", "text"},
                {"text", py_dumps(Json{{"error",
                                        "Daemon unreachable and the local engine "
                                        "could not start: " +
                                            failure}})}}},
          true};
    }
  }
  co_return co_await server_->call_tool(name, arguments);
}

asio::awaitable<bool> LocalFallback::shutdown() {
  // Nothing was started, so there is nothing to stop and the answer is true.
  if (!server_) co_return true;
  co_return co_await server_->shutdown();
}

}  // namespace korvane::mcp
