#include "support/temp_home.h"

#include <stdlib.h>

#include "base/errors.h"
#include "foundation/database.h"

namespace korvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw IoError("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Settings test_settings() {
  Settings s;
  s.telemetry_enabled = false;
  return s;
}

TestEngine::TestEngine(Settings settings, Clock* clock) {
  EngineOptions opts;
  opts.home = tmp.path() / ".korvane";
  opts.default_cwd = (tmp.path() / "workspace").string();
  if (settings.project_cwd.empty()) settings.project_cwd = opts.default_cwd;
  opts.settings = settings;
  opts.clock = clock;
  engine = std::make_unique<Engine>(std::move(opts), io.get_executor());
}

TestEngine::~TestEngine() {
  engine.reset();
}

Project& TestEngine::project(const std::string& hash) {
  Project& p = engine->project(hash);
  if (!p.initialized()) init_database(p);
  return p;
}

Project& TestEngine::default_project() {
  return project(engine->default_project_hash());
}

}  // namespace korvane::testing
