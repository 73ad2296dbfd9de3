// The local dashboard served by the daemon: its pages and files (embedded at build time), the
// sign-in by one-time link, and /dashboard/api/tools/..., the same tool routes as /tools/...
// authorised by the dashboard's session cookie instead of a bearer token.
//
// Browser defences: every dashboard answer carries a strict Content-Security-Policy (the
// page's own files only), nosniff, no referrer and no framing; answers with data are never
// cached. The session cookie is HttpOnly and SameSite=Strict, and since another page on the
// same host (another port) still counts as the same site, every API request must also name
// the daemon itself as its Host, carry the X-Korvane-Dashboard header, and, when it changes
// anything, an Origin equal to the daemon's own. The application's cross-origin layer grants
// nothing under /dashboard. Engine loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/http_names.h"

namespace korvane::daemon {

class DaemonApp;

// The header every dashboard API request carries (a cross-origin page cannot send it without
// a preflight, which the daemon refuses under /dashboard).
inline constexpr const char* DASHBOARD_REQUEST_HEADER = "X-Korvane-Dashboard";
// Prefix of the cookie-authorised tool routes.
inline constexpr std::string_view DASHBOARD_API_PREFIX = "/dashboard/api/";

bool is_dashboard_path(std::string_view path);
bool is_dashboard_api_path(std::string_view path);

// The dashboard session secret from the request's Cookie header, or nullopt.
std::optional<std::string> dashboard_cookie(const Request& request);

// The refusal (403) of a dashboard API request that may come from another page: a Host other
// than the loopback names, a missing X-Korvane-Dashboard header, a Sec-Fetch-Site other than
// same-origin, an Origin other than the daemon's own, or no Origin on a method other than
// GET or HEAD.
// nullopt when the request may proceed.
std::optional<Response> dashboard_request_refusal(const Request& request);

// GET /, GET /dashboard, GET /dashboard/login, POST /dashboard/link, POST /dashboard/logout,
// GET /dashboard/assets/{name} and the /dashboard/api/tools/... routes.
void add_dashboard_routes(DaemonApp& app);

}  // namespace korvane::daemon
