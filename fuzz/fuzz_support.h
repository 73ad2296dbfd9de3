// Shared by the fuzz targets: the checks a target asserts, quiet logging and a temporary
// home directory. A broken check prints what was expected and aborts, which the fuzzer
// reports as a crash and the replay test as a failure.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/log.h"

namespace korvane::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Logs nothing: millions of inputs would otherwise spend their time writing log lines.
inline void quiet_logs() {
  static const bool once = [] {
    LogConfig config;
    config.level = LogLevel::kError;
    config.to_stderr = false;
    configure_logging(config);
    return true;
  }();
  (void)once;
}

// A temporary home directory, removed when it dies.
class FuzzHome {
 public:
  FuzzHome() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "korvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~FuzzHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FuzzHome(const FuzzHome&) = delete;
  FuzzHome& operator=(const FuzzHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::fuzz
