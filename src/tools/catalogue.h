// The tool catalogue: the agent-facing tools as rows of one table (name,
// description, input schema, whether the tool writes, handler), in registration order.
// Tools are run through the one call path of tools/tool_runner.h, which every front end
// uses; the MCP hosts list the definitions from here.
//
// The catalogue is a process-wide engine extension (`engine.ext<ToolCatalogue>()`) and is
// used on the engine loop only. Descriptions and schemas are what agents read to decide
// when to call a tool: they are fixed texts and must not change.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// A tool result: the list of MCP text contents ({"type": "text", "text": ...}). Every
// tool answers exactly one element whose text is a JSON document, as a rule an object.
using ToolResult = std::vector<Json>;

// One text content holding `text` as it stands.
ToolResult text_result(std::string text);
// A successful answer: `value` written with two-space indentation, non-ASCII escaped.
ToolResult json_result(const Json& value);
// An answer written on one line, as error answers are: `value` is as a rule an object whose
// first key is "error", followed by further keys where the tool has them.
ToolResult json_line_result(const Json& value);
// The common error answer {"error": message} on one line.
ToolResult error_result(std::string_view message);
// Whether a result reports a failure: its text is a JSON object with an "error" key or
// with "success" false. The MCP hosts answer such a result with isError true, the daemon
// with "success": false.
bool tool_result_failed(const ToolResult& result);

// A tool's handler. `arguments` is the argument object exactly as the client sent it
// (absent properties are missing; nothing is checked against the schema). Handlers answer
// their expected failures with an error object and may throw on anything else; the
// call-tool path turns a throw into "Tool execution failed: ...".
using ToolHandler = std::function<boost::asio::awaitable<ToolResult>(
    Engine& engine, Project& project, const Json& arguments)>;

// The MCP tool record: name, description, inputSchema; nothing else.
struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;
  // {"name": ..., "description": ..., "inputSchema": ...}
  Json to_json() const;
};

// The definitions in registration order. Pure; built once.
const std::vector<ToolDefinition>& tool_definitions();

// The tools that run without the write lock. Membership is by name alone: recall still
// writes its own receipts and access counts.
inline constexpr std::array<std::string_view, 7> READ_ONLY_TOOLS = {
    "korvane_config",  "korvane_recall",  "korvane_status", "korvane_inspect",
    "korvane_receipt", "korvane_restore", "korvane_list"};

// Tools that take the write lock themselves, only around their own writes: the cross-agent
// recall waits on peers over the network and must hold up no writer meanwhile.
inline constexpr std::array<std::string_view, 1> SELF_LOCKING_TOOLS = {"korvane_crossagent"};

// Whether a catalogue tool runs under the write lock (every tool outside READ_ONLY_TOOLS and
// SELF_LOCKING_TOOLS).
bool tool_writes(std::string_view tool_name);

class ToolCatalogue {
 public:
  struct Row {
    ToolDefinition definition;
    bool writes = true;  // runs holding the engine-wide write lock
    ToolHandler handler;
  };

  // The engine extension: every row, with the handlers of the tools built so far
  // (install_tool_handlers); the rest answer "Tool not available yet: <name>".
  explicit ToolCatalogue(Engine& engine);
  // With `with_tool_handlers` false every row answers "Tool not available yet" (tests).
  ToolCatalogue(Engine& engine, bool with_tool_handlers);

  // The rows in registration order.
  const std::vector<Row>& rows() const { return rows_; }
  // The row of a tool name, or nullptr when no tool has that name.
  const Row* find(std::string_view name) const;
  // Installs the handler of a catalogue tool. Throws Error for a name outside the catalogue.
  void set_handler(std::string_view name, ToolHandler handler);

  // The list-tools answer: the definitions in registration order, as JSON records.
  Json list_tools() const;


 private:
  std::vector<Row> rows_;
};

// The answer of a catalogue tool whose handler has not been installed.
ToolHandler not_available_handler(std::string name);

// Installs every built tool's handler on `catalogue`. Each tool's unit adds its line in
// catalogue.cc as it lands.
void install_tool_handlers(ToolCatalogue& catalogue);

}  // namespace korvane
