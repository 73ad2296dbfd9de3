// Public routes: /health, /ready and /clients.
#include <unistd.h>

#include <algorithm>

#include "base/pyfmt.h"
#include "base/text.h"
#include "daemon/app.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

Json health_data(DaemonApp& app) {
  Json d = Json::object();
  d["status"] = "healthy";
  d["service"] = "korvane-daemon";
  d["version"] = DAEMON_VERSION;
  d["pid"] = static_cast<long long>(::getpid());
  d["uptime_seconds"] = py_round(app.uptime_seconds(), 1);
  return d;
}

Json clients_data(DaemonApp& app) {
  PresenceSnapshot presence = app.presence().snapshot();
  bool vscode = presence.vscode, desktop = presence.desktop, browser = presence.browser;
  auto active = app.sessions().active_sessions();
  for (const auto& s : active) {
    std::string type = py_lower(s.client_type);
    if (type == "cursor" || type == "vscode" || type == "windsurf") vscode = true;
    if (type == "desktop") desktop = true;
    if (type == "browser") browser = true;
  }
  Json d = Json::object();
  d["vscode"] = vscode;
  d["desktop"] = desktop;
  d["browser"] = browser;
  d["any"] = presence.any || !active.empty();
  d["session_count"] = active.size();
  d["presence"] = presence.types;
  return d;
}

}  // namespace

void add_health_routes(DaemonApp& app) {
  DaemonApp* a = &app;
  auto health = [a](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::ok(health_data(*a));
  };
  app.router().add("GET", "/health", health);
  app.router().add("GET", "/ready", health);
  app.router().add("GET", "/clients", [a](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::ok(clients_data(*a));
  });
}

}  // namespace korvane::daemon
