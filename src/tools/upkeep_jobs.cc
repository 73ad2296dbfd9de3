#include "tools/upkeep_jobs.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "admission/ima_metrics.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "inheritance/global_pool.h"
#include "maintenance/backup.h"
#include "memory/project_reset.h"
#include "priming/prime_cache.h"
#include "tools/maintenance_tools.h"

namespace korvane::upkeep {

namespace asio = boost::asio;

namespace {

// Lets the loop run whatever is ready (a waiting writer takes the released lock first).
asio::awaitable<void> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Whether every source of the candidate is still a live memory of its user: a writer (or
// another process on the same database) may have removed or replaced some while the lock
// was free, and the pattern must not outlive its sources.
bool sources_live(Project& project, const promotion::PromotionCandidate& candidate) {
  Db& db = project.db();
  for (const std::string& id : candidate.memory_ids) {
    const int64_t live = db.query_int(
                               "SELECT COUNT(*) FROM episodic_memories "
                               "WHERE id = ? AND user_id = ? AND is_decayed = 0",
                               id, candidate.user_id)
                             .value_or(0);
    if (live == 0) return false;
  }
  return true;
}

void log_dropped_promotion(const Project& project) {
  named_logger<"korvane.upkeep.jobs">()->info(
      "Promotion check of project {} dropped: its memory was reset meanwhile", project.hash());
}

}  // namespace

asio::awaitable<decay::DecayCycleResult> run_decay_in_batches(Project& project,
                                                              AsyncMutex& write_lock,
                                                              size_t batch_rows,
                                                              std::function<bool()> stop) {
  std::optional<decay::DecayCycle> cycle;
  bool more = true;
  while (more && !(stop && cycle && stop())) {
    auto guard = co_await write_lock.lock();
    // The cycle's time is fixed under the lock, at its first batch.
    if (!cycle) cycle.emplace(project);
    more = cycle->step(batch_rows);
    guard.release();
    if (more) co_await yield_to_loop();
  }
  co_return cycle->finish();
}

asio::awaitable<promotion::PromotionResult> run_promotion_in_steps(Project& project,
                                                                   AsyncMutex& write_lock,
                                                                   std::function<bool()> stop) {
  // Taken before anything is read: a reset from here on makes everything read stale.
  const uint64_t generation = reset_generation(project);
  auto reset_meanwhile = [&] { return reset_generation(project) != generation; };
  promotion::PromotionResult result;
  // The first key derivation of a project is slow; it need not hold the lock.
  co_await ensure_ready(project);
  promotion::CandidateScan scan(project, "local");
  bool more = true;
  while (more && !(stop && stop())) {
    auto guard = co_await write_lock.lock();
    if (reset_meanwhile()) {
      log_dropped_promotion(project);
      co_return result;
    }
    more = scan.step(promotion::PROMOTION_SCAN_TOPICS);
    guard.release();
    if (more) co_await yield_to_loop();
  }
  auto candidates = scan.finish();
  result.candidates_found = static_cast<int64_t>(candidates.size());
  for (auto& candidate : candidates) {
    if (stop && stop()) break;
    // The description runs every personal-data pattern over every content: on the pool,
    // before the lock (it reads only the candidate).
    auto describe = [&candidate] { return promotion::describe_candidate(candidate); };
    candidate.description = co_await run_on_pool(project.engine().pool(), describe);
    auto guard = co_await write_lock.lock();
    if (reset_meanwhile()) {
      log_dropped_promotion(project);
      break;
    }
    // A writer may have stored the topic's pattern, or removed sources, while the lock was
    // free.
    if (!promotion::topic_has_pattern(project, candidate.user_id, candidate.topic) &&
        sources_live(project, candidate)) {
      co_await promotion::promote_candidate(project, std::move(candidate),
                                            &hand_off_promoted_pattern, result);
    }
    guard.release();
    co_await yield_to_loop();
  }
  co_return result;
}

asio::awaitable<size_t> tune_thresholds(Engine& engine, AsyncMutex& write_lock) {
  admission::IMAMetrics& metrics = admission::get_metrics(engine);
  Engine* e = &engine;
  const std::optional<Json> adjustments =
      metrics.auto_tune_thresholds([e] { return priming::get_prime_utilization(*e); });
  auto guard = co_await write_lock.lock();
  admission::persist_metrics(engine);
  co_return adjustments && adjustments->is_object() ? adjustments->size() : 0;
}

asio::awaitable<Json> create_backup_with_tool(Engine& engine, Project& project,
                                              AsyncMutex* write_lock) {
  ToolResult result;
  if (write_lock) {
    // What the tool's "create" does, with the lock taken inside.
    auto call = create_backup(project, std::nullopt, BackupOptions{.write_lock = write_lock});
    result = json_result(co_await std::move(call));
  } else {
    const Json create = Json::object({{"action", std::string("create")}});
    result = co_await handle_backup(engine, project, create);
  }
  Json answer;
  if (result.empty() || !result[0].contains("text") || !result[0]["text"].is_string() ||
      !py_loads(result[0]["text"].get<std::string>(), answer) || !answer.is_object()) {
    throw Error("the backup tool answered no JSON object");
  }
  co_return answer;
}

std::string backup_failure(const Json& answer) {
  if (!answer.is_object()) return "unreadable answer";
  auto error = answer.find("error");
  if (error == answer.end()) return "";
  return error->is_string() ? error->get<std::string>() : py_dumps(*error);
}

}  // namespace korvane::upkeep
