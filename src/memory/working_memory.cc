#include "memory/working_memory.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/background_tasks.h"
#include "foundation/engine.h"
#include "foundation/events.h"

namespace korvane {

namespace {

auto& store_log() {
  static auto l = get_logger("korvane.db.memory_store");
  return l;
}

constexpr const char* kCleanupTask = "working_memory.cleanup";

auto& tier_log() {
  static auto l = get_logger("korvane.tcmg.working");
  return l;
}

}  // namespace

WorkingMemoryStore::WorkingMemoryStore(Engine& engine) : engine_(engine) {}

double WorkingMemoryStore::now() const {
  return std::chrono::duration<double>(engine_.clock().wall_now().time_since_epoch()).count();
}

void WorkingMemoryStore::store(const std::string& session_id, const std::string& memory_id,
                               const Json& data, double ttl_seconds) {
  entries_[{session_id, memory_id}] = {data, now() + ttl_seconds};
  sessions_[session_id].insert(memory_id);
  store_log()->debug("Working memory stored: {}/{} (TTL={}s)", session_id, memory_id,
                     static_cast<long long>(ttl_seconds));
}

std::optional<Json> WorkingMemoryStore::get(const std::string& session_id,
                                            const std::string& memory_id) {
  auto it = entries_.find({session_id, memory_id});
  if (it == entries_.end()) return std::nullopt;
  if (now() > it->second.second) {
    entries_.erase(it);
    auto s = sessions_.find(session_id);
    if (s != sessions_.end()) s->second.erase(memory_id);
    return std::nullopt;
  }
  return it->second.first;
}

std::vector<Json> WorkingMemoryStore::get_all(const std::string& session_id) {
  std::vector<Json> out;
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return out;
  std::vector<std::string> ids(s->second.begin(), s->second.end());
  for (const auto& id : ids) {
    if (auto d = get(session_id, id)) out.push_back(std::move(*d));
  }
  return out;
}

long WorkingMemoryStore::get_ttl(const std::string& session_id, const std::string& memory_id) {
  auto it = entries_.find({session_id, memory_id});
  if (it == entries_.end()) return -1;
  double remaining = it->second.second - now();
  return std::max(0L, static_cast<long>(std::trunc(remaining)));
}

size_t WorkingMemoryStore::count(const std::string& session_id) {
  return get_all(session_id).size();
}

size_t WorkingMemoryStore::flush(const std::string& session_id) {
  size_t deleted = 0;
  auto s = sessions_.find(session_id);
  if (s != sessions_.end()) {
    for (const auto& id : s->second) deleted += entries_.erase({session_id, id});
    sessions_.erase(s);
  }
  store_log()->info("Flushed {} working memories for session {}", deleted, session_id);
  return deleted;
}

size_t WorkingMemoryStore::sweep_expired() {
  double t = now();
  size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (t > it->second.second) {
      auto s = sessions_.find(it->first.first);
      if (s != sessions_.end()) s->second.erase(it->first.second);
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed) store_log()->debug("Cleaned up {} expired working memories", removed);
  return removed;
}

void WorkingMemoryStore::start_cleanup() {
  auto sweep = [this]() -> boost::asio::awaitable<void> {
    try {
      sweep_expired();
    } catch (const std::exception& e) {
      store_log()->error("Working memory cleanup error: {}", e.what());
    }
    co_return;
  };
  if (engine_tasks(engine_).every(
          kCleanupTask, std::chrono::seconds(static_cast<int>(CLEANUP_INTERVAL)), sweep)) {
    store_log()->info("Working memory cleanup task started");
  }
}

void WorkingMemoryStore::stop_cleanup() { engine_tasks(engine_).request_stop(kCleanupTask); }

std::string wm_store(Engine& engine, const std::string& session_id, WorkingMemory memory) {
  int64_t ttl = memory.calculate_ttl();
  memory.ttl_seconds = ttl;
  engine.ext<WorkingMemoryStore>().store(session_id, memory.id, memory.to_json(),
                                         static_cast<double>(ttl));
  publish_event(engine, event_type::MEMORY_STORED,
                Json{{"tier", "working"},
                     {"memory_id", memory.id},
                     {"user_id", memory.user_id},
                     {"session_id", memory.session_id},
                     {"topic", memory.topic_tags.empty() ? std::string("general")
                                                         : memory.topic_tags[0]},
                     {"importance", memory.importance},
                     {"ttl", ttl}});
  tier_log()->debug("Stored working memory {} (TTL={}s, importance={})", memory.id, ttl,
                    memory.importance);
  return memory.id;
}

std::optional<WorkingMemory> wm_get(Engine& engine, const std::string& session_id,
                                    const std::string& memory_id) {
  auto data = engine.ext<WorkingMemoryStore>().get(session_id, memory_id);
  if (!data) return std::nullopt;
  return WorkingMemory::from_json(*data);
}

std::vector<WorkingMemory> wm_get_all(Engine& engine, const std::string& session_id) {
  std::vector<WorkingMemory> out;
  for (const auto& d : engine.ext<WorkingMemoryStore>().get_all(session_id)) {
    out.push_back(WorkingMemory::from_json(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const WorkingMemory& a, const WorkingMemory& b) {
    return a.created_at.micros > b.created_at.micros;
  });
  return out;
}

double wm_score(const WorkingMemory& memory, const std::string& query_text) {
  std::string q = py_lower(query_text);
  auto qwords_list = py_split(q);
  std::unordered_set<std::string> qwords(qwords_list.begin(), qwords_list.end());
  std::string content = py_lower(memory.content);
  auto cwords_list = py_split(content);
  std::unordered_set<std::string> cwords(cwords_list.begin(), cwords_list.end());
  double score = 0.0;
  if (contains(content, q)) score += 3.0;
  size_t overlap = 0;
  for (const auto& w : qwords) overlap += cwords.count(w);
  if (overlap > 0) {
    score += 2.0 * static_cast<double>(overlap) / static_cast<double>(qwords.size());
  }
  for (const auto& tag : memory.topic_tags) {
    std::string t = py_lower(tag);
    if (contains(q, t) || contains(t, q)) score += 1.5;
  }
  return score * (0.5 + memory.importance);
}

std::vector<WorkingMemory> wm_query(Engine& engine, const std::string& session_id,
                                    const std::string& query_text, size_t limit) {
  auto all = wm_get_all(engine, session_id);
  if (py_strip(query_text).empty()) {
    if (all.size() > limit) all.erase(all.begin() + static_cast<long>(limit), all.end());
    return all;
  }
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < all.size(); ++i) {
    double s = wm_score(all[i], query_text);
    if (s > 0) scored.emplace_back(s, i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<WorkingMemory> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(all[scored[i].second]);
  publish_event(engine, event_type::MEMORY_QUERIED,
                Json{{"tier", "working"},
                     {"session_id", session_id},
                     {"query", query_text},
                     {"results_count", out.size()}});
  return out;
}

size_t wm_flush(Engine& engine, const std::string& session_id) {
  size_t n = engine.ext<WorkingMemoryStore>().flush(session_id);
  tier_log()->info("Flushed {} working memories for session {}", n, session_id);
  publish_event(engine, event_type::WORKING_MEMORY_FLUSHED,
                Json{{"session_id", session_id}, {"memories_flushed", n}});
  return n;
}

long wm_get_ttl(Engine& engine, const std::string& session_id, const std::string& memory_id) {
  long t = engine.ext<WorkingMemoryStore>().get_ttl(session_id, memory_id);
  return t < 0 ? 0 : t;
}

size_t wm_count(Engine& engine, const std::string& session_id) {
  return engine.ext<WorkingMemoryStore>().count(session_id);
}

}  // namespace korvane
