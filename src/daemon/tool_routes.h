// The tool routes under /tools: thin adapters that turn a request into a tool's argument
// object and answer {"success": true, "data": <the dispatcher's value>} for the project the
// request is bound to. Every route requires a valid bearer token (master or session).
//
// Bodies: a route with a required body refuses an empty body or one that is not JSON with
// a 500 answer before any tool runs; a route with an optional body treats an empty body as
// the empty object. A JSON body that is not an object reaches the tool unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "daemon/http_names.h"

namespace korvane::daemon {

class DaemonApp;
struct RequestContext;

// How a route builds its argument object.
enum class ToolArguments {
  kRequiredBody,  // the body, which must be JSON
  kOptionalBody,  // the body, or {} when it is empty
  kNone,          // the empty object
  kQuery,         // one argument per non-empty query parameter of the route's list, else {}
};

// A query parameter that becomes an argument. An integer argument whose text is a whole
// number is passed as a number; any other text is passed unchanged for the tool to judge.
struct QueryArgument {
  const char* param;
  const char* argument;
  bool integer = false;
};

struct ToolRoute {
  const char* method;
  const char* path;
  const char* tool;
  ToolArguments arguments;
  std::vector<QueryArgument> query = {};  // for kQuery
};

// The route table, in the order the routes are added.
const std::vector<ToolRoute>& tool_route_table();

// The argument object of `route` for `request`, or nullopt when a required body is missing
// or is not JSON (the route then answers 500 without calling the tool). Pure.
std::optional<Json> tool_arguments(const ToolRoute& route, const Request& request);

// The answer of `route` for an admitted request: its argument object, the tool's call on
// the request's project through the one tool-call path, and the envelope (success false
// with the tool's error when the tool reports a failure). Access is the caller's check.
boost::asio::awaitable<Response> answer_tool_route(DaemonApp& app, const ToolRoute& route,
                                                   RequestContext& ctx);

// Adds every row of tool_route_table() to app.router(). Called once, before start-up.
void add_tool_routes(DaemonApp& app);

}  // namespace korvane::daemon
