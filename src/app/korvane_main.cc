// korvane: the command people run to look after their memories (list, search, show, forget,
// export, import, status, dashboard; login and sync pull for cloud sync). It talks to the daemon
// when one proves itself and otherwise opens the engine in this process; the logic lives in
// src/cli/.
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/sync_commands.h"
#include "base/environment.h"
#include "base/http_client.h"
#include "base/log.h"
#include "cli/command.h"
#include "cli/subcommands.h"
#include "foundation/project_identity.h"
#include "mcp/bridge.h"

using namespace korvane;

int main(int argc, char** argv) {
  configure_logging(LogConfig{.prefix = "[KORVANE]", .level = LogLevel::kError, .file = ""});
  const ProcessEnvironment env;
  cli::Session session;
  session.out = &std::cout;
  session.err = &std::cerr;
  std::string cwd;
  try {
    session.home = mcp::BridgeConfig::from_environment(env).home;
    cwd = current_working_directory();
  } catch (const std::exception& e) {
    std::cerr << cli::PROGRAM << ": " << e.what() << "\n";
    return 1;
  }
  session.connect = [&session] { return cli::connect_tools(session.home, session.workspace); };
  session.find_daemon = [&session] {
    CurlHttpClient http;
    return cli::find_daemon(http, session.home);
  };
  session.http = [] { return std::make_unique<CurlHttpClient>(); };
  session.open_url = cli::open_on_desktop;
  std::vector<cli::Command> commands = cli::default_commands();
  for (cli::Command& c : app::sync_commands()) commands.push_back(std::move(c));
  const int rc = cli::run_command_line(argc, argv, session, commands, cwd);
  std::cout.flush();
  flush_logs();
  return std::cout ? rc : 1;
}
