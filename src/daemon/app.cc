#include "daemon/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admission/ima_metrics.h"
#include "base/async.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "daemon/dashboard_routes.h"
#include "daemon/dispatcher.h"
#include "daemon/project_context.h"
#include "daemon/scheduler.h"
#include "daemon/tool_routes.h"
#include "foundation/background_tasks.h"
#include "foundation/database.h"
#include "foundation/event_bus.h"
#include "foundation/project_binding.h"
#include "foundation/project_identity.h"
#include "foundation/project_pool.h"
#include "host/engine_setup.h"
#include "korvane_version.h"
#include "memory/keyword_index.h"
#include "tools/tool_runner.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

// Bodies at least this large are parsed off the engine loop.
constexpr size_t kPoolParseBytes = 64 * 1024;

constexpr const char* kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

Response preflight(const Request& req) {
  Response r;
  r.status = 200;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "OK";
  r.set_header("Access-Control-Allow-Origin", "*");
  r.set_header("Access-Control-Allow-Methods", kAllowedMethods);
  r.set_header("Access-Control-Max-Age", "600");
  if (auto h = req.header("access-control-request-headers")) {
    r.set_header("Access-Control-Allow-Headers", std::string(*h));
  }
  return r;
}

}  // namespace

DaemonApp::DaemonApp(asio::any_io_executor loop, AppOptions options)
    : loop_(std::move(loop)),
      options_(std::move(options)),
      sessions_(*options_.clock),
      presence_(*options_.clock),
      tokens_(options_.paths.daemon_token_file()),
      dashboard_(options_.dashboard ? options_.dashboard
                                    : std::make_shared<DashboardAccess>(*options_.clock)) {
  if (!options_.engine_options) options_.engine_options = &Engine::options_from_environment;
  add_health_routes(*this);
  add_auth_routes(*this);
  add_tool_routes(*this);
  add_event_routes(*this);
  add_agent_routes(*this);
  add_dashboard_routes(*this);
}

DaemonApp::~DaemonApp() {
  if (engine_) {
    if (auto* bus = engine_->find_ext<EventBus>()) bus->unsubscribe(CHANNEL, this);
  }
}

void DaemonApp::forward_event(const std::string& message) {
  if (events_.subscriber_count() == 0) return;
  Json event;
  if (!py_loads(message, event) || !event.is_object()) return;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  // The project of the request or job that published it. An event of no project (work
  // bound to none) belongs to no project's subscribers.
  ProjectBinding binding = current_project_binding();
  if (!binding) return;
  std::string name = type->get<std::string>();
  events_.publish(name, event, *binding);
}

void DaemonApp::close_streams() { events_.close_all("daemon_shutdown"); }

double DaemonApp::uptime_seconds() const {
  return options_.clock->monotonic_seconds() - options_.process_start_mono;
}

asio::awaitable<void> DaemonApp::startup() {
  named_logger<"korvane_daemon.lifecycle">()->info("KORVANE Daemon v{} starting", KORVANE_VERSION);

  EngineSetup setup;
  setup.options = options_.engine_options();
  setup.options.clock = options_.clock;
  setup.platform_services = options_.platform_services;
  engine_ = build_engine(std::move(setup), loop_);
  const Settings& settings = engine_->get_settings();
  named_logger<"korvane_daemon.lifecycle">()->info("KORVANE engine v{}", settings.app_version);
  named_logger<"korvane_daemon.lifecycle">()->info("Default project CWD: {}", settings.project_cwd);

  try {
    init_database(engine_->default_project());
    named_logger<"korvane_daemon.lifecycle">()->info("Project database initialized");
  } catch (const SqliteError& e) {
    if (!e.is_damaged_file()) throw;
    // One damaged project must not take every other project down with it: the daemon
    // serves, and the default project's calls answer this error until the file is fixed.
    named_logger<"korvane_daemon.lifecycle">()->error("Default project unavailable: {}", e.what());
  }
  // Existing memories join a project's keyword index in batches under the write lock.
  engine_->ext<keyword::IndexingOptions>().write_lock =
      &engine_->ext<ToolRunner>().write_lock();

  if (settings.inheritance_enabled) {
    try {
      init_global_database(*engine_);
      named_logger<"korvane_daemon.lifecycle">()->info("Global inheritance DB initialized");
    } catch (const std::exception& e) {
      named_logger<"korvane_daemon.lifecycle">()->warn("Global DB init failed: {}", e.what());
    }
  }

  // The master-key derivation takes a good fraction of a second; requests that need keys
  // wait for the shared derivation themselves, so serving need not wait for it here.
  if (options_.load_encryption_keys) {
    engine_tasks(*engine_).spawn("encryption.load_keys",
                                 [this](TaskToken) { return load_encryption_keys(); });
  }

  try {
    admission::load_metrics(*engine_);
    named_logger<"korvane_daemon.lifecycle">()->info("IMA self-learning metrics loaded");
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.lifecycle">()->warn("IMA load failed: {}", e.what());
  }

  tokens_.generate_and_persist();

  // The engine's events reach the clients of the event stream.
  engine_->ext<EventBus>().subscribe(CHANNEL, this,
                                     [this](const std::string& m) { forward_event(m); });

  // The job scheduler: a background task on this loop, sharing the tools' write lock.
  if (options_.run_scheduler) {
    scheduler_ =
        std::make_unique<Scheduler>(*engine_, engine_->ext<ToolRunner>().write_lock());
    scheduler_->add_standard_jobs();
    scheduler_->start();
  }

  started_ = true;
  named_logger<"korvane_daemon.lifecycle">()->info("KORVANE Daemon ready");
  co_return;
}

asio::awaitable<void> DaemonApp::load_encryption_keys() {
  std::string failure;
  try {
    co_await ensure_ready(engine_->default_project());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    named_logger<"korvane_daemon.lifecycle">()->info("Encryption keys loaded");
    // Existing memories of the default project join the keyword index.
    engine_->default_project().ext<keyword::KeywordIndex>().start_background_indexing();
  } else {
    named_logger<"korvane_daemon.lifecycle">()->warn("Key loading failed: {}", failure);
  }
}

asio::awaitable<void> DaemonApp::shutdown() {
  named_logger<"korvane_daemon.lifecycle">()->info("KORVANE Daemon shutting down");
  // Background work (the scheduler among it) ends before anything it uses is destroyed.
  if (engine_) co_await stop_background_work(*engine_);
  named_logger<"korvane_daemon.lifecycle">()->info("Shutdown complete");
  co_return;
}

Access DaemonApp::check_access(const Request& request) {
  // The dashboard's API is authorised by its session cookie alone, and only for a request the
  // dashboard's own page sent; a bearer token counts for nothing there.
  if (is_dashboard_api_path(request.path)) {
    Access a;
    if (!tokens_.current_token()) {
      a.kind = Access::Kind::kNotReady;
    } else if (!dashboard_request_refusal(request)) {
      auto secret = dashboard_cookie(request);
      if (secret && dashboard_->session_valid(*secret)) a.kind = Access::Kind::kDashboard;
    }
    return a;
  }
  return check_bearer(request.header("authorization"), tokens_.current_token(), sessions_);
}

std::optional<Response> DaemonApp::admit_body(const Request& head) {
  if (!engine_ || !started_) return Response::detail(503, NOT_READY_DETAIL);
  if (is_dashboard_api_path(head.path)) {
    if (auto refusal = dashboard_request_refusal(head)) return refusal;
    if (check_access(head).admitted()) return std::nullopt;
    return Response::detail(401, "Not signed in to the dashboard: run korvane dashboard");
  }
  Access access = check_access(head);
  if (access.admitted()) return std::nullopt;
  Response r = Response::detail(access.refusal_status(), access.refusal_detail());
  if (r.status == 401) r.set_header("WWW-Authenticate", "Bearer");
  return r;
}

void DaemonApp::free_descriptors() {
  if (!engine_) return;
  size_t closed = engine_->ext<ProjectPool>().close_spare();
  named_logger<"korvane_daemon.server">()->warn(
      "Out of file descriptors: closed {} idle project databases", closed);
}

asio::awaitable<Response> DaemonApp::handle(Request request) {
  if (!engine_ || !started_) co_return Response::detail(503, NOT_READY_DETAIL);
  engine_->ext<ProjectPool>().close_idle();

  // A large body is parsed on the worker pool, so that no request holds the loop while
  // its JSON is read; the routes take the parsed value from the request.
  if (request.body.size() >= kPoolParseBytes) {
    auto parse = [text = std::string_view(request.body)] {
      auto out = std::make_shared<Json>(Json::value_t::discarded);
      Json value;
      if (py_loads(text, value)) *out = std::move(value);
      return out;
    };
    request.parsed_body = co_await run_on_pool(engine_->pool(), parse);
  }

  // Project-context layer. The bearer check runs once here; the routes reuse its outcome.
  // Only an authenticated request may name a project: binding creates its directory and
  // database, which an anonymous caller must not be able to do.
  Access access = check_access(request);
  std::optional<std::string> hash;
  if (access.admitted()) {
    if (auto ct = request.header("x-client-type"); ct && !ct->empty()) {
      presence_.mark_seen(py_lower(*ct));
    }
    hash = binding_hash(request.header("x-project-hash"), request.header("x-workspace-path"));
  }
  Project* project = nullptr;
  if (hash) {
    project = &engine_->project(*hash);
    if (!project->initialized()) {
      try {
        // project.json records the workspace when the request named this project's path.
        std::string workspace;
        if (auto ws = request.header("x-workspace-path"); ws && !ws->empty()) {
          try {
            if (project_hash_of(*ws) == *hash) workspace = std::string(*ws);
          } catch (const std::exception&) {
          }
        }
        init_database(*project, workspace);
      } catch (const std::exception& e) {
        named_logger<"korvane_daemon.project_context">()->warn("init_database({}) failed: {}",
                                                               *hash, e.what());
      }
    }
  } else {
    project = &engine_->default_project();
  }
  ProjectUse in_use(*project);  // its connection stays open until the answer is made
  RequestContext ctx{request, *project, hash.has_value(), access, {}, {}};

  // Cross-origin layer.
  auto origin = request.header("origin");
  Response response;
  // The dashboard is for its own page only: no other origin is granted anything there.
  const bool own_origin_only = is_dashboard_path(request.path);
  if (request.method == "OPTIONS" && origin && request.header("access-control-request-method")) {
    response = own_origin_only ? Response::detail(403, "Cross-origin request refused")
                               : preflight(request);
  } else {
    // The route runs as a task bound to its project (the default project when the request
    // named none): events it publishes are attributed to that project even while other
    // requests interleave with it.
    ProjectBinding binding = std::make_shared<const std::string>(project->hash());
    response = co_await asio::co_spawn(
        BindingExecutor<asio::any_io_executor>(loop_, std::move(binding)), route(ctx),
        asio::use_awaitable);
    if (origin && !own_origin_only) response.set_header("Access-Control-Allow-Origin", "*");
  }

  if (hash) response.set_header("X-Active-Project-Hash", *hash);
  co_return response;
}

asio::awaitable<Response> DaemonApp::route(RequestContext& ctx) {
  auto m = router_.match(ctx.request.method, ctx.request.path);
  if (!m.handler) {
    if (!m.path_known) co_return Response::detail(404, "Not Found");
    Response r = Response::detail(405, "Method Not Allowed");
    std::string allow;
    for (const auto& method : m.allowed) allow += (allow.empty() ? "" : ", ") + method;
    r.set_header("Allow", allow);
    co_return r;
  }
  ctx.params = std::move(m.params);
  ctx.rest = std::move(m.rest);
  std::string failure;
  try {
    co_return co_await (*m.handler)(ctx);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  named_logger<"korvane_daemon.server">()->error("Unhandled error on {} {}: {}", ctx.request.method,
                                                 ctx.request.path, failure);
  co_return Response::detail(500, "Internal Server Error");
}

}  // namespace korvane::daemon
