// The readers of files under the home directory, each of which another process or a user
// may have written: the first byte chooses the file, the rest is its content.
//   0  a backup's metadata (listing, then restoring that backup)
//   1  a backup file under valid metadata (restoring it)
//   2  a project's project.json (project listing, current project, project name)
//   3  daemon_port and daemon_token (the daemon's and the bridge's readers)
// Readers must answer with an error or a default and never crash.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "crypto/encryption_engine.h"
#include "daemon/auth.h"
#include "daemon/daemon_paths.h"
#include "daemon/port_allocator.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "fuzz_support.h"
#include "inheritance/global_pool.h"
#include "maintenance/backup.h"
#include "mcp/bridge.h"
#include "support/run_sync.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvane;
using korvane::fuzz::check;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Home {
  korvane::fuzz::FuzzHome home;
  asio::io_context io;
  std::unique_ptr<Engine> engine;
  fs::path backup_dir;
  std::string backup_name;  // a real backup of the default project
  std::string backup_meta;  // and its metadata
  std::string project_json;

  Home() {
    korvane::fuzz::quiet_logs();
    EngineOptions o;
    o.home = home.path() / ".korvane";
    o.default_cwd = (home.path() / "workspace").string();
    o.settings.telemetry_enabled = false;
    o.settings.project_cwd = o.default_cwd;
    engine = std::make_unique<Engine>(std::move(o), io.get_executor());
    // The key is derived once here and again after restores reset the project: at the
    // production iteration count that, not the readers, would take most of the time.
    engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    Project& project = engine->default_project();
    init_database(project);
    get_encryption_engine(project).ensure_ready_blocking();
    Json made = testing::run_sync(io, create_backup(project));
    check(made.value("status", "") == "success", "the fixture backup is made", made.dump());
    backup_dir = get_backup_dir(project);
    backup_name = fs::path(made["backup_path"].get<std::string>()).filename().string();
    std::string stem = backup_name.substr(0, backup_name.size() - std::string(BACKUP_SUFFIX).size());
    backup_meta = read_file(backup_dir / (stem + BACKUP_META_SUFFIX));
    project_json = read_file(project.dir() / "project.json");
  }

  fs::path meta_path() const {
    std::string stem = backup_name.substr(0, backup_name.size() - std::string(BACKUP_SUFFIX).size());
    return backup_dir / (stem + BACKUP_META_SUFFIX);
  }
};

void restore_and_check(Home& h, Project& project) {
  try {
    Json answer = testing::run_sync(h.io, restore_backup(project, h.backup_name));
    check(answer.is_object() && answer.contains("status"), "restore answers a status",
          answer.dump());
  } catch (const Error&) {
    // A damaged backup fails decryption with the engine's error, and metadata without a
    // key reference is an error: both reach the tool layer, which answers them.
  }
  project.close_db();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Home h;
  if (size == 0) return 0;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  Project& project = h.engine->default_project();
  switch (data[0] % 4) {
    case 0: {
      write_file(h.meta_path(), content);
      for (const Json& meta : list_backups(project)) check(meta.is_object(), "listing holds objects");
      restore_and_check(h, project);
      write_file(h.meta_path(), h.backup_meta);
      break;
    }
    case 1: {
      std::string real = read_file(h.backup_dir / h.backup_name);
      write_file(h.backup_dir / h.backup_name, content);
      restore_and_check(h, project);
      write_file(h.backup_dir / h.backup_name, real);
      break;
    }
    case 2: {
      write_file(project.dir() / "project.json", content);
      Json listing = list_projects(*h.engine);
      check(listing.is_array(), "the project listing is a list", listing.dump());
      Json info = get_current_project_info(*h.engine);
      check(info.is_object(), "the current project is an object", info.dump());
      (void)read_project_name(project);
      write_file(project.dir() / "project.json", h.project_json);
      break;
    }
    case 3: {
      fs::path home = h.home.path() / ".korvane";
      write_file(home / "daemon_port", content);
      write_file(home / "daemon_token", content);
      daemon::DaemonPaths paths(home);
      if (auto port = daemon::read_persisted_port(paths)) {
        check(*port > 0 && *port < 65536, "a persisted port is a port number");
      }
      if (auto port = mcp::read_daemon_port(home)) {
        check(*port > 0 && *port < 65536, "the bridge reads a port number");
      }
      if (auto token = daemon::TokenStore::load_existing_token(paths.daemon_token_file())) {
        check(!token->empty(), "a token read is not empty");
      }
      (void)mcp::read_daemon_token(home);
      break;
    }
  }
  return 0;
}
