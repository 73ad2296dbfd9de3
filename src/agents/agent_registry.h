// The agent registry: the per-user SQLite file <home>/agent_registry.db in which every
// engine instance on this machine announces itself (id, product, pid, bridge port,
// project, access token, heartbeat), so that its peers can find and call it.
//
// Every operation opens its own connection (WAL, 5 s busy wait, foreign keys on), creates
// the table and indexes when missing, does its work, commits and closes, also on failure;
// nothing is cached between operations except the file's path. The object holds no other
// state, so its operations may run on any thread (callers run them on the worker pool).
// Database failures (a lock held past the busy wait, a damaged file) throw SqliteError.
//
// The file and its -wal and -shm companions are created owner-only (0600) inside the
// owner-only home: each row holds a live access token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_writer.h"

namespace korvane {
class Engine;
class Db;
}  // namespace korvane

namespace korvane::agents {

// Stored names: the table, its columns and indexes must not change (other instances of
// other versions read the same file).
inline constexpr const char* REGISTRY_FILE = "agent_registry.db";

// The capabilities stored when a registration names none.
inline const std::vector<std::string> DEFAULT_CAPABILITIES = {"recall", "remember", "receipt",
                                                              "status"};
// The heartbeat age past which a row of a dead process is removed, and past which a peer is
// no longer contacted.
inline constexpr double STALE_AGE_SECONDS = 60.0;

// One registered instance as handed to callers: every column but the access token, which
// never leaves the registry except as the return value of registration.
struct AgentRecord {
  std::string agent_id;
  std::string product_type;
  int64_t pid = 0;
  int64_t port = 0;
  std::string project_hash;
  std::string project_name;
  std::vector<std::string> capabilities;  // an unparseable stored list reads as empty
  std::string started_at;
  std::string last_heartbeat;
  std::string version;

  // {agent_id, product_type, pid, port, project_hash, project_name, capabilities,
  //  started_at, last_heartbeat, version}
  Json to_json() const;
};

// Seconds between `heartbeat` (ISO 8601; one without offset counts as UTC) and `now`;
// an unparseable heartbeat is `max_age + 1` old.
double heartbeat_age_seconds(const std::string& heartbeat,
                             std::chrono::system_clock::time_point now, double max_age);

// Whether a peer may be contacted: its heartbeat is at most `max_age` seconds old and its
// process is alive. A row that only survives the clean-up (fresh heartbeat, dead process,
// or a live process with a long-silent heartbeat whose id may have been reused) is not.
bool is_contactable(const AgentRecord& record, std::chrono::system_clock::time_point now,
                    double max_age = STALE_AGE_SECONDS);

class AgentRegistry {
 public:
  // The registry of the engine's home (<home>/agent_registry.db), timed by its clock.
  explicit AgentRegistry(Engine& engine);
  // A registry at `path` timed by `clock` (which must outlive it and be safe on the threads
  // the operations run on).
  AgentRegistry(std::filesystem::path path, Clock& clock);

  const std::filesystem::path& path() const { return path_; }

  // Runs the stale clean-up, then inserts (or replaces) the row of `agent_id` with a fresh
  // access token, started_at and last_heartbeat both now, and `capabilities` (the default
  // list when none or an empty list is given). Logs "Registered agent ...". Returns the
  // token.
  std::string register_agent(
      const std::string& agent_id, const std::string& product_type, int64_t pid, int64_t port,
      const std::string& project_hash, const std::string& project_name = "",
      const std::optional<std::vector<std::string>>& capabilities = std::nullopt,
      const std::string& version = "");
  // Removes the row (logs "Deregistered agent ...").
  void deregister_agent(const std::string& agent_id);
  // Sets last_heartbeat of the row to now; a missing row is not re-created.
  void heartbeat(const std::string& agent_id);
  // Runs the stale clean-up, then answers the rows (of `project_hash` when one is given and
  // not empty), newest registration first, without the row of `exclude_agent_id`.
  std::vector<AgentRecord> get_peers(
      const std::optional<std::string>& project_hash = std::nullopt,
      const std::optional<std::string>& exclude_agent_id = std::nullopt);
  // Removes every row whose heartbeat is older than `max_age_seconds` AND whose process is
  // dead; a live process or a fresh heartbeat keeps its row. Returns how many went.
  int cleanup_stale(double max_age_seconds = STALE_AGE_SECONDS);
  // Whether `auth_token` is the stored token of `agent_id` (compared in constant time);
  // false for an empty id or token or an unknown agent.
  bool verify_peer(const std::string& agent_id, const std::string& auth_token);
  // verify_peer, answering the caller's record when the credentials hold (nullopt
  // otherwise), so that a server can check who the caller is (its project, its product)
  // from the registry rather than from what the caller claims.
  std::optional<AgentRecord> verify_peer_record(const std::string& agent_id,
                                                const std::string& auth_token);
  // The row of `agent_id`, or nullopt. No clean-up runs.
  std::optional<AgentRecord> get_agent_info(const std::string& agent_id);

 private:
  std::unique_ptr<Db> open();
  int cleanup_in(Db& db, double max_age_seconds);
  std::string now_iso();

  std::filesystem::path path_;
  Clock& clock_;
};

}  // namespace korvane::agents
