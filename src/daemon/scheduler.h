// The job scheduler of the daemon: one background task on the engine loop that waits out a
// warm-up and then ticks, running in a fixed order each job whose interval has passed since
// its last normal finish. Writing jobs take the daemon-wide write lock, so they never
// interleave with a writing tool; decay and promotion take it step by step and release it
// between steps, so a remember never waits for a whole pass. The job bodies are shared with
// the local MCP server's upkeep (tools/upkeep_jobs.h).
//
// Per-project jobs (decay, promotion, background priming) run for every project the engine
// has opened since the daemon started, the default project first, one project at a time;
// a project whose connection was closed while idle is opened again for its jobs. Each
// (job, project) keeps its own last finish. Every job runs bound to its project (the
// engine-wide ones to the default project, which they work on), so what it publishes
// reaches only that project's event subscribers. A failing job is logged and the tick goes
// on with the next job; its time is not recorded, so it is due again at the next tick. A job
// that never finished is due at once after the warm-up. A job that reports it did nothing
// because it is switched off is not recorded as run.
//
// The task is the engine's background task "scheduler" (engine_tasks), stopped with the
// engine's other background work at shut-down; a stop ends it at its next wait or between
// two decay batches. Times are on the clock's monotonic seconds; waiting is injected (tests
// pass a fake that moves a fake clock). Engine loop only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "foundation/engine.h"
#include "update/self_update.h"

namespace korvane::daemon {

inline constexpr double DECAY_INTERVAL = 300;
inline constexpr double PROMOTION_INTERVAL = 300;
inline constexpr double IMA_INTERVAL = 300;
inline constexpr double PMP_INTERVAL = 300;
inline constexpr double BACKUP_INTERVAL = 86'400;
inline constexpr double SYNC_PULL_INTERVAL = 300;
inline constexpr double SELF_UPDATE_INTERVAL = 86'400;
inline constexpr double WARMUP_DELAY = 60;
inline constexpr double TICK_PAUSE = 30;
// Pause between an applied update and the restart request.
inline constexpr double RESTART_DELAY = 5;

// How a job ended.
enum class JobOutcome {
  kRan,       // finished normally: its time is recorded
  kDisabled,  // switched off by a setting: nothing recorded
};

struct SchedulerJob {
  std::string name;
  double interval = 300;
  // Per-project jobs run once per open project (the argument); others get nullptr.
  bool per_project = false;
  // Runs the job. Exceptions are the job's failure.
  std::function<boost::asio::awaitable<JobOutcome>(Project* project)> run;
};

class Scheduler {
 public:
  // Waits `seconds`; answers false when the scheduler is to stop instead.
  using Sleep = std::function<boost::asio::awaitable<bool>(double seconds)>;

  Scheduler(Engine& engine, AsyncMutex& write_lock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Appends a job to the table (checked in this order at every tick).
  void add_job(SchedulerJob job);
  // The standard table: decay, promotion, ima, pmp, backup, self_update.
  void add_standard_jobs();
  // What self_update does once an update is in place, five seconds after it was applied
  // (waited with the scheduler's own waiting, so a stop cuts it short). Default:
  // request_restart() (lifecycle.h), which ends the daemon so the service manager starts
  // the new program.
  void set_restart_action(std::function<void()> action) { restart_ = std::move(action); }
  // The updater the self_update job runs (null before add_standard_jobs).
  update::SelfUpdater* updater() { return updater_.get(); }
  // Replaces the updater's options (tests point it at a temporary install).
  void set_update_options(update::UpdateOptions options);

  // scheduler_loop(): warm-up, then ticks with a pause between them, until `sleep` answers
  // false.
  boost::asio::awaitable<void> run(Sleep sleep);
  // One tick: every due job in table order (per-project jobs for each open project).
  boost::asio::awaitable<void> tick();

  // Starts run() as the engine's background task "scheduler", waiting on its token; the
  // engine's stop_background_work() ends it. The scheduler must outlive the task or be
  // destroyed only after the engine's tasks were stopped or cancelled.
  void start();

  // Monotonic time of the job's last normal finish (for `project_hash`, "" for engine-wide
  // jobs), nullopt when it never finished.
  std::optional<double> last_finish(const std::string& job,
                                    const std::string& project_hash = "") const;

  // The daily backup job: korvane_backup's "create" on the default project, copied and
  // encrypted on the pool while writers go on (the write lock is taken only around the
  // backup's key and its final check), logged as "Auto-backup complete" or, at WARNING,
  // "Auto-backup failed: <why>" (also when the backup answers an error object). Contains its
  // failures; only a shut-down's cancellation escapes.
  static boost::asio::awaitable<void> run_backup_job(Engine& engine, AsyncMutex& write_lock);

 private:
  // The projects of a tick (opening again, for their jobs, those closed while idle).
  std::vector<Project*> projects();
  bool due(const std::string& job, const std::string& hash, double interval, double now) const;

  Engine& engine_;
  AsyncMutex& write_lock_;
  std::vector<SchedulerJob> jobs_;
  std::map<std::pair<std::string, std::string>, double> finished_;
  // Every project seen open since start-up, by hash: an idle project's connection is
  // closed, and it stays maintained.
  std::set<std::string> known_projects_;
  // Set while run() works under a task token: a stop request ends decay between batches.
  std::function<bool()> stop_requested_;
  // The waiting of the running loop (empty when tick() is called on its own).
  Sleep sleep_;
  std::unique_ptr<update::SelfUpdater> updater_;
  std::function<void()> restart_;
};

}  // namespace korvane::daemon
