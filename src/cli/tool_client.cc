/*
 * Carries out one tool call of the `korvane` command either over HTTP through a running daemon or
 * in an engine opened inside this process. connect_tools() probes with find_daemon(), hands the
 * same HTTP client to DaemonToolClient when the probe succeeds, and otherwise builds a
 * LocalToolClient, which drives the engine's coroutines on the calling thread. Both paths turn the
 * tool's first text item into a ToolAnswer and wrap transport or start-up failures in
 * ConnectError.
 */
#include "cli/tool_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <utility>

#include "admission/ima_metrics.h"
#include "base/errors.h"
#include "foundation/database.h"
#include "host/engine_setup.h"
#include "mcp/bridge.h"
#include "tools/tool_runner.h"

namespace korvane::cli {

namespace asio = boost::asio;

// A string `error` is returned bare; any other `error` value, e.g. {"error": {"code": 3}}, is
// dumped as JSON, and a document with no `error` key, or one that is not an object, is dumped
// whole.
std::string ToolAnswer::error_text() const {
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end()) {
      return it->is_string() ? it->get<std::string>() : py_dumps(*it);
    }
  }
  return py_dumps(value);
}

ToolAnswer answer_from_text(const std::string& text) {
  ToolAnswer answer;
  // Text that is not JSON is kept as a JSON string, so the tool's words still reach the user.
  if (!py_loads(text, answer.value)) answer.value = text;
  answer.failed = answer_reports_failure(answer.value);
  return answer;
}

std::optional<DaemonAddress> find_daemon(HttpClient& http, const std::filesystem::path& home) {
  // The probe korvane-mcp makes; the files are read again only to keep what it proved.
  if (!mcp::daemon_alive(http, home)) return std::nullopt;
  std::optional<int> port = mcp::read_daemon_port(home);
  std::optional<std::string> token = mcp::read_daemon_token(home);
  // Either file missing or unreadable means no daemon, even after a live probe.
  if (!port || !token) return std::nullopt;
  return DaemonAddress{*port, std::move(*token)};
}

DaemonToolClient::DaemonToolClient(std::unique_ptr<HttpClient> http, DaemonAddress daemon,
                                   std::string workspace)
    : http_(std::move(http)), daemon_(std::move(daemon)), workspace_(std::move(workspace)) {}

ToolAnswer DaemonToolClient::call(const std::string& tool, const Json& arguments) {
  std::optional<HttpRequest> request =
      mcp::bridge_request(tool, arguments, daemon_.port, workspace_);
  // A tool the bridge does not route gets a failed answer here, without contacting the daemon.
  if (!request) return ToolAnswer{Json{{"error", "Unknown tool: " + tool}}, true};
  request->headers.emplace_back("Authorization", "Bearer " + daemon_.token);
  request->max_body_bytes = mcp::MAX_ANSWER_BYTES;
  const HttpResponse response = http_->perform(*request);
  // Only a transport failure throws here; an HTTP error status is left to bridge_answer to read.
  if (!response.error.empty()) {
    throw ConnectError("the daemon did not answer: " + response.error);
  }
  try {
    mcp::ToolCallResult result = mcp::bridge_answer(response.status, response.body);
    const Json& first = result.content.empty() ? Json() : result.content.front();
    // Only the first content item's `text` is read; the answer counts as failed when either its
    // JSON reports a failure or the bridge flags is_error.
    ToolAnswer answer = answer_from_text(first.value("text", ""));
    answer.failed = answer.failed || result.is_error;
    return answer;
  } catch (const Error& e) {
    throw ConnectError(std::string("the daemon's answer is unreadable: ") + e.what());
  }
}

HttpResponse DaemonToolClient::post(const std::string& path, const Json& body) {
  HttpRequest request;
  request.method = "POST";
  // Always the loopback address; the status is returned unchecked, so callers must judge it
  // themselves.
  request.url = "http://127.0.0.1:" + std::to_string(daemon_.port) + path;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + daemon_.token}};
  request.body = py_dumps(body);
  request.timeout_seconds = mcp::FORWARD_TIMEOUT_SECONDS;
  request.max_body_bytes = 1024 * 1024;
  HttpResponse response = http_->perform(request);
  if (!response.error.empty()) {
    throw ConnectError("the daemon did not answer: " + response.error);
  }
  return response;
}

LocalToolClient::LocalToolClient(const std::filesystem::path& home, const std::string& workspace) {
  EngineSetup setup = EngineSetup::from_environment();
  setup.options.home = home;
  setup.options.default_cwd = workspace;
  setup.options.settings.project_cwd = workspace;
  engine_ = build_engine(std::move(setup), io_.get_executor());
  Project& project = engine_->default_project();
  try {
    // The start-up of korvane-mcp's local server, without its serving side.
    init_database(project, workspace);
    // The global database is opened only when inheritance is enabled in the settings.
    if (engine_->get_settings().inheritance_enabled) init_global_database(*engine_);
    admission::load_metrics(*engine_);
  } catch (const std::exception& e) {
    throw ConnectError("cannot open the project of " + workspace + ": " + e.what() +
                       " (no daemon is running to serve it)");
  }
}

LocalToolClient::~LocalToolClient() {
  // Work the calls left queued runs now; what still waits (timers) is dropped with the loop.
  io_.restart();
  io_.poll();
  io_.stop();
  engine_.reset();
}

ToolAnswer LocalToolClient::call(const std::string& tool, const Json& arguments) {
  std::optional<ToolResult> result;
  std::exception_ptr failure;
  bool done = false;
  // The guard keeps run_one() waiting instead of returning 0 while the coroutine waits on work
  // that completes elsewhere.
  auto guard = asio::make_work_guard(io_);
  asio::co_spawn(io_, engine_->ext<ToolRunner>().call(engine_->default_project(), tool, arguments),
                 [&](std::exception_ptr e, ToolResult r) {
                   failure = e;
                   result = std::move(r);
                   done = true;
                 });
  io_.restart();
  // Runs one handler at a time until the completion handler sets done.
  while (!done && io_.run_one() > 0) {
  }
  guard.reset();
  io_.poll();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      throw ConnectError(std::string("the tool call failed: ") + e.what());
    }
  }
  if (!result || result->empty()) throw ConnectError("the tool call gave no answer");
  // Unlike the daemon path, failure here comes only from the answer's own JSON.
  return answer_from_text(result->front().value("text", ""));
}

std::unique_ptr<ToolClient> connect_tools(const std::filesystem::path& home,
                                          const std::string& workspace) {
  auto http = std::make_unique<CurlHttpClient>();
  if (std::optional<DaemonAddress> daemon = find_daemon(*http, home)) {
    return std::make_unique<DaemonToolClient>(std::move(http), std::move(*daemon), workspace);
  }
  return std::make_unique<LocalToolClient>(home, workspace);
}

}  // namespace korvane::cli
