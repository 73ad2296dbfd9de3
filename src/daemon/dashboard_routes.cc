/*
 * Registers the dashboard's routes on the application's router and holds the checks they share. A
 * browser reaches a session by sign-in: the code is redeemed, the session cookie is set and the
 * browser is redirected. After that, each /dashboard/api call passes dashboard_request_refusal and
 * the session-kind test on its request context before the mirrored tool route runs. Most answers
 * pass through harden on their way out, which adds the browser headers.
 */
#include "daemon/dashboard_routes.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"
#include "daemon/app.h"
#include "daemon/dashboard_access.h"
#include "daemon/dashboard_assets.h"
#include "daemon/tool_routes.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The tool routes the dashboard uses, mirrored under /dashboard/api (method, /tools path).
// Settings are shown, not changed, so the configuration route is the reading one only.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDashboardToolRoutes = {{
    {"GET", "/tools/list"},
    {"POST", "/tools/recall"},
    {"POST", "/tools/inspect"},
    {"POST", "/tools/forget"},
    {"GET", "/tools/status"},
    {"GET", "/tools/receipt"},
    {"GET", "/tools/config"},
}};

// Headers of every dashboard answer. `cacheable`: a static file without data.
Response& harden(Response& r, bool cacheable = false) {
  r.set_header("Content-Security-Policy", kContentSecurityPolicy);
  r.set_header("X-Content-Type-Options", "nosniff");
  r.set_header("Referrer-Policy", "no-referrer");
  r.set_header("X-Frame-Options", "DENY");
  r.set_header("Cross-Origin-Opener-Policy", "same-origin");
  r.set_header("Cross-Origin-Resource-Policy", "same-origin");
  // no-cache lets the browser keep a static file but revalidate it each time; no-store keeps
  // answers that carry data out of every cache.
  r.set_header("Cache-Control", cacheable ? "no-cache" : "no-store");
  return r;
}

Response asset_response(std::string_view name, int status = 200) {
  Response r;
  const DashboardAsset* asset = find_dashboard_asset(name);
  // An unknown name gives a hardened 404, but a found asset is returned without those headers, so
  // each caller hardens it.
  if (!asset) {
    r = Response::detail(404, "Not Found");
    return harden(r);
  }
  r.status = status;
  r.content_type = std::string(asset->content_type);
  r.body = std::string(asset->body);
  return r;
}

// The page that says how to open the dashboard (no data on it).
Response welcome_page(int status = 200) {
  Response r = asset_response("welcome.html", status);
  return harden(r);
}

// "127.0.0.1", "localhost" or "[::1]", with or without a port: the names a browser uses for
// this daemon. Any other Host (a name rebound to 127.0.0.1 by a hostile page) is refused.
bool loopback_host(std::string_view host) {
  std::string_view name = host;
  // A bracketed IPv6 literal keeps its brackets in name, and whatever follows ']' must be empty or
  // a ':' port: "[::1]:7400" gives name "[::1]" and port "7400", while "[::1" with no ']' is
  // refused.
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      host = rest;  // checked as a port below
    } else {
      host = {};
    }
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    // Other hosts split at their first ':', so "localhost:7400" gives "localhost" and ":7400"; a
    // bare IPv6 address splits at its first colon and then fails the name test.
    host = name.substr(colon);
    name = name.substr(0, colon);
  } else {
    host = {};
  }
  if (!host.empty()) {
    std::string_view port = host.substr(1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  // Only "localhost" is compared case-insensitively; the two IP forms must match exactly.
  return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

bool host_acceptable(const Request& request) {
  auto host = request.header("host");
  return host && loopback_host(*host);
}

std::string session_cookie(const std::string& secret) {
  // Max-Age is the session TTL in whole seconds, 28800, the same as the server-side expiry;
  // Path=/dashboard keeps the cookie away from the daemon's other routes.
  return std::string(DASHBOARD_COOKIE) + "=" + secret + "; Path=/dashboard; Max-Age=" +
         std::to_string(static_cast<long long>(DASHBOARD_SESSION_TTL_SECONDS)) +
         "; HttpOnly; SameSite=Strict";
}

std::string cleared_cookie() {
  // The same name and Path with Max-Age=0 makes the browser delete the cookie.
  return std::string(DASHBOARD_COOKIE) + "=; Path=/dashboard; Max-Age=0; HttpOnly; SameSite=Strict";
}

bool has_session(DaemonApp& app, const Request& request) {
  auto secret = dashboard_cookie(request);
  // A cookie for an expired or ended session counts as no session.
  return secret && app.dashboard().session_valid(*secret);
}

// Refusals of the cookie-authorised API: another page's request (403), then no session (401).
std::optional<Response> api_refusal(const RequestContext& ctx) {
  if (auto refusal = dashboard_request_refusal(ctx.request)) return refusal;
  // Relies on the access kind set on the request context before the handler runs, so a request
  // authorised by a bearer token is refused here as well.
  if (ctx.access.kind != Access::Kind::kDashboard) {
    return Response::detail(401, "Not signed in to the dashboard: run korvane dashboard");
  }
  return std::nullopt;
}

asio::awaitable<Response> issue_link(DaemonApp& app, RequestContext& ctx) {
  // Only the master token may mint a link, and its refusal is returned as it is, without the
  // dashboard headers.
  if (auto refusal = ctx.require_master()) co_return *refusal;
  const std::string url = dashboard_login_url(app.port(), app.dashboard().issue_code());
  named_logger<"korvane_daemon.dashboard">()->info("Issued a dashboard sign-in link");
  Response r = Response::json(200, Json{{"url", url}});
  co_return harden(r);
}

asio::awaitable<Response> sign_in(DaemonApp& app, RequestContext& ctx) {
  // The Host is checked before the code is redeemed, so a request under a foreign host name does
  // not spend the code.
  if (!host_acceptable(ctx.request)) {
    Response r = Response::detail(403, "Open the dashboard at 127.0.0.1");
    co_return harden(r);
  }
  auto code = ctx.request.query_param("code");
  std::optional<std::string> secret = code ? app.dashboard().redeem_code(*code) : std::nullopt;
  if (!secret) {
    named_logger<"korvane_daemon.dashboard">()->warn(
        "Refused a dashboard sign-in: unknown, used or expired link");
    // A refused sign-in shows the welcome page with status 403 and sets no cookie.
    co_return welcome_page(403);
  }
  named_logger<"korvane_daemon.dashboard">()->info("Dashboard session started");
  // A redirect, so the code leaves the address bar and the history keeps only /dashboard.
  Response r;
  // 303 makes the browser follow with a GET to /dashboard, which then carries the new cookie.
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.set_header("Location", "/dashboard");
  r.set_header("Set-Cookie", session_cookie(*secret));
  co_return harden(r);
}

asio::awaitable<Response> sign_out(DaemonApp& app, RequestContext& ctx) {
  // Sign-out needs the same checks as any API call, so another page cannot end the session; the
  // cookie is cleared even when no session matched.
  if (auto refusal = api_refusal(ctx)) co_return harden(*refusal);
  if (auto secret = dashboard_cookie(ctx.request)) app.dashboard().end_session(*secret);
  Response r = Response::ok(Json{{"signed_out", true}});
  r.set_header("Set-Cookie", cleared_cookie());
  co_return harden(r);
}

}  // namespace

bool is_dashboard_path(std::string_view path) {
  // Matches /dashboard itself or anything below it; "/dashboards" does not match.
  return path == "/dashboard" || path.starts_with("/dashboard/");
}

bool is_dashboard_api_path(std::string_view path) { return path.starts_with(DASHBOARD_API_PREFIX); }

std::optional<std::string> dashboard_cookie(const Request& request) {
  // Every Cookie header, each "name=value; name=value".
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Each pair ends at ';'. For "a=1; korvane_dashboard=ab12 " the second pair loses its
      // leading space, matches the exact, case-sensitive cookie name, and gives "ab12" once the
      // trailing spaces are trimmed.
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != DASHBOARD_COOKIE) continue;
      std::string_view v = pair.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      // An empty value is skipped, and the search goes on through later pairs and later Cookie
      // headers.
      if (!v.empty()) return std::string(v);
    }
  }
  return std::nullopt;
}

std::optional<Response> dashboard_request_refusal(const Request& request) {
  auto refuse = [](const char* why) { return Response::detail(403, why); };
  auto host = request.header("host");
  if (!host || !loopback_host(*host)) return refuse("Cross-origin request refused: unknown host");
  // Only the presence of the header is checked, not its value.
  if (!request.header(DASHBOARD_REQUEST_HEADER)) {
    return refuse("Cross-origin request refused: not sent by the dashboard");
  }
  // A missing Sec-Fetch-Site header passes; only a value that is present and not same-origin is
  // refused.
  if (auto site = request.header("sec-fetch-site"); site && *site != "same-origin") {
    return refuse("Cross-origin request refused");
  }
  // Browsers name the origin of every request that changes something; a read of the page's
  // own may come without one.
  auto origin = request.header("origin");
  const bool reads = request.method == "GET" || request.method == "HEAD";
  if (origin ? !iequals(*origin, "http://" + std::string(*host)) : !reads) {
    return refuse("Cross-origin request refused");
  }
  return std::nullopt;
}

void add_dashboard_routes(DaemonApp& app) {
  // Every handler captures this pointer, so the app must outlive its router.
  DaemonApp* a = &app;
  app.router().add("GET", "/",
                   [](RequestContext&) -> asio::awaitable<Response> { co_return welcome_page(); });
  app.router().add("GET", "/dashboard", [a](RequestContext& ctx) -> asio::awaitable<Response> {
    // Without a loopback Host or a live session the welcome page is shown, with status 200 rather
    // than an error.
    if (!host_acceptable(ctx.request) || !has_session(*a, ctx.request)) co_return welcome_page();
    Response r = asset_response("dashboard.html");
    co_return harden(r);
  });
  app.router().add("POST", "/dashboard/link",
                   [a](RequestContext& ctx) { return issue_link(*a, ctx); });
  app.router().add("GET", "/dashboard/login",
                   [a](RequestContext& ctx) { return sign_in(*a, ctx); });
  app.router().add("POST", "/dashboard/api/logout",
                   [a](RequestContext& ctx) { return sign_out(*a, ctx); });
  // The script and style sheet. Names are looked up in the embedded table, never on disk,
  // so no path reaches the file system; the pages themselves are served by their routes.
  app.router().add(
      "GET", "/dashboard/assets/{name}", [](RequestContext& ctx) -> asio::awaitable<Response> {
        const std::string& name = ctx.params.at("name");
        // Only .js and .css names are served here, so the two HTML pages cannot be fetched past
        // their own routes' checks.
        const bool servable = name.ends_with(".js") || name.ends_with(".css");
        Response r = servable ? asset_response(name) : Response::detail(404, "Not Found");
        // Only a file that was found is cacheable; a 404 gets no-store.
        co_return harden(r, r.status == 200);
      });
  for (const auto& [method, path] : kDashboardToolRoutes) {
    const ToolRoute* route = nullptr;
    // The handler comes from the tool route table, matched by method and path; a pair missing from
    // the table is skipped and adds no dashboard route.
    for (const ToolRoute& row : tool_route_table()) {
      if (row.method == method && row.path == path) route = &row;
    }
    if (!route) continue;
    app.router().add(std::string(method), "/dashboard/api" + std::string(path),
                     [a, route](RequestContext& ctx) -> asio::awaitable<Response> {
                       // The origin and session checks run before the tool does, and the tool's
                       // answer is hardened as well.
                       if (auto refusal = api_refusal(ctx)) co_return harden(*refusal);
                       Response r = co_await answer_tool_route(*a, *route, ctx);
                       co_return harden(r);
                     });
  }
}

}  // namespace korvane::daemon
