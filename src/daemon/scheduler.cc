#include "daemon/scheduler.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "crypto/encryption_engine.h"
#include "daemon/daemon_paths.h"
#include "daemon/lifecycle.h"
#include "foundation/background_tasks.h"
#include "foundation/database.h"
#include "foundation/project_binding.h"
#include "foundation/project_pool.h"
#include "korvane_version.h"
#include "priming/background_priming.h"
#include "tools/sync_pull.h"
#include "tools/upkeep_jobs.h"

namespace korvane::daemon {

namespace asio = boost::asio;

Scheduler::Scheduler(Engine& engine, AsyncMutex& write_lock)
    : engine_(engine), write_lock_(write_lock) {}

void Scheduler::add_job(SchedulerJob job) { jobs_.push_back(std::move(job)); }

void Scheduler::add_standard_jobs() {
  AsyncMutex* lock = &write_lock_;
  add_job({"decay", DECAY_INTERVAL, true, [this, lock](Project* p) -> asio::awaitable<JobOutcome> {
             const auto result = co_await upkeep::run_decay_in_batches(
                 *p, *lock, decay::DECAY_BATCH_ROWS, stop_requested_);
             if (result.memories_decayed > 0) {
               named_logger<"korvane_daemon.scheduler">()->info("Decay: {} memories decayed",
                                                                result.memories_decayed);
             }
             co_return JobOutcome::kRan;
           }});
  add_job({"promotion", PROMOTION_INTERVAL, true,
           [this, lock](Project* p) -> asio::awaitable<JobOutcome> {
             const auto result =
                 co_await upkeep::run_promotion_in_steps(*p, *lock, stop_requested_);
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
               co_await upkeep::tune_thresholds(*engine, *lock);
             } catch (const boost::system::system_error& e) {
               if (e.code() == asio::error::operation_aborted) throw;  // shut-down
               failure = e.what();
             } catch (const std::exception& e) {
               failure = e.what();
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
  // What the user's other machines pushed to the hub, while signed in with a sync key.
  add_job(
      {"sync_pull", SYNC_PULL_INTERVAL, true, [engine](Project* p) -> asio::awaitable<JobOutcome> {
         Json pulled = co_await pull_synced_memories(*engine, *p);
         const std::string status = pulled.value("status", std::string());
         co_return status == "signed_out" || status == "no_sync_key" ? JobOutcome::kDisabled
                                                                     : JobOutcome::kRan;
       }});
  add_job({"backup", BACKUP_INTERVAL, false,
           [lock, engine](Project*) -> asio::awaitable<JobOutcome> {
             co_await run_backup_job(*engine, *lock);
             co_return JobOutcome::kRan;
           }});
  // The update check runs last: its failures are its own and never delay the memory jobs.
  updater_ = std::make_unique<update::SelfUpdater>(
      engine_, update::options_for_this_process(KORVANE_VERSION));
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
    // The copy is one read transaction on a connection of its own (on the pool); the backup
    // takes the lock only around its key's write and its final check.
    const Json answer = co_await upkeep::create_backup_with_tool(engine, project, &write_lock);
    failure = upkeep::backup_failure(answer);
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
  for (Project* p : engine_.open_projects()) {
    if (p->initialized()) known_projects_.insert(p->hash());
  }
  std::vector<Project*> out;
  if (def.initialized()) out.push_back(&def);
  for (auto it = known_projects_.begin(); it != known_projects_.end();) {  // in hash order
    const std::string hash = *it;
    if (hash == def.hash()) {
      ++it;
      continue;
    }
    Project& p = engine_.project(hash);
    if (!p.initialized()) {
      // Closed while idle: opened again for its jobs (and closed again once idle), unless
      // its database was removed meanwhile, which the scheduler must not bring back.
      std::error_code ec;
      if (!std::filesystem::exists(engine_.projects_dir() / hash / "korvane.db", ec)) {
        it = known_projects_.erase(it);
        continue;
      }
      try {
        init_database(p);
      } catch (const std::exception& e) {
        named_logger<"korvane_daemon.scheduler">()->warn("Project {} not maintained: {}", hash,
                                                         e.what());
        ++it;
        continue;
      }
    }
    out.push_back(&p);
    ++it;
  }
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
        // The project stays open while its job runs, and what the job publishes is its own
        // (an engine-wide job works on the default project).
        std::optional<ProjectUse> in_use;
        if (p) in_use.emplace(*p);
        const std::string bound_to = p ? hash : engine_.default_project_hash();
        outcome = co_await run_bound(engine_.loop(), bound_to, job.run(p));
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
