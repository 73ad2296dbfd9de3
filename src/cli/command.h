// The `korvane` command for people: its subcommands as rows of one table, the session they
// run in, and the entry point korvane_main calls. A subcommand adds its options to its own
// CLI11 sub-app and gives back the function that runs it; that function reaches the engine
// only through the session's ToolClient (one tool-call path) or, for what is not a tool
// (the dashboard link), the session's daemon. Main thread only.
//
// Exit status: 0 on success, 1 when the work failed (a tool's error, no engine to reach),
// 2 on a usage error (unknown subcommand, bad flag). Errors go to standard error as
// "korvane: <why>"; standard output carries the result only.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "cli/tool_client.h"

namespace CLI {
class App;
}

namespace korvane::cli {

inline constexpr const char* PROGRAM = "korvane";

// The world a subcommand runs in. Tests build one with fakes.
struct Session {
  std::filesystem::path home;  // ~/.korvane
  std::string workspace;       // --project, else the working directory (absolute)
  bool json = false;           // --json: the tool's JSON instead of a table
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Connects on first use (the daemon when it proves itself, else the local engine).
  std::function<std::unique_ptr<ToolClient>()> connect;
  // The daemon alone, for routes that are not tools; nullopt when no daemon answers.
  std::function<std::optional<DaemonAddress>()> find_daemon;
  // Performs HTTP requests to the daemon's other routes.
  std::function<std::unique_ptr<HttpClient>()> http;
  // Opens a URL on the desktop; false when there is no desktop to open it on.
  std::function<bool(const std::string& url)> open_url;

  ToolClient& tools();
  // Runs a tool; a failed answer prints "korvane: <error>" and gives nullopt.
  std::optional<Json> run_tool(const std::string& tool, const Json& arguments);
  std::ostream& output() { return *out; }
  std::ostream& errors() { return *err; }

 private:
  std::unique_ptr<ToolClient> tools_;
};

// Runs a subcommand; returns the exit status.
using Runner = std::function<int(Session&)>;

// One subcommand: its name, its one-line help, and the set-up that adds its options to its
// sub-app and returns its runner (the runner owns the option values it captured).
struct Command {
  std::string name;
  std::string description;
  std::function<Runner(CLI::App& sub)> setup;
};

// The built-in subcommands in the order --help lists them. Later subcommands are rows
// appended here (or passed to run_command_line).
std::vector<Command> default_commands();

// Parses `argv` (global options --project DIR, --json, --help, --version; then one
// subcommand) and runs it on `session` (home and connection already set; workspace filled
// from --project or `cwd`). Returns the exit status.
int run_command_line(int argc, const char* const* argv, Session& session,
                     const std::vector<Command>& commands, const std::string& cwd);

// The program's one-line version: "korvane <version>".
std::string version_line(const std::string& program);

}  // namespace korvane::cli
