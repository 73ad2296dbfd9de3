// The daemon's HTTP application: the engine it hosts, its route table and its layers
// (project context outermost, then the cross-origin layer, then the routes with their bearer
// checks), and its start-up and shut-down. The network layer hands every parsed request to
// handle(). Everything here runs on the engine loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "daemon/auth.h"
#include "daemon/daemon_paths.h"
#include "daemon/dashboard_access.h"
#include "daemon/event_stream.h"
#include "daemon/http_names.h"
#include "daemon/router.h"
#include "foundation/engine.h"

namespace korvane::daemon {

inline constexpr const char* APP_TITLE = "KORVANE Daemon";
inline constexpr const char* APP_DESCRIPTION =
    "Single shared cognitive-memory engine for KORVANE clients.";

struct AppOptions {
  DaemonPaths paths{""};
  Clock* clock = nullptr;         // required; the engine shares it
  double process_start_mono = 0;  // clock->monotonic_seconds() when the process started
  // Builds the engine's options (settings from the environment by default). May throw
  // ConfigError, which aborts start-up.
  std::function<EngineOptions()> engine_options;
  // Install the real outside-world services (build_engine's platform services).
  bool platform_services = true;
  // Derive the default project's master key and load its keys in the background after
  // start-up (tests switch this off: the derivation is deliberately slow).
  bool load_encryption_keys = true;
  // Start the job scheduler at the end of start-up (cancelled at shut-down).
  bool run_scheduler = true;
  // The dashboard's sign-in codes and sessions, shared with the tray (which asks for links
  // in-process). A fresh one when empty.
  std::shared_ptr<DashboardAccess> dashboard;
};

class Scheduler;

class DaemonApp {
 public:
  DaemonApp(boost::asio::any_io_executor loop, AppOptions options);
  ~DaemonApp();
  DaemonApp(const DaemonApp&) = delete;
  DaemonApp& operator=(const DaemonApp&) = delete;

  // Start-up, before the server accepts connections: builds the engine (settings), makes
  // the default project's database ready, the global database when inheritance is on,
  // starts loading the encryption keys, writes a fresh master token, and logs "KORVANE
  // Daemon ready". Throws when the settings, the default database or the token cannot be
  // had; the server must then stop without serving. A default database file that is not a
  // database (damaged) does not stop it: it is logged and left untouched, and the default
  // project's calls answer the error naming the file while other projects are served.
  boost::asio::awaitable<void> startup();
  // First step of stopping, before the listener closes connections: every event stream is
  // sent "daemon_shutdown" and closed.
  void close_streams();
  // Shut-down, when the server stops: stops background work ("Shutdown complete").
  boost::asio::awaitable<void> shutdown();

  // One request through all layers. Never throws: failures become 500 answers.
  boost::asio::awaitable<Response> handle(Request request);
  // The check the network layer runs on a request that carries a body, as soon as its
  // headers are read: a body is read only for a request with a valid token. The refusal
  // (503 before start-up, else 401) or nullopt.
  std::optional<Response> admit_body(const Request& head);
  // Descriptors ran short: closes every project connection that can be spared.
  void free_descriptors();

  bool started() const { return started_; }
  Engine& engine() { return *engine_; }
  Router& router() { return router_; }
  Clock& clock() { return *options_.clock; }
  SessionStore& sessions() { return sessions_; }
  PresenceTable& presence() { return presence_; }
  TokenStore& tokens() { return tokens_; }
  EventHub& events() { return events_; }
  DashboardAccess& dashboard() { return *dashboard_; }
  double uptime_seconds() const;
  // The port the server listens on (0 until it is set); dashboard links name it.
  void set_port(uint16_t port) { port_ = port; }
  uint16_t port() const { return port_; }

 private:
  boost::asio::awaitable<Response> route(RequestContext& ctx);
  // The bearer check, or under /dashboard/api/ the dashboard's session check.
  Access check_access(const Request& request);
  boost::asio::awaitable<void> load_encryption_keys();
  // Bus events (korvane:metrics) to the event stream's subscribers.
  void forward_event(const std::string& message);

  boost::asio::any_io_executor loop_;
  AppOptions options_;
  std::unique_ptr<Engine> engine_;
  Router router_;
  SessionStore sessions_;
  PresenceTable presence_;
  TokenStore tokens_;
  std::unique_ptr<Scheduler> scheduler_;
  EventHub events_;
  std::shared_ptr<DashboardAccess> dashboard_;
  uint16_t port_ = 0;
  bool started_ = false;
};

// The route groups of this application (each adds its rows to app.router()).
void add_health_routes(DaemonApp& app);
void add_auth_routes(DaemonApp& app);
// /agent/info, /agent/peers, /agent/recall through the cross-agent tool (agent_routes.cc).
void add_agent_routes(DaemonApp& app);
// The local dashboard: its pages, sign-in and cookie-authorised API (dashboard_routes.cc).
void add_dashboard_routes(DaemonApp& app);

}  // namespace korvane::daemon
