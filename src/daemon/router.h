// The route table of the daemon's HTTP application: method + path pattern -> coroutine
// handler. Patterns are exact ("/health"), with named segments ("/auth/session/{session_id}")
// or a prefix ending in "/*" ("/tools/*", the remainder goes to RequestContext::rest).
// Routes are tried in the order they were added. Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/http_names.h"
#include "daemon/auth.h"
#include "foundation/engine.h"

namespace korvane::daemon {

// What a route handler gets: the request, the project it is bound to (the default project
// when none), and the outcome of the bearer check that the middleware ran once.
struct RequestContext {
  const Request& request;
  Project& project;
  bool bound = false;  // bound by the request's own headers
  Access access;
  std::map<std::string, std::string> params;
  std::string rest;

  // require_bearer(): the refusal (503, or 401 with WWW-Authenticate: Bearer) for a request
  // without a valid token, nullopt when it is admitted.
  std::optional<Response> require_bearer() const;
  // For master-only routes: require_bearer(), then 403 for a session token.
  std::optional<Response> require_master() const;
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

class Router {
 public:
  struct Match {
    const Handler* handler = nullptr;
    std::map<std::string, std::string> params;
    std::string rest;
    bool path_known = false;           // some route has this path (405 rather than 404)
    std::vector<std::string> allowed;  // the methods of those routes
  };

  void add(std::string method, std::string pattern, Handler handler);
  // HEAD requests match GET routes.
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool prefix = false;
    Handler handler;
  };
  static bool match_route(const Route& r, const std::vector<std::string_view>& parts,
                          std::map<std::string, std::string>& params, std::string& rest,
                          std::string_view path);
  std::vector<Route> routes_;
};

}  // namespace korvane::daemon
