#include <exception>

#include "base/file_system.h"
#include "foundation/seams.h"
#include "maintenance/audit_export.h"
#include "maintenance/compliance.h"
#include "maintenance/team_sync.h"
#include "tools/maintenance_tools.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// Writes the compliance report of the request's project to a file an agent named. The
// path may not reach into the Korvane home or through a link, an existing file is replaced
// only when it holds an earlier report or the call says `overwrite`, and the file is written
// 0600 through a temporary file renamed over it; every failure is the answer, never
// "exported".
ToolResult export_compliance(Engine& engine, Project& project, const std::string& requested,
                             bool overwrite, const std::string& framework, int64_t days) {
  audit::ExportTarget target = audit::resolve_export_path(requested, engine.home());
  if (!target.path) return error_result("Refused export_path: " + target.refusal);
  if (auto refusal = audit::replace_refusal(*target.path, overwrite)) {
    return error_result(
        "Refused export_path: " + *refusal +
        (refusal->starts_with("it would replace") ? "; pass overwrite: true to replace it" : ""));
  }
  Json report = audit::compliance_report(&project.db(), framework, days, engine.clock().wall_now());
  if (report.contains("error")) return json_result(report);
  try {
    engine_files(engine).write_file(*target.path, py_dumps_indent2(report), /*secret=*/true);
  } catch (const std::exception& e) {
    return error_result(std::string("Export failed: ") + e.what());
  }
  return json_result(Json{{"status", "exported"},
                          {"path", requested},
                          {"framework", framework},
                          {"days", days}});
}

// Only a JSON true replaces a foreign file: "true" as text or 1 does not.
bool overwrite_asked(const Json& arguments) {
  auto it = arguments.find("overwrite");
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<ToolResult> handle_enterprise(Engine& engine, Project& project,
                                              const Json& arguments) {
  std::string action = tool_args::text(arguments, "action", "");
  std::string team_id = tool_args::text(arguments, "team_id", "default");
  std::string framework = tool_args::text(arguments, "framework", "general");
  int64_t days = tool_args::integer(arguments, "days", 30);
  if (action == "team_push") {
    auto push = team_sync::push_patterns(project, team_id);
    co_return json_result(co_await std::move(push));
  }
  if (action == "team_pull") {
    auto pull = team_sync::pull_patterns(project, team_id);
    co_return json_result(co_await std::move(pull));
  }
  if (action == "team_status") co_return json_result(team_sync::get_team_status(project, team_id));
  if (action == "compliance_report") co_return json_result(generate_report(project, framework, days));
  if (action == "compliance_export") {
    std::string path = tool_args::text(arguments, "export_path", "");
    if (path.empty()) co_return error_result("export_path is required for compliance_export");
    co_return export_compliance(engine, project, path, overwrite_asked(arguments), framework, days);
  }
  co_return error_result("Unknown action: " + action);
}

}  // namespace korvane
