// The composition root: the one function that builds an Engine with its outside-world
// services. The daemon, korvane-mcp (bridge and local server), the audit command and the
// benchmarks build their engines here with the real services; tests build theirs through
// the same options with fakes in the service slots.
//
//   EngineSetup setup = EngineSetup::from_environment();
//   setup.telemetry_platform = "vscode";
//   std::unique_ptr<Engine> engine = build_engine(std::move(setup), io.get_executor());
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "crypto/credential_store.h"
#include "foundation/engine.h"
#include "memory/embedder.h"

namespace korvane {

struct EngineSetup {
  // Home, default project, settings, clock (null: the engine's own system clock), workers.
  EngineOptions options;

  // Outside-world services. A slot left empty gets the real service when
  // `platform_services` is set, and stays empty otherwise:
  //  - Environment: the process's own (the engine's seam falls back to it anyway); the
  //    platform credential store finds the session bus through it;
  //  - HttpClient: libcurl;
  //  - CredentialStore: the platform store (Secret Service when one answers), found on its
  //    first use on the worker pool so building the engine never waits for the bus;
  //  - Embedder: the model in the directory named by the setting embedding_model_path
  //    (KORVANE_EMBEDDING_MODEL_PATH), loaded on first use; none when it is empty, so every
  //    caller takes its keyword path.
  std::unique_ptr<Environment> environment;
  std::unique_ptr<HttpClient> http_client;
  std::unique_ptr<CredentialStore> credential_store;
  std::unique_ptr<Embedder> embedder;
  bool platform_services = true;

  // The telemetry platform word of this process ("daemon", "vscode"); empty leaves it.
  std::string telemetry_platform;

  // Options from the environment (Engine::options_from_environment) and the real services.
  // Throws ConfigError on an unconvertible environment value.
  static EngineSetup from_environment();
};

// Builds the engine on `loop` and installs the services of `setup`. Touches no database and
// no network: opening the default project is the host's first step.
std::unique_ptr<Engine> build_engine(EngineSetup setup, boost::asio::any_io_executor loop);

// The platform credential store behind a seam that finds it on first use (a read or a
// write, which run on the worker pool), on the session bus `env` names now. usable()
// answers true until then; a machine without a store then fails reads and writes, and the
// salt falls back to its file.
std::unique_ptr<CredentialStore> make_deferred_platform_credential_store(const Environment& env);

}  // namespace korvane
