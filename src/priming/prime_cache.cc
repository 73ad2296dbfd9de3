/*
 * Keeps a per-project cache of each user's primed context with a sliding expiry, and fills it from
 * episodic memories and the semantic profile, either by the user's relevance alone or by
 * similarity to a context hint's embedding. Each store is guarded by a generation number: a
 * priming reads the user's generation before its awaited reads and stores only if no invalidation
 * changed it meanwhile, reading again up to kMaxReadAttempts times. Stored ids are added to an
 * engine-wide utilization record that later compares them with recalled ids. A context priming can
 * also run as a project background task.
 */
#include "priming/prime_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/background_tasks.h"
#include "foundation/events.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "memory/semantic_store.h"

namespace korvane::priming {

namespace asio = boost::asio;

namespace {

// A priming whose reads an invalidation overtook reads again, at most this many times.
constexpr int kMaxReadAttempts = 3;

// One counter is shared by every cache in the process, so a value handed out is never given again,
// even to a cache rebuilt for the same project; a store carrying an older value cannot match.
std::atomic<uint64_t> g_generation{0};
uint64_t next_generation() { return ++g_generation; }

std::chrono::system_clock::time_point now(Project& project) {
  return project.engine().clock().wall_now();
}

std::chrono::system_clock::time_point expiry_from(Project& project) {
  // The expiry is pmp_cache_ttl seconds after the clock's wall time; with a TTL of 600 an entry
  // lives ten minutes past now.
  return now(project) + std::chrono::seconds(project.engine().get_settings().pmp_cache_ttl);
}

std::string now_iso(Project& project) { return iso_format(DateTime::from_system(now(project))); }

void mark_all_primed(Engine& engine, const PrimedContext& context) {
  std::vector<std::string> ids;
  ids.reserve(context.episodic.size() + context.semantic.size());
  for (const auto& m : context.episodic) ids.push_back(m.id);
  for (const auto& m : context.semantic) ids.push_back(m.id);
  // Both episodic and semantic ids count as primed for the utilization ratio.
  prime_utilization(engine).mark_primed_ids(ids);
}

PrimingResult result_for(const std::string& user_id, const std::string& trigger, size_t episodic,
                         size_t semantic, bool primed) {
  PrimingResult r;
  r.user_id = user_id;
  r.trigger = trigger;
  r.primed = primed;
  // Counts are filled only for a successful priming; otherwise they keep their defaults.
  if (primed) {
    r.episodic_count = static_cast<int64_t>(episodic);
    r.semantic_count = static_cast<int64_t>(semantic);
    r.total_primed = r.episodic_count + r.semantic_count;
  }
  return r;
}

enum class Stored { kNothingToPrime, kOvertaken, kStored };

// The end of every priming: stores what was read under the generation seen before reading,
// unless there is nothing or an invalidation overtook the reads, and marks the ids primed.
Stored store_read(Project& project, const std::string& user_id, uint64_t seen,
                  PrimedContext& context, const std::string& trigger,
                  std::optional<std::string> hint) {
  PrimeCache& cache = project.ext<PrimeCache>();
  // The test hook runs between the reads and the store, which lets a test invalidate inside that
  // window.
  if (cache.after_read_for_testing) cache.after_read_for_testing();
  // An empty read stores nothing and marks nothing primed.
  if (context.episodic.empty() && context.semantic.empty()) return Stored::kNothingToPrime;
  context.primed_at = now_iso(project);
  context.trigger = trigger;
  context.context_hint = std::move(hint);
  // On a generation mismatch nothing is stored and no id is marked primed.
  if (!cache.store_if_current(user_id, seen, {context, expiry_from(project)})) {
    named_logger<"korvane.pmp.primer">()->debug(
        "Priming of user {} overtaken by an invalidation; reading again", user_id);
    return Stored::kOvertaken;
  }
  mark_all_primed(project.engine(), context);
  return Stored::kStored;
}

}  // namespace

// --- PrimeCache ---------------------------------------------------------------------------

PrimeCache::PrimeCache(Project& project) : project_(project), epoch_(next_generation()) {}

PrimeCache::Entry* PrimeCache::live(const std::string& user_id) {
  auto it = entries_.find(user_id);
  if (it == entries_.end()) return nullptr;
  // The test is strict, so an entry at exactly its expiry is still live; expired entries are
  // erased on lookup.
  if (now(project_) > it->second.expiry) {
    entries_.erase(it);
    return nullptr;
  }
  return &it->second;
}

uint64_t PrimeCache::generation(const std::string& user_id) const {
  auto it = generations_.find(user_id);
  // Taking the larger value lets invalidate_all, which sets a fresh epoch, outdate every reading
  // taken before it, for every user.
  return it == generations_.end() ? epoch_ : std::max(epoch_, it->second);
}

bool PrimeCache::store_if_current(const std::string& user_id, uint64_t seen, Entry entry) {
  // A reading taken before any invalidate or invalidate_all since then holds a smaller value and
  // is refused.
  if (generation(user_id) != seen) return false;
  entries_.insert_or_assign(user_id, std::move(entry));
  return true;
}

void PrimeCache::invalidate(const std::string& user_id) {
  // Dropping the entry alone would let a priming already in flight store stale data; the new
  // generation makes that store fail.
  entries_.erase(user_id);
  generations_[user_id] = next_generation();
}

void PrimeCache::invalidate_all() {
  entries_.clear();
  generations_.clear();
  // The fresh epoch is above every value handed out before, so every priming in flight on this
  // project is overtaken.
  epoch_ = next_generation();
}

// --- PrimeUtilization ---------------------------------------------------------------------

void PrimeUtilization::mark_primed_ids(const std::vector<std::string>& ids) {
  // Ids are held in a set, so a repeated id counts once.
  primed_.insert(ids.begin(), ids.end());
}

void PrimeUtilization::mark_recalled_from_prime(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // Only ids already primed count as recalls, so recalled stays a subset of primed and the ratio
    // stays between 0 and 1.
    if (primed_.count(id)) recalled_.insert(id);
  }
}

double PrimeUtilization::get_prime_utilization() const {
  // Answers 0 instead of dividing by zero when nothing was primed. With 4 primed and 1 recalled
  // the ratio is 0.25.
  if (primed_.empty()) return 0.0;
  return static_cast<double>(recalled_.size()) / static_cast<double>(primed_.size());
}

PrimeUtilization& prime_utilization(Engine& engine) { return engine.ext<PrimeUtilization>(); }
double get_prime_utilization(Engine& engine) {
  return prime_utilization(engine).get_prime_utilization();
}

// --- Operations ---------------------------------------------------------------------------

bool check_if_primed(Project& project, const std::string& user_id) {
  return project.ext<PrimeCache>().live(user_id) != nullptr;
}

std::optional<PrimedContext> get_primed_context(Project& project, const std::string& user_id) {
  PrimeCache::Entry* entry = project.ext<PrimeCache>().live(user_id);
  if (!entry) return std::nullopt;
  // Reading slides the expiry forward, so a prime that keeps being read stays live.
  entry->expiry = expiry_from(project);
  return entry->context;  // a copy: readers never change the cache
}

void invalidate_prime(Project& project, const std::string& user_id) {
  project.ext<PrimeCache>().invalidate(user_id);
  named_logger<"korvane.pmp.primer">()->debug("Invalidated prime cache for user {}", user_id);
}

void invalidate_project_primes(Project& project) {
  project.ext<PrimeCache>().invalidate_all();
  named_logger<"korvane.pmp.primer">()->debug("Invalidated prime cache of project {}",
                                              project.hash());
}

asio::awaitable<PrimingResult> prime_for_user(Project& project, std::string user_id,
                                              std::string trigger) {
  const Settings& settings = project.engine().get_settings();
  // A cache hit refreshes the TTL and reports primed with zero counts and from_cache set, without
  // reading anything.
  if (PrimeCache::Entry* entry = project.ext<PrimeCache>().live(user_id)) {
    entry->expiry = expiry_from(project);
    named_logger<"korvane.pmp.primer">()->debug("User {} already primed (cache hit, TTL refreshed)",
                                                user_id);
    PrimingResult r = result_for(user_id, trigger, 0, 0, true);
    r.from_cache = true;
    co_return r;
  }

  // Each attempt rereads everything; after kMaxReadAttempts overtaken attempts the result is not
  // primed.
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    // The cache is looked up again after every suspension: the project's state may have
    // been dropped and rebuilt meanwhile.
    uint64_t seen = project.ext<PrimeCache>().generation(user_id);
    PrimedContext context;
    context.episodic = co_await episodic::get_user_memories(
        project, user_id, "episodic", settings.pmp_max_episodic, settings.pmp_relevance_threshold);
    context.semantic = co_await semantic::get_user_profile(project, user_id);
    Stored outcome = store_read(project, user_id, seen, context, trigger, std::nullopt);
    // When both reads come back empty, the answer is not primed, without a retry.
    if (outcome == Stored::kNothingToPrime) co_return result_for(user_id, trigger, 0, 0, false);
    if (outcome == Stored::kOvertaken) continue;
    size_t ne = context.episodic.size(), ns = context.semantic.size();
    // Unlike prime_for_context, this path publishes MEMORY_PRIMED on the engine's event bus.
    publish_event(project.engine(), event_type::MEMORY_PRIMED,
                  Json{{"user_id", user_id},
                       {"episodic_count", ne},
                       {"semantic_count", ns},
                       {"trigger", trigger}});
    named_logger<"korvane.pmp.primer">()->info(
        "Primed user {}: {} episodic, {} semantic (trigger={})", user_id, ne, ns, trigger);
    co_return result_for(user_id, trigger, ne, ns, true);
  }
  co_return result_for(user_id, trigger, 0, 0, false);
}

asio::awaitable<PrimingResult> prime_for_context(Project& project, std::string user_id,
                                                 std::string context_hint, std::string trigger) {
  Engine& engine = project.engine();
  const Settings& settings = engine.get_settings();
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    uint64_t seen = project.ext<PrimeCache>().generation(user_id);
    // When no embedding is produced, every similarity is 0.0, which passes only a threshold below
    // zero.
    std::optional<Embedding> hint_vector =
        co_await engine.ext<EmbeddingService>().generate_embedding(context_hint);
    std::vector<EpisodicMemory> candidates = co_await episodic::get_user_memories(
        project, user_id, "episodic", CONTEXT_CANDIDATES, CONTEXT_MIN_RELEVANCE);

    std::vector<std::pair<double, size_t>> kept;  // similarity, candidate index
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Candidates without an embedding are never kept.
      if (!candidates[i].embedding) continue;
      double similarity =
          hint_vector ? cosine_similarity(*hint_vector, *candidates[i].embedding) : 0.0;
      if (similarity > settings.pmp_relevance_threshold) {
        candidates[i].metadata["context_similarity"] = similarity;
        kept.emplace_back(similarity, i);
      }
    }
    // Most similar first; the stable sort keeps candidate order among equal similarities.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (kept.size() > CONTEXT_MAX_EPISODIC) kept.resize(CONTEXT_MAX_EPISODIC);

    PrimedContext context;
    // Moving out of candidates is harmless because the vector is rebuilt on each attempt.
    for (const auto& [similarity, i] : kept) context.episodic.push_back(std::move(candidates[i]));
    context.semantic = co_await semantic::get_user_profile(project, user_id);
    // The hint is stored with the context, unlike prime_for_user, which stores none.
    Stored outcome = store_read(project, user_id, seen, context, trigger, context_hint);
    if (outcome == Stored::kNothingToPrime) co_return result_for(user_id, trigger, 0, 0, false);
    if (outcome == Stored::kOvertaken) continue;
    size_t ne = context.episodic.size(), ns = context.semantic.size();
    named_logger<"korvane.pmp.primer">()->info(
        "Context-primed user {} for a hint of {} characters: {} episodic, {} semantic", user_id,
        cp_len(context_hint), ne, ns);
    co_return result_for(user_id, trigger, ne, ns, true);
  }
  co_return result_for(user_id, trigger, 0, 0, false);
}

void start_background_context_prime(Project& project, std::string user_id, std::string context_hint,
                                    std::string trigger) {
  // Owned by the project's background work: dropped with the project's state, and stopped
  // before the project goes. Everything but the project is captured by value.
  Project* owner = &project;
  // The lambda captures the project by pointer and the strings by value, so the task does not
  // depend on the caller's arguments.
  project_tasks(project).spawn(
      "context_priming",
      [owner, user = std::move(user_id), hint = std::move(context_hint),
       trigger = std::move(trigger)](TaskToken token) -> asio::awaitable<void> {
        // The stop token is checked only before starting; a later stop request does not cut this
        // priming short.
        if (token.stop_requested()) co_return;
        try {
          co_await prime_for_context(*owner, user, hint, trigger);
        } catch (const std::exception& e) {
          named_logger<"korvane.pmp.primer">()->debug("Background priming failed: {}", e.what());
        }
      });
}

}  // namespace korvane::priming
