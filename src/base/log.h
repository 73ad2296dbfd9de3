// Logging: one named logger per component ("korvane.idl.ledger", "korvane_daemon.port").
// Lines read "<PREFIX> %Y-%m-%d %H:%M:%S LEVEL [name] message" in local time, with
// Python's level names (DEBUG, INFO, WARNING, ERROR). Thread-safe (spdlog's mt sinks).
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace korvane {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// Parses "DEBUG", "INFO", "WARNING", "ERROR"; nullopt-like false on anything else.
bool parse_log_level(const std::string& text, LogLevel& out);

// Returns the logger with this name, creating it on the shared sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// A logger name known at compile time (the argument of named_logger).
template <size_t N>
struct LoggerName {
  constexpr LoggerName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT
  char text[N];
};

// The logger named `Name`, looked up once per name and process. Files log through it
// instead of a file-local helper, so files compiled together in one unity batch never
// define the same name twice.
template <LoggerName Name>
const std::shared_ptr<spdlog::logger>& named_logger() {
  static const std::shared_ptr<spdlog::logger> logger = get_logger(Name.text);
  return logger;
}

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
