// korvane-hub: the self-hosted backend of cloud sync and team pattern sync. Stateless: every
// account, token, item and team is in PostgreSQL, so several hubs can serve one database.
//
//   korvane-hub [serve] --database-url URL [--listen HOST:PORT]   serve (migrates first)
//   korvane-hub migrate                                            migrate and exit
//   korvane-hub user add EMAIL                                     print a one-time sign-in code
//   korvane-hub team add TEAM
//   korvane-hub team member add TEAM EMAIL
//
// The database URL may also come from KORVANE_HUB_DATABASE_URL, the address from
// KORVANE_HUB_LISTEN. Exit status: 0 done, 1 failure (the database cannot be reached or
// migrated, the address cannot be bound), 2 usage.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "http/http_server.h"
#include "hub/hub_service.h"
#include "hub/hub_store.h"

namespace asio = boost::asio;
using namespace korvane;

namespace {

// Settings shared by every subcommand; the fields not set by options keep these defaults.
struct Options {
  std::string database_url;
  std::string listen = "127.0.0.1:8787";
  std::string port_file;
  std::string log_level = "INFO";
  int storage_threads = 4;
  // 15 * 60 gives a 900-second access-token lifetime.
  int access_ttl = 15 * 60;
  double rate = 200.0;
  double burst = 2000.0;
  std::string email;
  std::string team;
};

// An unset variable and an empty one both give the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The schema is migrated before --listen is checked, so a bad address still returns 2 only after a
// migration has run, and a migration failure returns 1.
int serve(const Options& o) {
  hub::HubStore store(hub::StoreOptions{.database_url = o.database_url,
                                        .access_ttl = std::chrono::seconds(o.access_ttl)});
  try {
    store.migrate();
  } catch (const std::exception& e) {
    std::cerr << "korvane-hub: refusing to start: " << e.what() << "\n";
    return 1;
  }
  // The last colon splits host from port: "[::1]:8787" gives host "[::1]" and port "8787", and the
  // brackets are removed below, leaving "::1".
  const auto colon = o.listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "korvane-hub: --listen must be HOST:PORT\n";
    return 2;
  }
  std::string host = o.listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    // stoi throws on text with no leading number; -1 then fails the range check below. Port 0 is
    // in range, and the port actually bound is read back from the server.
    port = std::stoi(o.listen.substr(colon + 1));
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "korvane-hub: --listen has no valid port\n";
    return 2;
  }

  asio::io_context io;
  // At least one storage thread is used even when the option is zero or negative.
  asio::thread_pool storage(static_cast<size_t>(std::max(1, o.storage_threads)));
  hub::HubService service(store, storage,
                          hub::ServiceOptions{.rate_per_second = o.rate, .rate_burst = o.burst});
  http::ServerLimits limits;
  // 8 * 1024 * 1024 bytes is an 8 MiB request body limit.
  limits.body_limit = 8 * 1024 * 1024;
  limits.max_connections = 1024;
  limits.stream_reserve = 0;
  http::HttpServer server(
      io, [&service](http::Request r) { return service.handle(std::move(r)); }, limits);
  try {
    server.listen(host, static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    std::cerr << "korvane-hub: cannot listen on " << o.listen << ": " << e.what() << "\n";
    return 1;
  }
  const uint16_t bound = server.port();
  named_logger<"korvane.hub">()->info("korvane-hub listening on {}:{} (schema version {})", host,
                                      bound, hub::HubStore::schema_version());
  if (!o.port_file.empty()) {
    // The port is written to a temporary file first and then renamed, so a reader of port_file
    // never sees a half-written number.
    const std::string tmp = o.port_file + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::rename(tmp.c_str(), o.port_file.c_str());
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // The io loop is stopped whether or not stopping the server raised an exception.
    asio::co_spawn(io, server.stop(), [&](std::exception_ptr) { io.stop(); });
  });
  io.run();
  // The storage pool is joined after the loop returns, so its queued database work finishes before
  // service and store are destroyed.
  storage.join();
  named_logger<"korvane.hub">()->info("korvane-hub stopped");
  flush_logs();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  // The environment gives starting values; options parsed below overwrite them.
  o.database_url = env_or("KORVANE_HUB_DATABASE_URL", "");
  o.listen = env_or("KORVANE_HUB_LISTEN", o.listen);

  CLI::App app("Korvane hub: the sync and team backend on PostgreSQL", "korvane-hub");
  app.add_option("--database-url", o.database_url,
                 "PostgreSQL connection URL (or KORVANE_HUB_DATABASE_URL)");
  app.add_option("--log-level", o.log_level, "DEBUG, INFO, WARNING or ERROR");
  auto* serve_cmd = app.add_subcommand("serve", "Serve the hub (the default)");
  // The serve options go on both the top level and serve, so "korvane-hub --listen X" and
  // "korvane-hub serve --listen X" set the same field.
  for (CLI::App* target : {&app, serve_cmd}) {
    target->add_option("--listen", o.listen, "HOST:PORT to listen on (or KORVANE_HUB_LISTEN)");
    target->add_option("--port-file", o.port_file, "Write the bound port to this file");
    target->add_option("--storage-threads", o.storage_threads, "Database connections");
    target->add_option("--access-ttl", o.access_ttl, "Access token lifetime in seconds");
    target->add_option("--rate-limit", o.rate, "Requests per second per token");
    target->add_option("--rate-burst", o.burst, "Requests a token may make at once");
  }
  auto* migrate_cmd = app.add_subcommand("migrate", "Create or migrate the schema and exit");
  auto* user_cmd = app.add_subcommand("user", "Accounts");
  auto* user_add = user_cmd->add_subcommand("add",
                                            "Create an account (if new) and print a "
                                            "one-time sign-in code");
  user_add->add_option("EMAIL", o.email)->required();
  user_cmd->require_subcommand(1);
  auto* team_cmd = app.add_subcommand("team", "Teams");
  auto* team_add = team_cmd->add_subcommand("add", "Create a team");
  team_add->add_option("TEAM", o.team)->required();
  auto* member_cmd = team_cmd->add_subcommand("member", "Team membership");
  auto* member_add = member_cmd->add_subcommand("add", "Add an account to a team");
  member_add->add_option("TEAM", o.team)->required();
  member_add->add_option("EMAIL", o.email)->required();
  member_cmd->require_subcommand(1);
  team_cmd->require_subcommand(1);
  // Zero or one top-level subcommand; none means serve.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    // app.exit returns 0 for --help and --version, and any other parse error becomes the usage
    // status 2.
    return rc == 0 ? 0 : 2;
  }
  LogLevel level = LogLevel::kInfo;
  // An unknown level name falls back to INFO.
  if (!parse_log_level(o.log_level, level)) level = LogLevel::kInfo;
  configure_logging(LogConfig{.prefix = "[KORVANE-HUB]", .level = level, .file = ""});
  // The URL is checked only after parsing, so --help works without it.
  if (o.database_url.empty()) {
    std::cerr << "korvane-hub: --database-url (or KORVANE_HUB_DATABASE_URL) is required\n";
    return 2;
  }

  const bool serving = app.get_subcommands().empty() || serve_cmd->parsed();
  if (serving) return serve(o);
  // The admin commands migrate first and use the store's default token lifetime.
  hub::HubStore store(hub::StoreOptions{.database_url = o.database_url});
  try {
    store.migrate();
    if (migrate_cmd->parsed()) {
      std::cout << "schema at version " << hub::HubStore::schema_version() << "\n";
    } else if (user_add->parsed()) {
      std::cout << store.add_user_code(o.email) << "\n";
    } else if (team_add->parsed()) {
      // add_team returns false when the team already exists.
      std::cout << (store.add_team(o.team) ? "created team " : "team exists: ") << o.team << "\n";
    } else if (member_add->parsed()) {
      store.add_member(o.team, o.email);
      std::cout << "added " << o.email << " to team " << o.team << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "korvane-hub: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
