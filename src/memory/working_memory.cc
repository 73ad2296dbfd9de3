/*
 * Keeps each session's working memories in process memory with expiry and size limits, and scores
 * them against text queries. WorkingMemoryStore keys entries by (session id, memory id) in an
 * ordered map, so a session's entries lie together and are reached by lower_bound; a second index
 * ordered by expiry time lets sweeps and evictions begin at the entry nearest to expiry. Each
 * entry carries precomputed WorkingMemoryTerms, so scoring needs only substring checks and binary
 * searches. The wm_* functions reach the project's store extension and add events and log lines
 * around it.
 */
#include "memory/working_memory.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/background_tasks.h"
#include "foundation/events.h"

namespace korvane {

namespace {

// Start and stop address the periodic job by this name, so both must use the same one.
constexpr const char* kCleanupTask = "working_memory.cleanup";

}  // namespace

// The lowered content sits behind a unique_ptr because `words` holds views into it; moving the
// terms into an Entry moves the pointer, not the buffer, so the views stay valid where a moved
// std::string could relocate its characters.
WorkingMemoryTerms::WorkingMemoryTerms(const WorkingMemory& memory)
    : lower_content(std::make_unique<const std::string>(py_lower(memory.content))),
      words(py_split_views(*lower_content)),
      importance(memory.importance) {
  // Sorted and deduplicated so score can binary_search each query word and count a repeated
  // content word once.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  words.shrink_to_fit();
  lower_tags.reserve(memory.topic_tags.size());
  for (const auto& tag : memory.topic_tags) lower_tags.push_back(py_lower(tag));
}

// An estimate used for the size limit: lowered content bytes plus one view slot per distinct word
// plus the lowered tag bytes.
size_t WorkingMemoryTerms::bytes() const {
  size_t n = lower_content->size() + words.size() * sizeof(std::string_view);
  for (const auto& t : lower_tags) n += t.size();
  return n;
}

namespace {

// A query's lower-cased text and distinct words, computed once per query.
struct QueryTerms {
  explicit QueryTerms(const std::string& query_text)
      : lower(py_lower(query_text)), words(py_split_views(lower)) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
  }
  std::string lower;
  std::vector<std::string_view> words;
};

// The score is 3 if the whole lowered query occurs in the content, plus 2 times the share of
// distinct query words found, plus 1.5 per matching tag, all scaled by (0.5 + importance). For
// query "deploy plan" against "the deploy plan is ready" at importance 0.5: 3 + 2 * 2/2 = 5, times
// 1.0 gives 5; at importance 0 it gives 2.5.
double score(const WorkingMemoryTerms& m, const QueryTerms& q) {
  double score = 0.0;
  if (contains(*m.lower_content, q.lower)) score += 3.0;
  size_t overlap = 0;
  for (const auto& w : q.words) {
    overlap += std::binary_search(m.words.begin(), m.words.end(), w) ? 1 : 0;
  }
  // A query with no words has overlap 0, so the guard also keeps the division from running with a
  // zero divisor.
  if (overlap > 0) {
    score += 2.0 * static_cast<double>(overlap) / static_cast<double>(q.words.size());
  }
  for (const auto& t : m.lower_tags) {
    // A tag counts when either string contains the other, so tag "db" matches query "db migration"
    // and tag "deploy plan" matches query "plan".
    if (contains(q.lower, t) || contains(t, q.lower)) score += 1.5;
  }
  return score * (0.5 + m.importance);
}

}  // namespace

// Delegates with default limits and then records the project; start_cleanup needs that pointer to
// register the periodic job.
WorkingMemoryStore::WorkingMemoryStore(Project& project)
    : WorkingMemoryStore(project.engine(), WorkingMemoryLimits{}) {
  project_ = &project;
}

WorkingMemoryStore::WorkingMemoryStore(Engine& engine, WorkingMemoryLimits limits)
    : engine_(engine), limits_(limits) {}

double WorkingMemoryStore::now() const {
  // Wall-clock seconds as a double; every expires_at is in the same unit.
  return std::chrono::duration<double>(engine_.clock().wall_now().time_since_epoch()).count();
}

// Every removal goes through here, keeping the byte total, the expiry index and the map in step.
void WorkingMemoryStore::erase(std::map<Key, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  by_expiry_.erase(it->second.expiry);
  entries_.erase(it);
}

void WorkingMemoryStore::evict_for(size_t incoming_bytes) {
  // Expired entries go first, then live ones nearest to expiry, until one more entry fits in
  // max_entries and the incoming bytes fit in max_bytes; the loop stops when the index is empty,
  // so an entry larger than max_bytes is still stored.
  sweep_expired();
  size_t evicted = 0;
  while (!by_expiry_.empty() && (by_expiry_.size() + 1 > limits_.max_entries ||
                                 bytes_ + incoming_bytes > limits_.max_bytes)) {
    erase(entries_.find(by_expiry_.begin()->second));
    ++evicted;
  }
  if (evicted) {
    named_logger<"korvane.db.memory_store">()->info(
        "Working memory full: evicted {} entries nearest to expiry", evicted);
  }
}

void WorkingMemoryStore::store(const std::string& session_id, const WorkingMemory& memory,
                               double ttl_seconds) {
  // Checked before anything changes, so an oversized replacement leaves the old entry in place.
  wm_check_content(memory.content, limits_.max_content_bytes);
  Key key{session_id, memory.id};
  // The old copy of the same id is removed first, so its bytes and expiry do not push out other
  // entries and the id is never indexed twice.
  if (auto old = entries_.find(key); old != entries_.end()) erase(old);
  WorkingMemoryTerms terms(memory);
  // For 100 ASCII bytes with 20 distinct words and no tags, where a string_view is 16 bytes: 100 +
  // (100 + 20 * 16) = 520 bytes counted.
  const size_t bytes = memory.content.size() + terms.bytes();
  evict_for(bytes);
  // A TTL of zero or below gives an expiry already reached; the entry survives a sweep at that
  // exact instant and goes at the next one.
  const double expires_at = now() + ttl_seconds;
  auto expiry = by_expiry_.emplace(expires_at, key);
  entries_.emplace(key, Entry{memory, std::move(terms), expires_at, bytes, expiry});
  bytes_ += bytes;
  named_logger<"korvane.db.memory_store">()->debug("Working memory stored: {}/{} (TTL={}s)",
                                                   session_id, memory.id,
                                                   static_cast<long long>(ttl_seconds));
}

std::optional<WorkingMemory> WorkingMemoryStore::get(const std::string& session_id,
                                                     const std::string& memory_id) {
  auto it = entries_.find({session_id, memory_id});
  if (it == entries_.end()) return std::nullopt;
  // Expiry is checked lazily here; the comparison is strict, so an entry read at exactly its
  // expiry instant is still returned.
  if (now() > it->second.expires_at) {
    erase(it);
    return std::nullopt;
  }
  return it->second.memory;
}

std::vector<WorkingMemory> WorkingMemoryStore::get_all(const std::string& session_id) {
  // Sweeps first so expired entries are not returned; lower_bound with an empty id lands on the
  // session's first key.
  sweep_expired();
  std::vector<WorkingMemory> out;
  for (auto it = entries_.lower_bound({session_id, ""});
       it != entries_.end() && it->first.first == session_id; ++it) {
    out.push_back(it->second.memory);
  }
  // Newest first; the sort is stable, so equal created_at times keep memory-id order.
  std::stable_sort(out.begin(), out.end(), [](const WorkingMemory& a, const WorkingMemory& b) {
    return a.created_at.micros > b.created_at.micros;
  });
  return out;
}

std::vector<WorkingMemory> WorkingMemoryStore::query(const std::string& session_id,
                                                     const std::string& query_text, size_t limit) {
  sweep_expired();
  std::vector<const Entry*> live;
  for (auto it = entries_.lower_bound({session_id, ""});
       it != entries_.end() && it->first.first == session_id; ++it) {
    live.push_back(&it->second);
  }
  std::stable_sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) {
    return a->memory.created_at.micros > b->memory.created_at.micros;
  });
  std::vector<WorkingMemory> out;
  // A blank query returns the newest `limit` entries without scoring.
  if (py_strip(query_text).empty()) {
    for (size_t i = 0; i < live.size() && i < limit; ++i) out.push_back(live[i]->memory);
    return out;
  }
  const QueryTerms q(query_text);
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < live.size(); ++i) {
    const double s = score(live[i]->terms, q);
    // Only positive scores are kept, and the stable sort leaves equal scores in newest-first
    // order.
    if (s > 0) scored.emplace_back(s, i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < scored.size() && i < limit; ++i) {
    out.push_back(live[scored[i].second]->memory);
  }
  return out;
}

long WorkingMemoryStore::get_ttl(const std::string& session_id, const std::string& memory_id) {
  auto it = entries_.find({session_id, memory_id});
  if (it == entries_.end()) return -1;
  // An unknown id gives -1; an entry past expiry but not yet swept gives 0; 4.9 seconds left gives
  // 4.
  double remaining = it->second.expires_at - now();
  return std::max(0L, static_cast<long>(std::trunc(remaining)));
}

size_t WorkingMemoryStore::count(const std::string& session_id) {
  // Counts live entries only, through get_all's sweep, at the cost of copying the session's
  // memories.
  return get_all(session_id).size();
}

size_t WorkingMemoryStore::flush(const std::string& session_id) {
  // Expiry is not checked, so expired entries not yet swept are counted as flushed too.
  size_t deleted = 0;
  auto it = entries_.lower_bound({session_id, ""});
  while (it != entries_.end() && it->first.first == session_id) {
    // The successor is taken before erase, which invalidates `it`.
    auto next = std::next(it);
    erase(it);
    it = next;
    ++deleted;
  }
  named_logger<"korvane.db.memory_store">()->info("Flushed {} working memories for session {}",
                                                  deleted, session_id);
  return deleted;
}

bool WorkingMemoryStore::remove(const std::string& session_id, const std::string& memory_id) {
  auto it = entries_.find({session_id, memory_id});
  if (it == entries_.end()) return false;
  erase(it);
  return true;
}

size_t WorkingMemoryStore::sweep_expired() {
  const double t = now();
  size_t removed = 0;
  // Nearest expiry first: the sweep stops at the first entry still alive.
  while (!by_expiry_.empty() && t > by_expiry_.begin()->first) {
    erase(entries_.find(by_expiry_.begin()->second));
    ++removed;
  }
  if (removed)
    named_logger<"korvane.db.memory_store">()->debug("Cleaned up {} expired working memories",
                                                     removed);
  return removed;
}

void WorkingMemoryStore::start_cleanup() {
  if (!project_) return;  // a store of its own (tests, benchmarks) is swept on use only
  // The job finds the store again each time: the project outlives its tasks, this object
  // may not (reset_extensions).
  Project& project = *project_;
  // Captures the project, not this store, and looks the store up on each run; an error thrown by
  // the sweep is caught and logged inside the job.
  auto sweep = [&project]() -> boost::asio::awaitable<void> {
    try {
      if (auto* store = project.find_ext<WorkingMemoryStore>()) store->sweep_expired();
    } catch (const std::exception& e) {
      named_logger<"korvane.db.memory_store">()->error("Working memory cleanup error: {}",
                                                       e.what());
    }
    co_return;
  };
  if (project_tasks(project).every(
          kCleanupTask, std::chrono::seconds(static_cast<int>(CLEANUP_INTERVAL)), sweep)) {
    named_logger<"korvane.db.memory_store">()->info(
        "Working memory cleanup task started for project {}", project.hash());
  }
}

void WorkingMemoryStore::stop_cleanup() {
  // Without a project no job was registered, so this does nothing.
  if (project_) project_tasks(*project_).request_stop(kCleanupTask);
}

std::string wm_store(Project& project, const std::string& session_id, WorkingMemory memory) {
  Engine& engine = project.engine();
  // The TTL is written onto the memory before it is copied into the store, so the stored copy and
  // the event carry the same value.
  int64_t ttl = memory.calculate_ttl();
  memory.ttl_seconds = ttl;
  project.ext<WorkingMemoryStore>().store(session_id, memory, static_cast<double>(ttl));
  publish_event(engine, event_type::MEMORY_STORED,
                Json{{"tier", "working"},
                     {"memory_id", memory.id},
                     {"user_id", memory.user_id},
                     {"session_id", memory.session_id},
                     {"topic", memory.topic_tags.empty() ? std::string("general")
                                                         : memory.topic_tags[0]},
                     {"importance", memory.importance},
                     {"ttl", ttl}});
  named_logger<"korvane.tcmg.working">()->debug("Stored working memory {} (TTL={}s, importance={})",
                                                memory.id, ttl, memory.importance);
  return memory.id;
}

std::optional<WorkingMemory> wm_get(Project& project, const std::string& session_id,
                                    const std::string& memory_id) {
  return project.ext<WorkingMemoryStore>().get(session_id, memory_id);
}

std::vector<WorkingMemory> wm_get_all(Project& project, const std::string& session_id) {
  return project.ext<WorkingMemoryStore>().get_all(session_id);
}

void wm_check_content(std::string_view content, size_t max_bytes) {
  if (content.size() > max_bytes) {
    throw ValidationError("working memory content exceeds " + std::to_string(max_bytes) + " bytes");
  }
}

double wm_score(const WorkingMemory& memory, const std::string& query_text) {
  // The terms are built on the spot for one memory, with the same scoring the store's query uses.
  return score(WorkingMemoryTerms(memory), QueryTerms(query_text));
}

std::vector<WorkingMemory> wm_query(Project& project, const std::string& session_id,
                                    const std::string& query_text, size_t limit) {
  auto& store = project.ext<WorkingMemoryStore>();
  // A blank query returns without publishing MEMORY_QUERIED.
  if (py_strip(query_text).empty()) return store.query(session_id, query_text, limit);
  std::vector<WorkingMemory> out = store.query(session_id, query_text, limit);
  publish_event(project.engine(), event_type::MEMORY_QUERIED,
                Json{{"tier", "working"},
                     {"session_id", session_id},
                     {"query", query_text},
                     {"results_count", out.size()}});
  return out;
}

size_t wm_flush(Project& project, const std::string& session_id) {
  size_t n = project.ext<WorkingMemoryStore>().flush(session_id);
  named_logger<"korvane.tcmg.working">()->info("Flushed {} working memories for session {}", n,
                                               session_id);
  publish_event(project.engine(), event_type::WORKING_MEMORY_FLUSHED,
                Json{{"session_id", session_id}, {"memories_flushed", n}});
  return n;
}

bool wm_remove(Project& project, const std::string& session_id, const std::string& memory_id) {
  return project.ext<WorkingMemoryStore>().remove(session_id, memory_id);
}

long wm_get_ttl(Project& project, const std::string& session_id, const std::string& memory_id) {
  long t = project.ext<WorkingMemoryStore>().get_ttl(session_id, memory_id);
  // The -1 for an unknown id becomes 0, so callers cannot tell a missing memory from one expiring
  // now.
  return t < 0 ? 0 : t;
}

size_t wm_count(Project& project, const std::string& session_id) {
  return project.ext<WorkingMemoryStore>().count(session_id);
}

}  // namespace korvane
