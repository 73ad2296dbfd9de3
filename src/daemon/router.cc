#include "daemon/router.h"

#include <algorithm>

namespace korvane::daemon {

namespace {

// Drops the leading slash and splits on '/': "/a/b" gives ["a","b"] and "/a/" gives ["a",""],
// while "/" or a path not starting with '/' gives no parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/' || path == "/") return parts;
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    parts.push_back(path.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

}  // namespace

std::optional<Response> RequestContext::require_bearer() const {
  if (access.admitted()) return std::nullopt;
  Response r = Response::detail(access.refusal_status(), access.refusal_detail());
  // Only a 401 carries the Bearer challenge; any other refusal status goes out without it.
  if (r.status == 401) r.set_header("WWW-Authenticate", "Bearer");
  return r;
}

std::optional<Response> RequestContext::require_master() const {
  if (auto refusal = require_bearer()) return refusal;
  if (!access.master()) return Response::detail(403, "Master token required");
  return std::nullopt;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  std::string_view p = pattern;
  if (p.size() >= 2 && p.substr(p.size() - 2) == "/*") {
    r.prefix = true;
    p.remove_suffix(2);
  }
  for (auto part : split_path(p)) r.segments.emplace_back(part);
  routes_.push_back(std::move(r));
}

bool Router::match_route(const Route& r, const std::vector<std::string_view>& parts,
                         std::map<std::string, std::string>& params, std::string& rest,
                         std::string_view path) {
  if (r.prefix ? parts.size() <= r.segments.size() : parts.size() != r.segments.size()) {
    return false;
  }
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& seg = r.segments[i];
    // A segment like "{id}" captures its part under "id" and refuses an empty part; "{}" is too
    // short to count and is compared literally.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (parts[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  if (r.prefix) {
    // The remainder after "/<segments>/": everything of the path past that many slashes.
    size_t pos = 0;
    for (size_t i = 0; i <= r.segments.size(); ++i) pos = path.find('/', pos) + 1;
    rest = std::string(path.substr(pos));
  }
  params = std::move(found);
  return true;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  auto parts = split_path(path);
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    std::string rest;
    if (!match_route(r, parts, params, rest, path)) continue;
    m.path_known = true;
    if (std::find(m.allowed.begin(), m.allowed.end(), r.method) == m.allowed.end()) {
      m.allowed.push_back(r.method);
    }
    if (!m.handler && r.method == want) {
      m.handler = &r.handler;
      m.params = std::move(params);
      m.rest = std::move(rest);
    }
  }
  return m;
}

}  // namespace korvane::daemon
