// The prime cache: per project and user, a pre-loaded set of episodic and semantic memories
// that a recall can answer from instead of searching the tiers. Priming fills an entry with
// the user's most relevant memories (prime_for_user) or with those closest to a context
// hint (prime_for_context). An entry lives `pmp_cache_ttl` seconds (settings are read on
// every call) after its priming or its latest read: it is live while now <= expiry, and
// removed as soon as it is found expired. Times come from engine.clock().wall_now().
//
// Invalidation wins over a priming in flight: each key carries a generation that every
// invalidation bumps, and a priming stores what it read only when the generation it saw
// before reading is unchanged (otherwise it reads again). So a memory stored while a
// priming reads is never hidden behind a stale entry that every hit keeps alive.
//
// Per project (project.ext<PrimeCache>()), plus one process-wide utilization record
// (engine.ext<PrimeUtilization>()). Engine-loop only; maps change without awaiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "memory/memory_records.h"

namespace korvane::priming {

// Triggers (reported, and published in "memory_primed"; stored nowhere).
inline constexpr const char* TRIGGER_MANUAL = "manual";
inline constexpr const char* TRIGGER_CONTEXT_HINT = "context_hint";
inline constexpr const char* TRIGGER_AUTO_RECALL = "auto_recall";
inline constexpr const char* TRIGGER_BACKGROUND = "background_prediction";

// A context prime keeps the memories more similar to the hint than the threshold, at most
// this many, chosen among this many candidates of relevance at least CONTEXT_MIN_RELEVANCE.
inline constexpr size_t CONTEXT_MAX_EPISODIC = 15;
inline constexpr int64_t CONTEXT_CANDIDATES = 50;
inline constexpr double CONTEXT_MIN_RELEVANCE = 0.1;

struct PrimingResult {
  std::string user_id;
  bool primed = false;
  int64_t episodic_count = 0;
  int64_t semantic_count = 0;
  int64_t total_primed = 0;
  bool from_cache = false;
  std::string trigger = TRIGGER_MANUAL;
};

// What a read of a live entry hands out: fresh copies of the cached records, so a caller
// that changes them (recall writes similarities into their metadata) never changes the cache.
struct PrimedContext {
  std::vector<EpisodicMemory> episodic;
  std::vector<SemanticMemory> semantic;
  std::string primed_at;  // ISO 8601 with offset
  std::string trigger;
  std::optional<std::string> context_hint;  // none for user primes
};

class PrimeCache {
 public:
  explicit PrimeCache(Project& project);

  struct Entry {
    PrimedContext context;
    std::chrono::system_clock::time_point expiry;
  };

  // The live entry of `user_id` (an expired one is removed), or nullptr. Does not extend.
  Entry* live(const std::string& user_id);
  // The generation a priming must still see before it may store.
  uint64_t generation(const std::string& user_id) const;
  // Stores an entry unless `seen` is no longer the key's generation; true when stored.
  bool store_if_current(const std::string& user_id, uint64_t seen, Entry entry);
  // Removes the entry of `user_id` and bumps its generation.
  void invalidate(const std::string& user_id);
  // Removes every entry of the project and bumps every generation (stores, merges and
  // restores change what any user's entry would hold).
  void invalidate_all();
  // Number of entries held, live or not (tests, status).
  size_t size() const { return entries_.size(); }

  // Tests: runs after a priming has read its memories and before it tries to store them,
  // where an invalidation from another task can land while the reads are awaited.
  std::function<void()> after_read_for_testing;

 private:
  Project& project_;
  std::map<std::string, Entry> entries_;
  // Generations are drawn from one process-wide counter, so a cache rebuilt after its
  // project's state was dropped never repeats a generation a priming saw before.
  std::map<std::string, uint64_t> generations_;
  uint64_t epoch_;  // set by construction and invalidate_all; the floor of every generation
};

// Primed and recalled-primed memory ids of the process (ids are unique across projects).
// Both sets only grow.
class PrimeUtilization {
 public:
  explicit PrimeUtilization(Engine&) {}
  void mark_primed_ids(const std::vector<std::string>& ids);
  // Adds the ids that were primed; others are ignored.
  void mark_recalled_from_prime(const std::vector<std::string>& ids);
  // recalled-primed / primed, 0.0 when nothing was primed.
  double get_prime_utilization() const;

 private:
  std::unordered_set<std::string> primed_;
  std::unordered_set<std::string> recalled_;
};

// Whether a live entry exists for `user_id` in `project`. Does not extend it.
bool check_if_primed(Project& project, const std::string& user_id);

// A live entry: extends it by `pmp_cache_ttl` and answers copies; nothing otherwise.
std::optional<PrimedContext> get_primed_context(Project& project, const std::string& user_id);

// Removes the user's entry; a priming in flight for it will not store what it read.
void invalidate_prime(Project& project, const std::string& user_id);
// The same for every user of the project (after a store, a merge or a restore).
void invalidate_project_primes(Project& project);

// With a live entry: extends it and answers primed, from_cache, counts 0 (content not
// refreshed). Otherwise loads the user's live episodic memories of relevance at least
// `pmp_relevance_threshold` (best first, at most `pmp_max_episodic`) and the user's semantic
// profile; stores them unless both are empty; marks their ids primed; publishes
// "memory_primed". Throws on database or decryption-engine failure; nothing is stored then.
boost::asio::awaitable<PrimingResult> prime_for_user(Project& project, std::string user_id,
                                                     std::string trigger = TRIGGER_MANUAL);

// Embeds the hint (no model: every similarity is 0.0), keeps up to 15 of the user's 50 best
// live memories (relevance >= 0.1) whose similarity is strictly above the threshold, most
// similar first (written into metadata.context_similarity), plus the semantic profile, and
// replaces the entry unless both lists are empty. No event is published. The hint never
// reaches a log line (it may be a recall's query text); only its length does.
boost::asio::awaitable<PrimingResult> prime_for_context(Project& project, std::string user_id,
                                                        std::string context_hint,
                                                        std::string trigger = TRIGGER_CONTEXT_HINT);

// The process's utilization record and its figure.
PrimeUtilization& prime_utilization(Engine& engine);
double get_prime_utilization(Engine& engine);

// Starts prime_for_context as a background task of the project (project_tasks): the
// caller does not wait, and failures are logged at debug level (without the hint) and go
// no further.
void start_background_context_prime(Project& project, std::string user_id, std::string context_hint,
                                    std::string trigger);

}  // namespace korvane::priming
