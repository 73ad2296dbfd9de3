// Shared by the fuzz targets: the checks a target asserts, quiet logging and a temporary
// home directory. A broken check prints what was expected and aborts, which the fuzzer
// reports as a crash and the replay test as a failure.
#pragma once

#include <stdlib.h>
#include <unistd.h>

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

// A temporary home directory, removed when it dies. It lives in memory (/dev/shm) where
// that exists: the targets rewrite files and databases for every input, and on a disk
// file system the write-back on each close and sync, not the code under test, would set
// the pace.
class FuzzHome {
 public:
  FuzzHome() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    std::string tmpl = (base / "korvane-fuzz-XXXXXX").string();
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
