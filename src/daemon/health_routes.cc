// Public routes: /health, /ready, /health/challenge and /clients.
#include <unistd.h>

#include <algorithm>

#include "base/daemon_proof.h"
#include "base/pyfmt.h"
#include "base/text.h"
#include "daemon/app.h"
#include "korvane_version.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

Json health_data(DaemonApp& app) {
  Json d = Json::object();
  d["status"] = "healthy";
  d["service"] = "korvane-daemon";
  d["version"] = KORVANE_VERSION;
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
  // Lets a client prove, before it sends the token or any content, that this port is served
  // by the process holding the token in its daemon_token file (base/daemon_proof.h). The
  // answer reveals nothing about the token beyond what any HMAC output does.
  app.router().add(
      "GET", DAEMON_CHALLENGE_PATH, [a](RequestContext& ctx) -> asio::awaitable<Response> {
        const std::optional<std::string>& token = a->tokens().current_token();
        if (!token) co_return Response::detail(503, "Daemon not ready");
        std::optional<std::string> nonce = ctx.request.query_param(DAEMON_CHALLENGE_PARAM);
        if (!nonce || !valid_daemon_nonce(*nonce)) {
          co_return Response::detail(400, "nonce must be 32 to 128 hex characters");
        }
        co_return Response::ok(Json{{DAEMON_PROOF_KEY, daemon_token_proof(*token, *nonce)}});
      });
  app.router().add("GET", "/clients", [a](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::ok(clients_data(*a));
  });
}

}  // namespace korvane::daemon
