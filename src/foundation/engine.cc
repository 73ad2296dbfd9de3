#include "foundation/engine.h"

#include <algorithm>
#include <string>

#include "base/environment.h"
#include "base/fs.h"
#include "base/log.h"
#include "foundation/project_identity.h"
#include "foundation/project_pool.h"
#include "foundation/seams.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Project connections: 30-second busy wait and the engine's pragmas, in this order.
std::unique_ptr<Db> open_project_db(const std::string& path, const Settings& settings) {
  auto db = Db::open(path, 30000);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA foreign_keys=ON");
  db->exec("PRAGMA busy_timeout=30000");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec("PRAGMA cache_size=" + std::to_string(settings.db_cache_size));
  db->exec("PRAGMA temp_store=MEMORY");
  db->exec("PRAGMA mmap_size=" + std::to_string(std::max<int64_t>(0, settings.db_mmap_size)));
  // A log grown by a long burst of writes shrinks back to this size when it restarts (and
  // to nothing after an idle second, WalCheckpointer).
  db->exec("PRAGMA journal_size_limit=4194304");
  return db;
}

}  // namespace

Project::Project(Engine& engine, std::string hash) : engine_(engine), hash_(std::move(hash)) {}

Project::~Project() {
  // Per-project state may reference the connection: drop it first.
  ext_.clear();
  checkpointer_.reset();
  db_.reset();
}

fs::path Project::dir() const {
  fs::path d = engine_.projects_dir() / hash_;
  ensure_private_dir(d);
  return d;
}

fs::path Project::db_path() const { return dir() / "korvane.db"; }

Db& Project::db() {
  if (!db_) {
    auto& pool = engine_.ext<ProjectPool>();
    pool.touch(*this);
    pool.make_room_for(*this);
    std::string path = db_path().string();
    named_logger<"korvane.db.sqlite_init">()->info("Opening pooled SQLite DB: {}", path);
    try {
      try {
        db_ = open_project_db(path, engine_.get_settings());
      } catch (const SqliteError& e) {
        if (e.is_damaged_file()) throw;
        // Perhaps out of descriptors: give back every connection that can be spared and
        // try once more.
        if (pool.close_spare() == 0) throw;
        db_ = open_project_db(path, engine_.get_settings());
      }
    } catch (const SqliteError& e) {
      if (!e.is_damaged_file()) throw;
      // Opening reads only the header, so the file is as it was: it stays so for a repair
      // or a restore, and each use of this project answers this error (other projects are
      // not affected).
      throw SqliteError(e.code(), "Project database " + path + " is damaged (" + e.what() +
                                      "); it is left untouched: restore it from a backup or "
                                      "move it aside");
    }
    checkpointer_ = std::make_unique<WalCheckpointer>(*db_);
  }
  return *db_;
}

void Project::close_db() {
  checkpointer_.reset();
  db_.reset();
  initialized_ = false;
}

Engine::Engine(EngineOptions options, boost::asio::any_io_executor loop)
    : options_(std::move(options)),
      owned_clock_(options_.clock ? nullptr : std::make_unique<SystemClock>()),
      clock_(options_.clock ? options_.clock : owned_clock_.get()),
      engine_clock_(*clock_),
      loop_(std::move(loop)),
      pool_(options_.worker_threads) {
  default_hash_ = project_hash_of(options_.default_cwd);
}

Engine::~Engine() {
  pool_.join();
  ext_.clear();
  projects_.clear();
  global_db_.reset();
  services_.clear();
}

EngineOptions Engine::options_from_environment() {
  EngineOptions o;
  const Environment& env = process_environment_seam();
  const std::string home = env.get_or("HOME", "");
  o.home = home.empty() ? korvane_home_from_account() : korvane_home_from(home.c_str(), nullptr);
  o.default_cwd = env.get_or("KORVANE_PROJECT_CWD", current_working_directory());
  o.settings = load_settings(process_environment(), current_working_directory());
  return o;
}

const fs::path& Engine::home() {
  if (!home_ready_) {
    ensure_private_dir(options_.home);
    home_ready_ = true;
  }
  return options_.home;
}

fs::path Engine::projects_dir() {
  fs::path p = home() / "projects";
  ensure_private_dir(p);
  return p;
}

Project& Engine::project(const std::string& hash) {
  auto it = projects_.find(hash);
  if (it == projects_.end()) {
    it = projects_.emplace(hash, std::make_unique<Project>(*this, hash)).first;
  }
  ext<ProjectPool>().touch(*it->second);
  return *it->second;
}

std::vector<Project*> Engine::open_projects() {
  std::vector<Project*> out;
  for (auto& [h, p] : projects_) out.push_back(p.get());
  return out;
}

void Engine::close_all_dbs() {
  for (auto& [h, p] : projects_) {
    try {
      p->close_db();
    } catch (const std::exception& e) {
      named_logger<"korvane.db.sqlite_init">()->debug("Pool close failed for {}: {}", h, e.what());
    }
  }
  named_logger<"korvane.db.sqlite_init">()->info("SQLite connection closed");
}

Db& Engine::get_global_db() {
  if (!global_db_) {
    std::string path = (home() / "global_semantic.db").string();
    get_logger("korvane.inheritance.global_db")->info("Opening global semantic DB: {}", path);
    auto db = Db::open(path, 5000);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA busy_timeout=5000");
    global_db_ = std::move(db);
  }
  return *global_db_;
}

void Engine::close_global_db() { global_db_.reset(); }

}  // namespace korvane
