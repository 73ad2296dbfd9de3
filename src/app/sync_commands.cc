/*
 * Provides the `login` and `sync pull` commands. sync_commands declares CLI11 options that parse
 * into shared strings, and its runners pass those values, with the session's home and workspace,
 * to run_login or run_sync_pull. run_login asks for any blanks, then calls sync::login over a curl
 * client. run_sync_pull builds an engine on a private io_context, runs the pull as a coroutine to
 * its end and prints the JSON result.
 */
#include "app/sync_commands.h"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <iostream>
#include <optional>

#include "base/http_client.h"
#include "base/log.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/project_identity.h"
#include "host/engine_setup.h"
#include "sync/hub_client.h"
#include "tools/sync_pull.h"

namespace korvane::app {

namespace asio = boost::asio;

namespace {

// The prompt goes to standard error so standard output keeps only results. std::getline clears the
// line first, so at end of input the answer is an empty string.
std::string ask(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  std::string line;
  std::getline(std::cin, line);
  return line;
}

}  // namespace

int run_login(const std::filesystem::path& home, const std::string& hub_url, std::string email,
              std::string code) {
  try {
    if (email.empty()) email = ask("E-mail: ");
    if (code.empty()) code = ask("Sign-in code: ");
    const std::string passphrase = sync::read_passphrase(
        "Sync passphrase (the same on every machine; empty: this machine only): ");
    CurlHttpClient http;
    sync::LoginOutcome outcome = sync::login(http, home, hub_url, email, code, passphrase);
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

int run_sync_pull(const std::filesystem::path& home, const std::string& workspace,
                  const std::string& from) {
  std::string remote_project = from;
  // A non-empty `--from` that is not already a project hash is taken as a workspace path and
  // hashed, so it names the project id that the pushing machine computed. An empty value is passed
  // on unchanged.
  if (!from.empty() && !is_valid_project_hash(from)) remote_project = project_hash_of(from);
  asio::io_context io;
  std::unique_ptr<Engine> engine;
  std::optional<Json> outcome;
  std::exception_ptr failure;
  try {
    EngineSetup setup = EngineSetup::from_environment();
    setup.options.home = home;
    setup.options.default_cwd = workspace;
    setup.options.settings.project_cwd = workspace;
    setup.telemetry_platform = "cli";
    engine = build_engine(std::move(setup), io.get_executor());
    Project& project = engine->default_project();
    init_database(project, engine->default_cwd());
    // The coroutine captures these locals by reference; io.run() below does not return until it
    // has finished, so they outlive it.
    auto task = [&]() -> asio::awaitable<void> {
      Json pulled = co_await pull_synced_memories(*engine, project, remote_project);
      pulled["local_project"] = project.hash();
      outcome = std::move(pulled);
    };
    // The handler gets a null pointer on success and the exception otherwise, and it stops the
    // loop so that io.run() returns even if the engine left other work queued.
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "korvane: sync pull failed: " << e.what() << "\n";
    return 1;
  }
  // A missing outcome without an exception still exits 1, but prints nothing, because there is no
  // message to show.
  if (failure || !outcome) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "korvane: sync pull failed: " << e.what() << "\n";
    }
    return 1;
  }
  // The JSON is printed even when the status is not "pulled", so a caller sees the details before
  // the status line on standard error and exit 1.
  std::cout << py_dumps_indent2(*outcome) << "\n";
  flush_logs();
  const std::string status = outcome->value("status", std::string());
  if (status != "pulled") {
    std::cerr << "korvane: sync pull: " << status << "\n";
    return 1;
  }
  return 0;
}

// Each option writes into a string held by a shared_ptr. The declaring lambda returns before CLI11
// parses the command line, and the runner reads the values later, so both need the strings to stay
// alive.
std::vector<cli::Command> sync_commands() {
  cli::Command login{
      "login", "Sign in to your hub with a one-time code and set the sync passphrase",
      [](CLI::App& sub) -> cli::Runner {
        auto hub = std::make_shared<std::string>();
        auto email = std::make_shared<std::string>();
        auto code = std::make_shared<std::string>();
        sub.add_option("--hub", *hub, "The hub's URL (https)")->required();
        sub.add_option("--email", *email, "The account's e-mail (asked for when missing)");
        sub.add_option("--code", *code, "The one-time sign-in code (asked for when missing)");
        return [hub, email, code](cli::Session& session) {
          return run_login(session.home, *hub, *email, *code);
        };
      }};
  cli::Command sync{"sync", "Cloud sync: pull what your other machines pushed to the hub",
                    [](CLI::App& sub) -> cli::Runner {
                      auto from = std::make_shared<std::string>();
                      CLI::App* pull = sub.add_subcommand("pull",
                                                          "Import the memories your other machines "
                                                          "pushed for this project");
                      pull->add_option("--from", *from,
                                       "The project as the other machine named it: its hash or its "
                                       "workspace path there (default: this project's own)");
                      pull->fallthrough();
                      // CLI11 then needs exactly one subcommand, so a bare `sync` is rejected and
                      // the runner below always means `pull`.
                      sub.require_subcommand(1);
                      return [from](cli::Session& session) {
                        return run_sync_pull(session.home, session.workspace, *from);
                      };
                    }};
  return {login, sync};
}

}  // namespace korvane::app
