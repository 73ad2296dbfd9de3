// The daemon's /agent routes. The daemon runs no agent bridge of its own and holds no agent
// identity; these routes answer through the cross-agent tool (a writing tool, so through the
// write lock) and need the bearer token like every tool route:
//   GET  /agent/info    korvane_crossagent {"action": "status"}
//   GET  /agent/peers   korvane_crossagent {"action": "peers"}
//   POST /agent/recall  korvane_crossagent with the body ("action" "recall" unless given)
#include "daemon/app.h"
#include "daemon/dispatcher.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

const std::string kTool = "korvane_crossagent";

}  // namespace

void add_agent_routes(DaemonApp& app) {
  DaemonApp* a = &app;
  app.router().add("GET", "/agent/info", [a](RequestContext& ctx) -> asio::awaitable<Response> {
    if (auto refusal = ctx.require_bearer()) co_return *refusal;
    Json arguments{{"action", "status"}};
    Json data = co_await call_tool(a->engine(), ctx.project, kTool, arguments);
    co_return Response::ok(data);
  });
  app.router().add("GET", "/agent/peers", [a](RequestContext& ctx) -> asio::awaitable<Response> {
    if (auto refusal = ctx.require_bearer()) co_return *refusal;
    Json arguments{{"action", "peers"}};
    Json data = co_await call_tool(a->engine(), ctx.project, kTool, arguments);
    co_return Response::ok(data);
  });
  app.router().add("POST", "/agent/recall", [a](RequestContext& ctx) -> asio::awaitable<Response> {
    if (auto refusal = ctx.require_bearer()) co_return *refusal;
    Json arguments;
    if (ctx.request.body.empty() || !ctx.request.parse_body(arguments)) {
      co_return Response::detail(400, "Request body must be JSON");
    }
    if (arguments.is_object() && !arguments.contains("action")) arguments["action"] = "recall";
    Json data = co_await call_tool(a->engine(), ctx.project, kTool, arguments);
    co_return Response::ok(data);
  });
}

}  // namespace korvane::daemon
