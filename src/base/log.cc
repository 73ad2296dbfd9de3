#include "base/log.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace korvane {

namespace {

// Python's level names.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Size-rotating file sink whose old files are named <file>.1 ... <file>.N, newest first,
// rolling over before a line would take the file to max_bytes or beyond.
class RotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingSink(std::string path, size_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    helper_.open(path_, false);
    size_ = helper_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (max_bytes_ > 0 && size_ > 0 && size_ + formatted.size() >= max_bytes_) rotate();
    helper_.write(formatted);
    size_ += formatted.size();
  }
  void flush_() override { helper_.flush(); }

 private:
  void rotate() {
    helper_.close();
    namespace fs = std::filesystem;
    std::error_code ec;
    for (int i = backups_ - 1; i >= 1; --i) {
      fs::path src = path_ + "." + std::to_string(i);
      if (fs::exists(src, ec)) fs::rename(src, path_ + "." + std::to_string(i + 1), ec);
    }
    if (backups_ > 0) fs::rename(path_, path_ + ".1", ec);
    helper_.open(path_, true);
    size_ = 0;
  }

  std::string path_;
  size_t max_bytes_;
  int backups_;
  spdlog::details::file_helper helper_;
  size_t size_ = 0;
};

struct LogState {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  bool configured = false;
};

LogState& state() {
  static LogState* s = new LogState();
  return *s;
}

spdlog::level::level_enum to_spd(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarning: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& prefix) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*');
  // The prefix may hold pattern characters; escape '%'.
  std::string p;
  for (char c : prefix) {
    p += c;
    if (c == '%') p += '%';
  }
  f->set_pattern(p + " %Y-%m-%d %H:%M:%S %* [%n] %v");
  return f;
}

void default_sinks_locked(LogState& s) {
  if (s.configured) return;
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  err->set_formatter(make_formatter("[KORVANE]"));
  s.sinks = {err};
  s.configured = true;
}

}  // namespace

bool parse_log_level(const std::string& text, LogLevel& out) {
  if (text == "DEBUG") out = LogLevel::kDebug;
  else if (text == "INFO") out = LogLevel::kInfo;
  else if (text == "WARNING") out = LogLevel::kWarning;
  else if (text == "ERROR") out = LogLevel::kError;
  else return false;
  return true;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (auto existing = spdlog::get(name)) return existing;
  default_sinks_locked(s);
  auto logger = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  logger->set_level(s.level);
  logger->flush_on(spdlog::level::debug);
  spdlog::register_logger(logger);
  return logger;
}

void configure_logging(const LogConfig& config) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::vector<spdlog::sink_ptr> sinks;
  if (!config.file.empty()) {
    try {
      auto file = std::make_shared<RotatingSink>(config.file, config.max_bytes, config.backups);
      file->set_formatter(make_formatter(config.prefix));
      sinks.push_back(file);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s Failed to init log file: %s\n", config.prefix.c_str(), e.what());
    }
  }
  if (config.to_stderr) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter(config.prefix));
    sinks.push_back(err);
  }
  s.sinks = sinks;
  s.level = to_spd(config.level);
  s.configured = true;
  spdlog::apply_all([&](std::shared_ptr<spdlog::logger> l) {
    l->sinks() = sinks;
    l->set_level(s.level);
  });
}

void flush_logs() {
  spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
}

}  // namespace korvane
