/*
 * Builds the daemon's file paths under one home directory. Each lookup creates the home, and logs/
 * where needed, as a private directory, so a returned path never has a missing parent.
 */
#include "daemon/daemon_paths.h"

#include "base/fs.h"

namespace korvane::daemon {

namespace fs = std::filesystem;

DaemonPaths DaemonPaths::from_environment() {
  // The same rule as Engine::options_from_environment(), which places the engine home.
  return DaemonPaths(korvane_home_from_environment());
}

fs::path DaemonPaths::korvane_home() const {
  // Runs on every lookup, so a deleted home is recreated the next time any path is asked for.
  ensure_private_dir(home_);
  return home_;
}

fs::path DaemonPaths::daemon_port_file() const { return korvane_home() / "daemon_port"; }
fs::path DaemonPaths::daemon_token_file() const { return korvane_home() / "daemon_token"; }
fs::path DaemonPaths::daemon_pid_file() const { return korvane_home() / "daemon.pid"; }

fs::path DaemonPaths::logs_dir() const {
  fs::path d = korvane_home() / "logs";
  ensure_private_dir(d);
  return d;
}

fs::path DaemonPaths::daemon_log_file() const { return logs_dir() / "daemon.log"; }

}  // namespace korvane::daemon
