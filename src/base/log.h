// Logging: one named logger per component ("korvane.idl.ledger", "korvane_daemon.port").
// Lines read "<PREFIX> %Y-%m-%d %H:%M:%S LEVEL [name] message" in local time, with
// Python's level names (DEBUG, INFO, WARNING, ERROR). Thread-safe (spdlog's mt sinks).
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace korvane {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// Parses "DEBUG", "INFO", "WARNING", "ERROR"; nullopt-like false on anything else.
bool parse_log_level(const std::string& text, LogLevel& out);

// Returns the logger with this name, creating it on the shared sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

struct LogConfig {
  std::string prefix = "[KORVANE]";  // "[KORVANE-DAEMON]", "[KORVANE-BRIDGE]"
  LogLevel level = LogLevel::kInfo;
  std::string file;          // rotating file path, empty for none
  size_t max_bytes = 10485760;
  int backups = 5;           // file.1 ... file.5
  bool to_stderr = true;
};

// Replaces every sink of every logger (configure_logging). When the file cannot be opened,
// prints "<prefix> Failed to init log file: <why>" to stderr and goes on without it.
void configure_logging(const LogConfig& config);

// Flushes all sinks (at shut-down).
void flush_logs();

}  // namespace korvane
