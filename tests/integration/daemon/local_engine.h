// An engine in this process on a daemon home's default project (<tmp>/workspace), with the
// platform credential store and the real master-key derivation, so it reads and writes what
// the daemon does (seeding a project before a start, checking it after a stop).
// Header-only: only the programs that use it link the crypto library.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>

#include "crypto/credential_store.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "integration/daemon/daemon_harness.h"

namespace korvane::testing {

struct LocalEngine {
  // Opens the default project, creates its schema and readies its keys.
  // `recall_index` is the KORVANE_RECALL_INDEX setting of this engine.
  explicit LocalEngine(const DaemonHome& home, bool recall_index = true) {
    const std::filesystem::path workspace = home.tmp.path() / "workspace";
    std::filesystem::create_directories(workspace);
    EngineOptions opts;
    opts.home = home.home();
    opts.default_cwd = workspace.string();
    opts.settings.project_cwd = opts.default_cwd;
    opts.settings.telemetry_enabled = false;
    opts.settings.recall_index = recall_index;
    engine = std::make_unique<Engine>(std::move(opts), io.get_executor());
    engine->set_service<CredentialStore>(make_platform_credential_store());
    init_database(project(), workspace.string());
    get_encryption_engine(project()).ensure_ready_blocking();
  }
  Project& project() { return engine->default_project(); }

  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
};

}  // namespace korvane::testing
