#include "daemon/scheduler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "admission/ima_metrics.h"
#include "base/log.h"
#include "crypto/encryption_engine.h"
#include "daemon/daemon_paths.h"
#include "daemon/lifecycle.h"
#include "foundation/background_tasks.h"
#include "inheritance/global_pool.h"
#include "memory/promotion_engine.h"
#include "priming/background_priming.h"
#include "tools/maintenance_tools.h"

namespace korvane::daemon {

namespace asio = boost::asio;

namespace {

// Lets the loop run whatever is ready (a waiting writer takes the released lock first).
asio::awaitable<void> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The failure a backup tool answer reports ("" for a success): the tool answers a failed
// backup as an error object, not by throwing.
std::string backup_failure(const ToolResult& result) {
  Json answer;
  if (result.empty() || !result[0].contains("text") || !result[0]["text"].is_string() ||
      !py_loads(result[0]["text"].get<std::string>(), answer)) {
    return "unreadable answer";
  }
  if (!answer.is_object() || !answer.contains("error")) return "";
  const Json& error = answer["error"];
  return error.is_string() ? error.get<std::string>() : py_dumps(error);
}

}  // namespace

Scheduler::Scheduler(Engine& engine, AsyncMutex& write_lock)
    : engine_(engine), write_lock_(write_lock) {}

void Scheduler::add_job(SchedulerJob job) { jobs_.push_back(std::move(job)); }

asio::awaitable<decay::DecayCycleResult> Scheduler::run_decay_in_batches(Project& project,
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

asio::awaitable<promotion::PromotionResult> Scheduler::run_promotion_in_steps(
    Project& project, AsyncMutex& write_lock, std::function<bool()> stop) {
  // The first key derivation of a project is slow; it need not hold the lock.
  co_await ensure_ready(project);
  promotion::PromotionResult result;
  promotion::CandidateScan scan(project, "local");
  bool more = true;
  while (more && !(stop && stop())) {
    auto guard = co_await write_lock.lock();
    more = scan.step(promotion::PROMOTION_SCAN_TOPICS);
    guard.release();
    if (more) co_await yield_to_loop();
  }
  auto candidates = scan.finish();
  result.candidates_found = static_cast<int64_t>(candidates.size());
  for (auto& candidate : candidates) {
    if (stop && stop()) break;
    auto guard = co_await write_lock.lock();
    // A writer may have stored the topic's pattern while the lock was free.
    if (!promotion::topic_has_pattern(project, candidate.user_id, candidate.topic)) {
      co_await promotion::promote_candidate(project, std::move(candidate),
                                            &hand_off_promoted_pattern, result);
    }
    guard.release();
    co_await yield_to_loop();
  }
  co_return result;
}

void Scheduler::add_standard_jobs() {
  AsyncMutex* lock = &write_lock_;
  add_job({"decay", DECAY_INTERVAL, true, [this, lock](Project* p) -> asio::awaitable<JobOutcome> {
             const auto result =
                 co_await run_decay_in_batches(*p, *lock, decay::DECAY_BATCH_ROWS, stop_requested_);
             if (result.memories_decayed > 0) {
               named_logger<"korvane_daemon.scheduler">()->info("Decay: {} memories decayed",
                                                                result.memories_decayed);
             }
             co_return JobOutcome::kRan;
           }});
  add_job({"promotion", PROMOTION_INTERVAL, true,
           [this, lock](Project* p) -> asio::awaitable<JobOutcome> {
             const auto result = co_await run_promotion_in_steps(*p, *lock, stop_requested_);
             if (result.promotions_executed > 0) {
               named_logger<"korvane_daemon.scheduler">()->info("Promotion: {} memories promoted",
                                                                result.promotions_executed);
             }
             co_return JobOutcome::kRan;
           }});
  Engine* engine = &engine_;
  add_job({"ima", IMA_INTERVAL, false, [lock, engine](Project*) -> asio::awaitable<JobOutcome> {
             std::string failure;
             try {
               admission::get_metrics(*engine).auto_tune_thresholds();
             } catch (const std::exception& e) {
               failure = e.what();
             }
             if (failure.empty()) {
               auto guard = co_await lock->lock();
               try {
                 admission::persist_metrics(*engine);
               } catch (const std::exception& e) {
                 failure = e.what();
               }
             }
             if (!failure.empty())
               named_logger<"korvane_daemon.scheduler">()->debug("IMA tune skipped: {}", failure);
             co_return JobOutcome::kRan;
           }});
  // Background priming runs without the lock; switched off, it is not recorded as run.
  add_job({"pmp", PMP_INTERVAL, true, [](Project* p) -> asio::awaitable<JobOutcome> {
             const bool ran = co_await priming::run_background_priming(*p);
             co_return ran ? JobOutcome::kRan : JobOutcome::kDisabled;
           }});
  add_job({"backup", BACKUP_INTERVAL, false,
           [lock, engine](Project*) -> asio::awaitable<JobOutcome> {
             co_await run_backup_job(*engine, *lock);
             co_return JobOutcome::kRan;
           }});
  // The update check runs last: its failures are its own and never delay the memory jobs.
  updater_ = std::make_unique<update::SelfUpdater>(
      engine_, update::options_for_this_process(DAEMON_VERSION));
  add_job({"self_update", SELF_UPDATE_INTERVAL, false,
           [this](Project*) -> asio::awaitable<JobOutcome> {
             bool applied = false;
             try {
               applied = co_await updater_->run_self_update_cycle();
             } catch (const boost::system::system_error& e) {
               if (e.code() == asio::error::operation_aborted) throw;
               named_logger<"korvane_daemon.scheduler">()->warn("Self-update cycle failed: {}",
                                                                e.what());
             } catch (const std::exception& e) {
               named_logger<"korvane_daemon.scheduler">()->warn("Self-update cycle failed: {}",
                                                                e.what());
             }
             if (applied) {
               named_logger<"korvane_daemon.scheduler">()->info(
                   "Self-update applied \u2014 exiting so the service manager relaunches us");
               bool go_on = true;
               if (sleep_) go_on = co_await sleep_(RESTART_DELAY);
               if (go_on) {
                 if (restart_) {
                   restart_();
                 } else {
                   request_restart();
                 }
               }
             }
             co_return JobOutcome::kRan;
           }});
}

asio::awaitable<void> Scheduler::run_backup_job(Engine& engine, AsyncMutex& write_lock) {
  std::string failure;
  try {
    Project& project = engine.default_project();
    // The first key derivation of a project is slow; it need not hold the lock.
    co_await ensure_ready(project);
    auto guard = co_await write_lock.lock();
    const Json create = Json::object({{"action", std::string("create")}});
    ToolResult result = co_await handle_backup(engine, project, create);
    guard.release();
    failure = backup_failure(result);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // shut-down
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    named_logger<"korvane_daemon.scheduler">()->info("Auto-backup complete");
  } else {
    named_logger<"korvane_daemon.scheduler">()->warn("Auto-backup failed: {}", failure);
  }
}

void Scheduler::set_update_options(update::UpdateOptions options) {
  updater_ = std::make_unique<update::SelfUpdater>(engine_, std::move(options));
}

std::vector<Project*> Scheduler::projects() {
  // The default project first, then every other project opened since start-up, by hash.
  Project& def = engine_.default_project();
  std::vector<Project*> others;
  for (Project* p : engine_.open_projects()) {
    if (p != &def && p->initialized()) others.push_back(p);
  }
  std::sort(others.begin(), others.end(),
            [](Project* a, Project* b) { return a->hash() < b->hash(); });
  std::vector<Project*> out;
  if (def.initialized()) out.push_back(&def);
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

bool Scheduler::due(const std::string& job, const std::string& hash, double interval,
                    double now) const {
  auto it = finished_.find({job, hash});
  return it == finished_.end() || now - it->second >= interval;
}

std::optional<double> Scheduler::last_finish(const std::string& job,
                                             const std::string& project_hash) const {
  auto it = finished_.find({job, project_hash});
  if (it == finished_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<void> Scheduler::tick() {
  for (const auto& job : jobs_) {
    std::vector<Project*> targets = job.per_project ? projects() : std::vector<Project*>{nullptr};
    for (Project* p : targets) {
      if (stop_requested_ && stop_requested_()) co_return;  // shut-down: no further job
      const std::string hash = p ? p->hash() : "";
      if (!due(job.name, hash, job.interval, engine_.clock().monotonic_seconds())) continue;
      std::string failure;
      JobOutcome outcome = JobOutcome::kRan;
      try {
        outcome = co_await job.run(p);
      } catch (const boost::system::system_error& e) {
        // Cancellation at shut-down ends the task; it is not a job failure.
        if (e.code() == asio::error::operation_aborted) throw;
        failure = e.what();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        named_logger<"korvane_daemon.scheduler">()->warn(
            "Scheduler job {} failed{}{}: {}", job.name, p ? " for project " : "", hash, failure);
        continue;
      }
      if (outcome == JobOutcome::kRan) {
        finished_[{job.name, hash}] = engine_.clock().monotonic_seconds();
      }
    }
  }
}

asio::awaitable<void> Scheduler::run(Sleep sleep) {
  sleep_ = sleep;
  named_logger<"korvane_daemon.scheduler">()->info("Background scheduler starting (warmup {}s)",
                                                   static_cast<int>(WARMUP_DELAY));
  // Each awaited value is named first: GCC 12 miscompiles `!co_await` inside a condition.
  bool go_on = co_await sleep(WARMUP_DELAY);
  if (!go_on) co_return;
  named_logger<"korvane_daemon.scheduler">()->info("Background scheduler active");
  while (go_on) {
    co_await tick();
    go_on = co_await sleep(TICK_PAUSE);
  }
}

void Scheduler::start() {
  engine_tasks(engine_).spawn("scheduler", [this](TaskToken token) -> asio::awaitable<void> {
    stop_requested_ = [token] { return token.stop_requested(); };
    // Named first: GCC 12 mis-destroys a capturing lambda made inside a co_await expression.
    Sleep sleep = [token](double seconds) -> asio::awaitable<bool> {
      co_return co_await token.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
    };
    co_await run(sleep);
    if (!token.cancelled()) stop_requested_ = {};
  });
}

}  // namespace korvane::daemon
