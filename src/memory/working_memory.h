// Working memory, tier 1: short-lived entries per session, in process memory only.
// WorkingMemoryStore is the process-wide expiring key-value store (engine.ext<>()); the tier
// functions turn WorkingMemory records into entries, derive lifetimes from importance,
// score keyword queries and publish events. Expiry uses the real wall clock
// (engine.clock()), never the warped engine clock. Engine-loop only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "memory/memory_records.h"

namespace korvane {

class Engine;

inline constexpr double CLEANUP_INTERVAL = 30.0;

class WorkingMemoryStore {
 public:
  explicit WorkingMemoryStore(Engine& engine);

  void store(const std::string& session_id, const std::string& memory_id, const Json& data,
             double ttl_seconds);
  // The entry's data; an expired entry is removed and gives nothing.
  std::optional<Json> get(const std::string& session_id, const std::string& memory_id);
  // Every live entry of the session (expired ones met on the way are removed).
  std::vector<Json> get_all(const std::string& session_id);
  // -1 when absent; else the remaining whole seconds (truncated), at least 0.
  long get_ttl(const std::string& session_id, const std::string& memory_id);
  size_t count(const std::string& session_id);
  // Removes the session's entries; returns how many existed.
  size_t flush(const std::string& session_id);
  // Removes every expired entry; returns how many (the cleanup task's sweep).
  size_t sweep_expired();
  // Starts the periodic sweep (the engine's background task "working_memory.cleanup") unless
  // it runs; stop_cleanup requests its stop.
  void start_cleanup();
  void stop_cleanup();

 private:
  double now() const;
  Engine& engine_;
  std::map<std::pair<std::string, std::string>, std::pair<Json, double>> entries_;
  std::map<std::string, std::set<std::string>> sessions_;
};

// The tier. All take the engine whose store and event bus they use.
std::string wm_store(Engine& engine, const std::string& session_id, WorkingMemory memory);
std::optional<WorkingMemory> wm_get(Engine& engine, const std::string& session_id,
                                    const std::string& memory_id);
// Newest created_at first.
std::vector<WorkingMemory> wm_get_all(Engine& engine, const std::string& session_id);
std::vector<WorkingMemory> wm_query(Engine& engine, const std::string& session_id,
                                    const std::string& query_text, size_t limit = 10);
size_t wm_flush(Engine& engine, const std::string& session_id);
long wm_get_ttl(Engine& engine, const std::string& session_id, const std::string& memory_id);
size_t wm_count(Engine& engine, const std::string& session_id);

// The keyword score of one record against a query (0 when nothing matches).
double wm_score(const WorkingMemory& memory, const std::string& query_text);

}  // namespace korvane
