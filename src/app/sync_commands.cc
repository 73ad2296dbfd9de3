#include "app/sync_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <optional>

#include "base/http_client.h"
#include "base/log.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "host/engine_setup.h"
#include "sync/hub_client.h"
#include "tools/sync_pull.h"

namespace korvane::app {

namespace asio = boost::asio;

namespace {

std::string ask(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  std::string line;
  std::getline(std::cin, line);
  return line;
}

}  // namespace

int run_login(const std::string& hub_url, std::string email, std::string code) {
  try {
    const EngineOptions options = Engine::options_from_environment();
    if (email.empty()) email = ask("E-mail: ");
    if (code.empty()) code = ask("Sign-in code: ");
    const std::string passphrase = sync::read_passphrase(
        "Sync passphrase (the same on every machine; empty: this machine only): ");
    CurlHttpClient http;
    sync::LoginOutcome outcome = sync::login(http, options.home, hub_url, email, code, passphrase);
    if (!outcome.ok) {
      std::cerr << "korvane: sign-in failed: " << outcome.error << "\n";
      return 1;
    }
    std::cout << "Signed in to " << hub_url << " as " << outcome.user.value("email", email)
              << (passphrase.empty() ? " (no sync passphrase: other machines cannot read "
                                       "what this one pushes)"
                                     : "")
              << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "korvane: sign-in failed: " << e.what() << "\n";
    return 1;
  }
}

int run_sync_pull(const std::string& remote_project) {
  asio::io_context io;
  std::unique_ptr<Engine> engine;
  std::optional<Json> outcome;
  std::exception_ptr failure;
  try {
    EngineSetup setup = EngineSetup::from_environment();
    engine = build_engine(std::move(setup), io.get_executor());
    Project& project = engine->default_project();
    init_database(project, engine->default_cwd());
    auto task = [&]() -> asio::awaitable<void> {
      Json pulled = co_await pull_synced_memories(*engine, project, remote_project);
      pulled["local_project"] = project.hash();
      outcome = std::move(pulled);
    };
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "korvane: sync pull failed: " << e.what() << "\n";
    return 1;
  }
  if (failure || !outcome) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "korvane: sync pull failed: " << e.what() << "\n";
    }
    return 1;
  }
  std::cout << py_dumps_indent2(*outcome) << "\n";
  flush_logs();
  const std::string status = outcome->value("status", std::string());
  if (status != "pulled") {
    std::cerr << "korvane: sync pull: " << status << "\n";
    return 1;
  }
  return 0;
}

}  // namespace korvane::app
