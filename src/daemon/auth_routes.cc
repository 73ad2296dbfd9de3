// Session routes under /auth: issuing, listing and revoking session tokens.
#include "base/text.h"
#include "daemon/app.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

// Python truthiness of a JSON value ("x or default").
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // A number is false only when it equals zero, so both 0 and 0.0 count as absent.
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Arrays and objects are true only when non-empty, so {} and [] count as absent.
  return !v.empty();
}

// A field that must be text or null; false when it is anything else.
bool optional_text(const Json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  // A missing key and an explicit null both succeed and leave `out` unset.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

asio::awaitable<Response> create_session(DaemonApp& app, RequestContext& ctx) {
  // Issuing a session needs the master credential; any refusal is returned unchanged.
  if (auto refusal = ctx.require_master()) co_return *refusal;
  Json body = Json::object();
  if (!ctx.request.body.empty()) {
    // An empty body skips parsing and acts as {}. A body that fails to parse, or is not an object,
    // answers 500.
    if (!ctx.request.parse_body(body) || !body.is_object()) {
      co_return Response::detail(500, "Internal Server Error");
    }
  }
  std::string client_type = "unknown";
  auto ct = body.find("client_type");
  // A falsy client_type (null, false, 0, "", [] or {}) keeps "unknown" without any type check;
  // only a truthy non-string is rejected. For example, "  cli " becomes "cli", and "   " falls
  // back to "unknown".
  if (ct != body.end() && truthy(*ct)) {
    if (!ct->is_string()) co_return Response::detail(400, "client_type must be a string");
    client_type = py_strip(ct->get<std::string>());
    if (client_type.empty()) client_type = "unknown";
  }
  std::optional<std::string> workspace, hash;
  if (!optional_text(body, "workspace_path", workspace)) {
    co_return Response::detail(400, "workspace_path must be a string");
  }
  if (!optional_text(body, "project_hash", hash)) {
    co_return Response::detail(400, "project_hash must be a string");
  }
  SessionInfo s = app.sessions().create_session(client_type, workspace, hash);
  Json d = Json::object();
  d["token"] = s.token;
  d["session_id"] = s.session_id;
  d["expires_at"] = session_time_text(s.expires_at);
  d["client_type"] = s.client_type;
  co_return Response::ok(d);
}

asio::awaitable<Response> list_sessions(DaemonApp& app, RequestContext& ctx) {
  if (auto refusal = ctx.require_master()) co_return *refusal;
  // Sweeping before listing keeps expired sessions out of the answer.
  app.sessions().sweep_expired();
  Json list = Json::array();
  for (const auto& s : app.sessions().list_sessions()) list.push_back(s.to_json());
  co_return Response::ok(list);
}

asio::awaitable<Response> revoke_session(DaemonApp& app, RequestContext& ctx) {
  // Any bearer token may reach this route; the check below narrows a session token to its own id.
  if (auto refusal = ctx.require_bearer()) co_return *refusal;
  const std::string& id = ctx.params.at("session_id");
  if (!ctx.access.master() && ctx.access.session_id != id) {
    co_return Response::detail(403, "A session token may revoke only its own session");
  }
  // The ownership check comes first, so a session token naming some other id gets 403 whether or
  // not that session exists.
  if (!app.sessions().revoke(id)) co_return Response::detail(404, "Session not found");
  Json d = Json::object();
  d["revoked"] = true;
  d["session_id"] = id;
  co_return Response::ok(d);
}

}  // namespace

void add_auth_routes(DaemonApp& app) {
  // The handlers hold a raw pointer, so `app` must outlive its router and every request still in
  // progress.
  DaemonApp* a = &app;
  app.router().add("POST", "/auth/session",
                   [a](RequestContext& ctx) { return create_session(*a, ctx); });
  app.router().add("GET", "/auth/sessions",
                   [a](RequestContext& ctx) { return list_sessions(*a, ctx); });
  app.router().add("DELETE", "/auth/session/{session_id}",
                   [a](RequestContext& ctx) { return revoke_session(*a, ctx); });
}

}  // namespace korvane::daemon
