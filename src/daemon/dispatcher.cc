/*
 * Turns a tool's result list into the JSON a route answers with, and runs a tool through the
 * engine's ToolRunner before unwrapping its result.
 */
#include "daemon/dispatcher.h"

#include "tools/tool_runner.h"

namespace korvane::daemon {

namespace asio = boost::asio;

Json unwrap_tool_result(const ToolResult& result) {
  if (result.empty()) return Json{{"result", nullptr}};
  const Json& first = result.front();
  if (!first.is_object()) return Json{{"result", nullptr}};
  auto it = first.find("text");
  if (it == first.end() || !it->is_string()) return Json{{"result", nullptr}};
  const std::string& text = it->get_ref<const std::string&>();
  Json parsed;
  // py_loads decides the shape: the text "[1, 2]" gives the array [1, 2], while "done" is not JSON
  // and becomes {"result": "done"}.
  if (py_loads(text, parsed)) return parsed;
  return Json{{"result", text}};
}

asio::awaitable<Json> call_tool(Engine& engine, Project& project, const std::string& tool_name,
                                const Json& arguments) {
  ToolResult result = co_await engine.ext<ToolRunner>().call(project, tool_name, arguments);
  co_return unwrap_tool_result(result);
}

}  // namespace korvane::daemon
