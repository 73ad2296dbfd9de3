/*
 * Routes every named logger through one shared list of sinks, kept in a process-wide state that
 * its mutex guards. get_logger creates loggers on the current sinks, first installing a default
 * stderr sink when nothing is configured yet. configure_logging builds file and stderr sinks and
 * pushes them, with the level, onto every registered logger. Each formatter prints Python level
 * names and the message with its control characters escaped.
 */
#include "base/log.h"

#include "base/log_escape.h"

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

// The message with its control characters escaped, so a value interpolated into a line
// (a client's name, a path) can neither start a forged line nor send terminal escapes.
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (!needs_log_escape(text)) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    std::string escaped = escape_log_text(text);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

// Size-rotating file sink whose old files are named <file>.1 ... <file>.N, newest first,
// rolling over before a line would take the file to max_bytes or beyond.
class RotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingSink(std::string path, size_t max_bytes, int backups)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    // Opens without truncating, and size_ starts at the file's current size, so bytes already in
    // the file count toward the next rollover.
    helper_.open(path_, false);
    size_ = helper_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // Rolls over only when the file already holds something, so a single line longer than
    // max_bytes still goes into an empty file. With max_bytes 100, size 90 and a 10-byte line, 100
    // >= 100 rotates first.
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
    // Shifts backups from the highest number down, so each file moves before its name is reused:
    // with backups 3, .2 moves to .3, then .1 to .2. Errors land in ec and never throw.
    for (int i = backups_ - 1; i >= 1; --i) {
      fs::path src = path_ + "." + std::to_string(i);
      if (fs::exists(src, ec)) fs::rename(src, path_ + "." + std::to_string(i + 1), ec);
    }
    // With backups 0 nothing is renamed, and reopening with truncation below empties the current
    // file instead.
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
  f->add_flag<EscapedMessageFlag>('k');
  // The prefix may hold pattern characters; escape '%'.
  std::string p;
  // Doubling each '%' makes a prefix such as "[50%]" print literally instead of "%]" being read as
  // a flag.
  for (char c : prefix) {
    p += c;
    if (c == '%') p += '%';
  }
  // %* and %k are the custom flags registered above, giving the level name and the escaped
  // message; %n is the logger's name.
  f->set_pattern(p + " %Y-%m-%d %H:%M:%S %* [%n] %k");
  return f;
}

void default_sinks_locked(LogState& s) {
  // Leaves sinks set by configure_logging in place; otherwise installs one stderr sink with the
  // default prefix. The caller holds s.mu.
  if (s.configured) return;
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  err->set_formatter(make_formatter("[KORVANE]"));
  s.sinks = {err};
  s.configured = true;
}

}  // namespace

namespace {

bool is_c1_control(std::string_view text, size_t i) {
  // U+0080..U+009F in UTF-8: C2 80 .. C2 9F (0x9B alone is a terminal's CSI).
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

bool needs_log_escape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte below 0x20, DEL, or a C2 80..C2 9F pair means the text needs escaping; every other
    // byte, including other UTF-8 sequences, passes.
    if (c < 0x20 || c == 0x7F || is_c1_control(text, i)) return true;
  }
  return false;
}

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (is_c1_control(text, i)) {
      unsigned char d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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
  // Flushes after each message at debug or above, so lines reach the file or terminal even when
  // the process ends without flush_logs.
  logger->flush_on(spdlog::level::debug);
  spdlog::register_logger(logger);
  return logger;
}

void configure_logging(const LogConfig& config) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::vector<spdlog::sink_ptr> sinks;
  if (!config.file.empty()) {
    // The RotatingSink constructor opens the file and may throw; the failure is reported and the
    // stderr sink is still installed.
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
  // configured is set even when the list is empty, so default_sinks_locked will not bring stderr
  // back and new loggers then write nowhere.
  s.sinks = sinks;
  s.level = to_spd(config.level);
  s.configured = true;
  // Replaces the sinks of loggers already registered, so loggers created before configuration
  // switch over too; holding s.mu keeps get_logger from adding one with the old list meanwhile.
  spdlog::apply_all([&](std::shared_ptr<spdlog::logger> l) {
    l->sinks() = sinks;
    l->set_level(s.level);
  });
}

void flush_logs() {
  spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
}

}  // namespace korvane
