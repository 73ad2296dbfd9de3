/*
 * Parses the daemon's arguments with CLI11 and prints any help, version or usage error itself.
 * When the process should end instead of running, it returns nullopt and sets `exit_code`. --port
 * is read as text and checked here as a decimal in 0-65535, and --log-level is limited to four
 * names before being mapped to a LogLevel.
 */
#include "daemon/command_line.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "daemon/daemon_paths.h"
#include "korvane_version.h"

namespace korvane::daemon {

namespace {

constexpr const char* kUsageTail =
    " [-h] [--port PORT] [--log-level {DEBUG,INFO,WARNING,ERROR}] [--no-tray] [--version]";

std::string program_name(int argc, const char* const* argv) {
  // Falls back to a fixed name when argv is empty or its first entry is null or empty; otherwise
  // everything up to the last '/' is dropped.
  if (argc < 1 || !argv[0] || !*argv[0]) return "korvane-daemon";
  std::string p = argv[0];
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<CommandLine> parse_command_line(int argc, const char* const* argv, int& exit_code,
                                              std::ostream& out, std::ostream& err) {
  const std::string prog = program_name(argc, argv);
  CLI::App app(std::string("KORVANE Daemon v") + KORVANE_VERSION, prog);
  CommandLine cl;
  std::string level = "INFO";
  bool version = false;
  std::string port_text;
  app.add_option(
         "--port", port_text,
         "Port to bind (default: " + std::to_string(PREFERRED_PORT) + ", auto-increments if busy)")
      ->type_name("PORT");
  app.add_option("--log-level", level, "Log verbosity")
      ->check(CLI::IsMember({"DEBUG", "INFO", "WARNING", "ERROR"}));
  app.add_flag("--no-tray", cl.no_tray, "Do not start the system tray icon (headless server mode)");
  app.add_flag("--version", version, "show program's version number and exit");

  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);  // CLI11 wants them reversed
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    exit_code = 0;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    err << "usage: " << prog << kUsageTail << "\n" << prog << ": error: " << e.what() << "\n";
    exit_code = 2;
    return std::nullopt;
  }
  if (!port_text.empty() || app.count("--port") > 0) {
    // Decimal only: "010" is ten and "0x10" is no port at all.
    std::string_view t = port_text;
    // One leading '+' is allowed, so "+80" is port 80.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // At most six digits keeps stoi from overflowing. "065535" parses to 65535, while "0655350"
    // has seven digits and is rejected.
    bool digits =
        !t.empty() && t.size() <= 6 && t.find_first_not_of("0123456789") == std::string_view::npos;
    // Anything that is not all digits becomes -1, which falls into the range error below.
    int value = digits ? std::stoi(std::string(t)) : -1;
    if (value < 0 || value > 65535) {
      err << "usage: " << prog << kUsageTail << "\n"
          << prog << ": error: argument --port: invalid port value: '" << port_text
          << "' (expected 0-65535)\n";
      exit_code = 2;
      return std::nullopt;
    }
    cl.port = value;
  }
  // --version is handled after the port check, so "--version --port x" reports the port error with
  // status 2.
  if (version) {
    out << prog << " " << KORVANE_VERSION << "\n";
    exit_code = 0;
    return std::nullopt;
  }
  parse_log_level(level, cl.log_level);
  return cl;
}

}  // namespace korvane::daemon
