// Engine and Project: the process-wide and per-project state of the memory engine,
// built explicitly (by main() with real pieces, by tests with a temp home and fakes)
// instead of hidden globals. Everything here lives on the engine loop thread.
//
// Subsystems attach their own state without this header knowing them:
//   engine.ext<T>()   constructs T(Engine&) on first use (e.g. the event bus, metrics);
//   project.ext<T>()  constructs T(Project&) on first use (keys, ledger head, caches);
//   engine.service<T>() returns an outside-world seam installed with set_service
//   (HttpClient, CredentialStore, Embedder, ...).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/sqlite.h"
#include "base/wal_checkpointer.h"
#include "foundation/settings.h"

namespace korvane {

class Engine;

namespace detail {
// Ordered, type-keyed storage of lazily built extension objects; destroyed newest first.
class ExtensionSlots {
 public:
  ~ExtensionSlots() { clear(); }
  void clear() {
    while (!order_.empty()) {
      slots_.erase(order_.back());
      order_.pop_back();
    }
  }
  template <class T, class Make>
  T& get(Make&& make) {
    auto key = std::type_index(typeid(T));
    auto it = slots_.find(key);
    if (it != slots_.end()) return *static_cast<T*>(it->second.get());
    std::unique_ptr<T> obj = make();
    T* raw = obj.get();
    slots_.emplace(key, std::unique_ptr<void, void (*)(void*)>(
                            obj.release(), [](void* p) { delete static_cast<T*>(p); }));
    order_.push_back(key);
    return *raw;
  }
  template <class T>
  void set(std::unique_ptr<T> obj) {
    auto key = std::type_index(typeid(T));
    if (slots_.count(key)) {
      slots_.erase(key);
      std::erase(order_, key);
    }
    slots_.emplace(key, std::unique_ptr<void, void (*)(void*)>(
                            obj.release(), [](void* p) { delete static_cast<T*>(p); }));
    order_.push_back(key);
  }
  template <class T>
  T* find() {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::unique_ptr<void, void (*)(void*)>> slots_;
  std::vector<std::type_index> order_;
};
}  // namespace detail

// One project (one workspace): its database connection and per-project state.
class Project {
 public:
  Project(Engine& engine, std::string hash);
  ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const std::string& hash() const { return hash_; }
  Engine& engine() { return engine_; }
  // <home>/projects/<hash>, created (0700) on demand.
  std::filesystem::path dir() const;
  std::filesystem::path db_path() const;
  // The project's connection, opened (with its pragmas) on first use. Throws SqliteError;
  // for a file that is not a database (is_damaged_file) the error names the file, which
  // is left as it is, and every later call tries again and answers the same.
  Db& db();
  bool db_open() const { return db_ != nullptr; }
  // Closes the connection (close_db); the next db() reopens it.
  void close_db();
  // Whether init_database ran on this project in this process.
  bool initialized() const { return initialized_; }
  void mark_initialized() { initialized_ = true; }

  template <class T>
  T& ext() {
    return ext_.get<T>([this] { return std::make_unique<T>(*this); });
  }
  template <class T>
  T* find_ext() {
    return ext_.template find<T>();
  }
  // Drops all per-project state (after a restore or an annihilation).
  void reset_extensions() { ext_.clear(); }

 private:
  Engine& engine_;
  std::string hash_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<WalCheckpointer> checkpointer_;  // stopped before db_ closes
  bool initialized_ = false;
  detail::ExtensionSlots ext_;
};

struct EngineOptions {
  std::filesystem::path home;  // the engine home (~/.korvane)
  std::string default_cwd;     // KORVANE_PROJECT_CWD, else the working directory
  Settings settings;
  Clock* clock = nullptr;  // defaults to a SystemClock owned by the engine
  size_t worker_threads = 2;
};

class Engine {
 public:
  Engine(EngineOptions options, boost::asio::any_io_executor loop);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The default EngineOptions of this process: home from $HOME, default project from
  // KORVANE_PROJECT_CWD or the working directory, settings from the environment.
  // Throws ConfigError on an unconvertible environment value.
  static EngineOptions options_from_environment();

  const Settings& get_settings() const { return options_.settings; }
  Clock& clock() { return *clock_; }
  EngineClock& engine_clock() { return engine_clock_; }
  boost::asio::any_io_executor loop() const { return loop_; }
  boost::asio::thread_pool& pool() { return pool_; }
  size_t worker_threads() const { return options_.worker_threads; }

  // The home directory, created (0700) on demand.
  const std::filesystem::path& home();
  std::filesystem::path projects_dir();
  const std::string& default_cwd() const { return options_.default_cwd; }
  const std::string& default_project_hash() const { return default_hash_; }

  // The pooled project for a hash (16 lower-case hex, validated by the caller); at most one
  // per hash. Opening its database happens on first db().
  Project& project(const std::string& hash);
  Project& default_project() { return project(default_hash_); }
  // Every project opened in this process.
  std::vector<Project*> open_projects();
  // close_db(): closes every project connection.
  void close_all_dbs();

  // The global pool database, opened on first use; close_global_db() closes it.
  Db& get_global_db();
  void close_global_db();

  template <class T>
  T& ext() {
    return ext_.get<T>([this] { return std::make_unique<T>(*this); });
  }
  template <class T>
  T* find_ext() {
    return ext_.template find<T>();
  }
  // Outside-world seams: main() and tests install them; service() throws Error when absent.
  template <class T>
  void set_service(std::unique_ptr<T> impl) {
    services_.set<T>(std::move(impl));
  }
  template <class T>
  T& service() {
    T* p = services_.find<T>();
    if (!p) throw Error(std::string("service not installed: ") + typeid(T).name());
    return *p;
  }
  template <class T>
  T* find_service() {
    return services_.find<T>();
  }

 private:
  EngineOptions options_;
  std::unique_ptr<Clock> owned_clock_;
  Clock* clock_;
  EngineClock engine_clock_;
  boost::asio::any_io_executor loop_;
  boost::asio::thread_pool pool_;
  std::string default_hash_;
  bool home_ready_ = false;
  std::map<std::string, std::unique_ptr<Project>> projects_;
  std::unique_ptr<Db> global_db_;
  detail::ExtensionSlots services_;
  detail::ExtensionSlots ext_;
};

}  // namespace korvane
