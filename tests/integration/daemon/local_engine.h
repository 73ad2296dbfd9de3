// An engine in this process on a daemon home's default project (<tmp>/workspace), built by
// the composition root with the daemon's real services (platform credential store, real
// master-key derivation), so it reads and writes what the daemon does (seeding a project
// before a start, checking it after a stop). Header-only: only the programs that use it
// link the host library.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>

#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "host/engine_setup.h"
#include "support/daemon_harness.h"

namespace korvane::testing {

struct LocalEngine {
  // Opens the default project, creates its schema and readies its keys.
  // `recall_index` is the KORVANE_RECALL_INDEX setting of this engine.
  explicit LocalEngine(const DaemonHome& home, bool recall_index = true) {
    const std::filesystem::path workspace = home.tmp.path() / "workspace";
    std::filesystem::create_directories(workspace);
    EngineSetup setup;
    setup.options.home = home.home();
    setup.options.default_cwd = workspace.string();
    setup.options.settings.project_cwd = setup.options.default_cwd;
    setup.options.settings.telemetry_enabled = false;
    setup.options.settings.recall_index = recall_index;
    engine = build_engine(std::move(setup), io.get_executor());
    init_database(project(), workspace.string());
    get_encryption_engine(project()).ensure_ready_blocking();
  }
  Project& project() { return engine->default_project(); }

  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
};

}  // namespace korvane::testing
