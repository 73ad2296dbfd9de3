// Test fixtures: a fresh temporary home directory and an Engine built on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "foundation/engine.h"

namespace korvane::testing {

// A temporary directory removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An Engine on a temporary home with default settings (telemetry off) and a default
// project at <tmp>/workspace. `io` is the engine loop; tests run coroutines on it with
// run_sync().
struct TestEngine {
  explicit TestEngine(Settings settings = {}, Clock* clock = nullptr);
  ~TestEngine();

  TempDir tmp;
  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;

  // A second project whose database is initialised.
  Project& project(const std::string& hash);
  // The default project, initialised.
  Project& default_project();
};

// Default settings for tests.
Settings test_settings();

}  // namespace korvane::testing
