// The daemon's application object in-process, for unit tests of its routes: the options of
// a DaemonApp on a temporary home (test settings, no platform services, keys loaded on
// first use) and a request as the network layer would hand it over.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "daemon/app.h"
#include "http/http_types.h"
#include "support/temp_home.h"

namespace korvane::testing {

// A DaemonApp's options on <tmp>/.korvane with the default project <tmp>/workspace and
// `clock` (which the engine shares).
inline daemon::AppOptions app_options(const TempDir& tmp, Clock* clock) {
  daemon::AppOptions o;
  o.paths = daemon::DaemonPaths(tmp.path() / ".korvane");
  o.clock = clock;
  o.engine_options = [home = tmp.path() / ".korvane", cwd = (tmp.path() / "workspace").string()] {
    EngineOptions e;
    e.home = home;
    e.default_cwd = cwd;
    e.settings = test_settings();
    e.settings.project_cwd = cwd;
    return e;
  };
  o.platform_services = false;
  o.load_encryption_keys = false;
  return o;
}

// A request for `target` (path and raw query split at the first "?", the path taken as it
// stands).
inline daemon::Request app_request(std::string method, const std::string& target,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::string body) {
  daemon::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

}  // namespace korvane::testing
