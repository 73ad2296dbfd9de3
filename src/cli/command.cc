/*
 * Implements the session's lazy tool connection and the command-line driver. run_command_line
 * registers the global options and one CLI11 sub-app per Command row, calling each row's setup
 * before parsing so the returned runner is bound to option values CLI11 fills in. After parsing it
 * resolves the workspace to an absolute, normalized path and runs the runner of the one parsed
 * subcommand. Parse errors become status 2 and an exception escaping a runner becomes status 1.
 */
#include "cli/command.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "cli/format.h"
#include "cli/subcommands.h"
#include "foundation/settings.h"

namespace korvane::cli {

ToolClient& Session::tools() {
  // The connection is made on the first call only and kept in tools_, so every later tool call in
  // the session goes through the same client.
  if (!tools_) tools_ = connect();
  return *tools_;
}

std::optional<Json> Session::run_tool(const std::string& tool, const Json& arguments) {
  ToolAnswer answer = tools().call(tool, arguments);
  if (answer.failed) {
    errors() << PROGRAM << ": " << answer.error_text() << "\n";
    return std::nullopt;
  }
  return std::move(answer.value);
}

std::string version_line(const std::string& program) {
  return program + " " + Settings{}.app_version;
}

std::vector<Command> default_commands() {
  return {list_command(),   search_command(), show_command(),   forget_command(),
          export_command(), import_command(), status_command(), dashboard_command()};
}

int run_command_line(int argc, const char* const* argv, Session& session,
                     const std::vector<Command>& commands, const std::string& cwd) {
  CLI::App app("Korvane: look after the memories your agents keep, project by project.", PROGRAM);
  app.set_version_flag("--version", version_line(PROGRAM), "Print the version and exit");
  std::string project;
  app.add_option("--project", project, "The project's workspace (default: the current directory)")
      ->type_name("DIR");
  app.add_flag("--json", session.json, "Print the tool's JSON instead of a table");
  // Exactly one subcommand: none or two are parse errors, which end in status 2 below.
  app.require_subcommand(1, 1);
  std::vector<std::pair<CLI::App*, Runner>> runners;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.description);
    sub->fallthrough();  // --project and --json also after the subcommand
    // Each runner is paired with its sub-app so the one that was parsed can be found after
    // app.parse.
    runners.emplace_back(sub, c.setup(*sub));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error text to the session's streams; --help and
    // --version give 0, and every other code is folded into 2.
    const int rc = app.exit(e, session.output(), session.errors());
    return rc == 0 ? 0 : 2;
  }
  std::error_code ec;
  std::filesystem::path dir =
      project.empty() ? std::filesystem::path(cwd) : std::filesystem::path(project);
  // The error code keeps a failing absolute() from throwing; lexically_normal folds "." and "..",
  // e.g. /home/u/p/../q/ becomes /home/u/q/.
  dir = std::filesystem::absolute(dir, ec).lexically_normal();
  // Only an explicit --project is checked; the working directory is taken as given.
  if (!project.empty() && !std::filesystem::is_directory(dir, ec)) {
    session.errors() << PROGRAM << ": --project " << project << ": not a directory\n";
    return 2;
  }
  std::string workspace = dir.string();
  // lexically_normal keeps a trailing slash (as in /home/u/q/), so it is dropped here; size > 1
  // leaves the root "/" alone.
  if (workspace.size() > 1 && workspace.back() == '/') workspace.pop_back();
  session.workspace = workspace;
  for (auto& [sub, runner] : runners) {
    if (!sub->parsed()) continue;
    try {
      return runner(session);
    } catch (const std::exception& e) {
      session.errors() << PROGRAM << ": " << e.what() << "\n";
      return 1;
    }
  }
  // Reached only when no listed sub-app reports being parsed.
  return 2;
}

}  // namespace korvane::cli
