#include "maintenance/compliance.h"
#include "tools/maintenance_tools.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ToolResult> handle_enterprise(Engine&, Project& project, const Json& arguments) {
  std::string action = tool_args::text(arguments, "action", "");
  std::string framework = tool_args::text(arguments, "framework", "general");
  int64_t days = tool_args::integer(arguments, "days", 30);
  if (action == "compliance_report") co_return json_result(generate_report(project, framework, days));
  if (action == "compliance_export") {
    std::string path = tool_args::text(arguments, "export_path", "");
    if (path.empty()) co_return error_result("export_path is required for compliance_export");
    co_return error_result("Action not available yet: compliance_export");
  }
  if (action == "team_push" || action == "team_pull" || action == "team_status") {
    co_return error_result("Action not available yet: " + action);
  }
  co_return error_result("Unknown action: " + action);
}

}  // namespace korvane
