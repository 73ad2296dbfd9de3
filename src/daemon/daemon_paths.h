// The daemon's constants and the files it keeps in the home directory (~/.korvane):
// daemon.pid, daemon_port, daemon_token and logs/daemon.log. Plain values; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::daemon {

inline constexpr int PREFERRED_PORT = 19741;
// Ports tried: PREFERRED_PORT .. PREFERRED_PORT + MAX_ATTEMPTS - 1.
inline constexpr int MAX_ATTEMPTS = 50;
inline constexpr size_t LOG_ROTATE_BYTES = 10485760;
inline constexpr int LOG_BACKUPS = 5;
inline constexpr double SHUTDOWN_POLL_SECONDS = 1.0;
inline constexpr double SERVER_JOIN_SECONDS = 5.0;

// Path accessors for the daemon's files under one home directory. The accessors that name
// a file create the home (and logs/) with mode 0700 on demand; they throw IoError when the
// directory cannot be created.
class DaemonPaths {
 public:
  explicit DaemonPaths(std::filesystem::path home) : home_(std::move(home)) {}
  // <account home>/.korvane, as the engine computes it (korvane_home_from_environment).
  // Throws ConfigError when the account has no home directory.
  static DaemonPaths from_environment();
  // The home directory itself, without creating it.
  const std::filesystem::path& home() const { return home_; }

  std::filesystem::path korvane_home() const;
  std::filesystem::path daemon_port_file() const;
  std::filesystem::path daemon_token_file() const;
  std::filesystem::path daemon_pid_file() const;
  std::filesystem::path logs_dir() const;
  std::filesystem::path daemon_log_file() const;

 private:
  std::filesystem::path home_;
};

}  // namespace korvane::daemon
