// The daemon's command line: --port, --log-level, --no-tray, --version. Main thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/log.h"

namespace korvane::daemon {

struct CommandLine {
  int port = 0;  // 0: the preferred port
  LogLevel log_level = LogLevel::kInfo;
  bool no_tray = false;
};

// Parses the arguments. Returns nullopt when the process must end now with `exit_code`:
// 0 after --help or --version (printed to `out`), 2 after a usage error (a usage line and
// "<prog>: error: <why>" printed to `err`). A --port outside 0-65535 is a usage error.
std::optional<CommandLine> parse_command_line(int argc, const char* const* argv, int& exit_code,
                                              std::ostream& out, std::ostream& err);

}  // namespace korvane::daemon
