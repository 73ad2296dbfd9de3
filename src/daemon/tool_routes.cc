/*
 * Maps each /tools route to a tool name and a rule for building its arguments, then wraps the
 * tool's answer. add_tool_routes() registers one handler per table row. Each handler checks the
 * bearer token first and then calls answer_tool_route(), which uses tool_arguments() and
 * call_tool() on the request's bound project.
 */
#include "daemon/tool_routes.h"

#include <charconv>
#include <cstdint>

#include "daemon/app.h"
#include "daemon/classifier.h"
#include "daemon/dispatcher.h"

namespace korvane::daemon {

namespace asio = boost::asio;

const std::vector<ToolRoute>& tool_route_table() {
  using A = ToolArguments;
  // This function-local static is built once on the first call and never changed, so the route
  // pointers that add_tool_routes() captures stay valid for the life of the program.
  static const std::vector<ToolRoute> table = {
      {"POST", "/tools/remember", "korvane_remember", A::kRequiredBody},
      {"POST", "/tools/recall", "korvane_recall", A::kRequiredBody},
      {"GET", "/tools/status", "korvane_status", A::kNone},
      {"GET",
       "/tools/receipt",
       "korvane_receipt",
       A::kQuery,
       {{"id", "receipt_id"}, {"receipt_type", "receipt_type"}, {"limit", "limit", true}}},
      {"POST", "/tools/inspect", "korvane_inspect", A::kOptionalBody},
      {"POST", "/tools/annihilate", "korvane_annihilate", A::kRequiredBody},
      {"POST", "/tools/prime", "korvane_prime", A::kRequiredBody},
      {"GET", "/tools/config", "korvane_config", A::kQuery, {{"key", "key"}}},
      {"POST", "/tools/config", "korvane_config", A::kRequiredBody},
      {"POST", "/tools/backup", "korvane_backup", A::kRequiredBody},
      {"POST", "/tools/enterprise", "korvane_enterprise", A::kRequiredBody},
      {"POST", "/tools/crossagent", "korvane_crossagent", A::kRequiredBody},
      {"POST", "/tools/inherit", "korvane_inherit", A::kRequiredBody},
      {"POST", "/tools/snapshot", "korvane_snapshot", A::kOptionalBody},
      {"POST", "/tools/restore", "korvane_restore", A::kOptionalBody},
      {"POST", "/tools/forget", "korvane_forget", A::kRequiredBody},
      {"POST", "/tools/list", "korvane_list", A::kOptionalBody},
      {"GET",
       "/tools/list",
       "korvane_list",
       A::kQuery,
       {{"tier", "tier"},
        {"topic", "topic"},
        {"since", "since"},
        {"until", "until"},
        {"limit", "limit", true},
        {"cursor", "cursor"}}},
  };
  return table;
}

namespace {

// "20" → 20, "-3" → -3; anything else (blank, "2.5", "abc", out of range) stays text.
Json whole_number_or_text(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no leading '+' or spaces, so "+5" and " 5" stay text; a value past the
  // int64 range fails with an error code and stays text as well.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc() && ptr == end) return Json(value);
  return Json(text);
}

}  // namespace

std::optional<Json> tool_arguments(const ToolRoute& route, const Request& request) {
  switch (route.arguments) {
    case ToolArguments::kNone:
      return Json::object();
    case ToolArguments::kQuery: {
      Json args = Json::object();
      for (const QueryArgument& q : route.query) {
        auto value = request.query_param(q.param);
        // A missing or empty parameter adds nothing, so "?limit=" leaves limit out instead of
        // passing an empty string.
        if (!value || value->empty()) continue;
        args[q.argument] = q.integer ? whole_number_or_text(*value) : Json(*value);
      }
      return args;
    }
    case ToolArguments::kOptionalBody:
      if (request.body.empty()) return Json::object();
      // A non-empty optional body falls through and must parse just like a required one; a body
      // that fails to parse gives nullopt.
      [[fallthrough]];
    case ToolArguments::kRequiredBody: {
      Json body;
      if (request.body.empty() || !request.parse_body(body)) return std::nullopt;
      return body;
    }
  }
  return std::nullopt;
}

asio::awaitable<Response> answer_tool_route(DaemonApp& app, const ToolRoute& route,
                                            RequestContext& ctx) {
  std::optional<Json> arguments = tool_arguments(route, ctx.request);
  // Only a required body that is missing or not JSON reaches this line, and the tool is never
  // called.
  if (!arguments) co_return Response::detail(500, "Internal Server Error");
  Json data = co_await call_tool(app.engine(), ctx.project, route.tool, *arguments);
  // A tool's failure is the envelope's too.
  if (answer_reports_failure(data)) {
    Json envelope = Json::object();
    envelope["success"] = false;
    envelope["data"] = data;
    // The envelope keeps the HTTP status at 200 and copies the tool's "error" member, or null when
    // the tool gave none.
    envelope["error"] = data.contains("error") ? data["error"] : Json(nullptr);
    co_return Response::json(200, envelope);
  }
  co_return Response::ok(data);
}

void add_tool_routes(DaemonApp& app) {
  DaemonApp* a = &app;
  for (const ToolRoute& route : tool_route_table()) {
    const ToolRoute* r = &route;
    app.router().add(route.method, route.path,
                     [a, r](RequestContext& ctx) -> asio::awaitable<Response> {
                       // The token is checked before the arguments are built, so a request without
                       // a valid token never has its body parsed.
                       if (auto refusal = ctx.require_bearer()) co_return *refusal;
                       co_return co_await answer_tool_route(*a, *r, ctx);
                     });
  }
  // The classifier answers directly: no dispatcher, no write lock, no database.
  add_classify_route(app);
}

}  // namespace korvane::daemon
