// Working memory, tier 1: short-lived entries per project and session, in process memory
// only. Each project has its own WorkingMemoryStore (project.ext<>()), so one project's
// entries never reach another's recall, and it goes with the project's other state
// (reset_extensions after a restore or an annihilation). The store is bounded: an entry's
// content by WORKING_MEMORY_MAX_CONTENT_BYTES, a project's tier by entries and bytes,
// evicting the entries nearest to expiry first. It keeps each entry parsed, with the
// lower-cased content and its word list, so a query scores entries without reparsing them.
// Expiry uses the real wall clock (engine.clock()), never the warped engine clock.
// Engine-loop only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "memory/memory_records.h"

namespace korvane {

class Engine;
class Project;

inline constexpr double CLEANUP_INTERVAL = 30.0;
// Largest content of one working memory, in bytes (a larger one is refused).
inline constexpr size_t WORKING_MEMORY_MAX_CONTENT_BYTES = 1024 * 1024;
// A project's working tier holds at most this many entries and bytes (content and tags
// plus its word index); beyond either, the entries nearest to expiry are evicted.
inline constexpr size_t WORKING_MEMORY_MAX_ENTRIES = 1000;
inline constexpr size_t WORKING_MEMORY_MAX_BYTES = 32 * 1024 * 1024;

struct WorkingMemoryLimits {
  size_t max_content_bytes = WORKING_MEMORY_MAX_CONTENT_BYTES;
  size_t max_entries = WORKING_MEMORY_MAX_ENTRIES;
  size_t max_bytes = WORKING_MEMORY_MAX_BYTES;
};

// What the keyword score reads of a memory, computed once when it is stored.
struct WorkingMemoryTerms {
  explicit WorkingMemoryTerms(const WorkingMemory& memory);
  // Heap-held so that `words` (views into it) survive moves of the terms.
  std::unique_ptr<const std::string> lower_content;
  std::vector<std::string_view> words;  // distinct, sorted
  std::vector<std::string> lower_tags;
  double importance = 0.5;
  // Approximate bytes held, for the tier's byte bound.
  size_t bytes() const;
};

class WorkingMemoryStore {
 public:
  explicit WorkingMemoryStore(Project& project);
  WorkingMemoryStore(Engine& engine, WorkingMemoryLimits limits);

  // Stores (or replaces) the memory under `memory.id` for `ttl_seconds`, evicting expired
  // entries and then those nearest to expiry until the tier's bounds hold. Throws
  // ValidationError when the content exceeds max_content_bytes (nothing is stored).
  void store(const std::string& session_id, const WorkingMemory& memory, double ttl_seconds);
  // The entry; an expired entry is removed and gives nothing.
  std::optional<WorkingMemory> get(const std::string& session_id, const std::string& memory_id);
  // Every live entry of the session, newest created_at first.
  std::vector<WorkingMemory> get_all(const std::string& session_id);
  // Up to `limit` live entries of the session matching `query_text`, best score first (ties
  // newest first); a blank query gives the newest entries.
  std::vector<WorkingMemory> query(const std::string& session_id, const std::string& query_text,
                                   size_t limit);
  // -1 when absent; else the remaining whole seconds (truncated), at least 0.
  long get_ttl(const std::string& session_id, const std::string& memory_id);
  size_t count(const std::string& session_id);
  // Removes the session's entries; returns how many existed.
  size_t flush(const std::string& session_id);
  // Removes one entry (expired or not); false when the session holds no such entry.
  bool remove(const std::string& session_id, const std::string& memory_id);
  // Removes every expired entry; returns how many (also done on each use).
  size_t sweep_expired();
  // Entries and bytes held by the whole project tier.
  size_t total_entries() const { return by_expiry_.size(); }
  size_t total_bytes() const { return bytes_; }
  // Starts the periodic sweep (the project's background task "working_memory.cleanup")
  // unless it runs; stop_cleanup requests its stop. A store built without a project is
  // swept on use only.
  void start_cleanup();
  void stop_cleanup();

 private:
  using Key = std::pair<std::string, std::string>;  // session id, memory id
  struct Entry {
    WorkingMemory memory;
    WorkingMemoryTerms terms;
    double expires_at;
    size_t bytes;
    std::multimap<double, Key>::iterator expiry;
  };
  double now() const;
  void erase(std::map<Key, Entry>::iterator it);
  void evict_for(size_t incoming_bytes);

  Engine& engine_;
  Project* project_ = nullptr;
  WorkingMemoryLimits limits_;
  std::map<Key, Entry> entries_;
  std::multimap<double, Key> by_expiry_;
  size_t bytes_ = 0;
};

// The tier. All work on the given project's store and publish on the engine's event bus.
// wm_store throws ValidationError for content over WORKING_MEMORY_MAX_CONTENT_BYTES.
std::string wm_store(Project& project, const std::string& session_id, WorkingMemory memory);
std::optional<WorkingMemory> wm_get(Project& project, const std::string& session_id,
                                    const std::string& memory_id);
// Newest created_at first.
std::vector<WorkingMemory> wm_get_all(Project& project, const std::string& session_id);
std::vector<WorkingMemory> wm_query(Project& project, const std::string& session_id,
                                    const std::string& query_text, size_t limit = 10);
size_t wm_flush(Project& project, const std::string& session_id);
// Removes one entry of the session; false when there is none.
bool wm_remove(Project& project, const std::string& session_id, const std::string& memory_id);
long wm_get_ttl(Project& project, const std::string& session_id, const std::string& memory_id);
size_t wm_count(Project& project, const std::string& session_id);

// Throws ValidationError when `content` is longer than `max_bytes`.
void wm_check_content(std::string_view content,
                      size_t max_bytes = WORKING_MEMORY_MAX_CONTENT_BYTES);

// The keyword score of one record against a query (0 when nothing matches).
double wm_score(const WorkingMemory& memory, const std::string& query_text);

}  // namespace korvane
