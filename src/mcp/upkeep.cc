#include "mcp/upkeep.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/async.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/text.h"
#include "foundation/project_binding.h"
#include "foundation/seams.h"
#include "priming/background_priming.h"
#include "tools/sync_pull.h"
#include "tools/tool_runner.h"
#include "tools/upkeep_jobs.h"

namespace korvane::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// int(text) for the interval: optional blanks and sign around decimal digits.
int64_t parse_interval_hours(const std::string& text) {
  std::string t = py_strip(text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
    throw ConfigError("invalid literal for int() with base 10: '" + text + "'");
  }
  return value;
}

}  // namespace

LocalUpkeep::LocalUpkeep(Engine& engine) : engine_(engine) { install_upkeep_jobs(*this); }

void LocalUpkeep::add_job(UpkeepJob job) {
  auto pos = std::upper_bound(jobs_.begin(), jobs_.end(), job.order,
                              [](int order, const UpkeepJob& j) { return order < j.order; });
  jobs_.insert(pos, std::move(job));
}

asio::awaitable<void> LocalUpkeep::run_cycle(Project& project) {
  // A copy: a job added while a cycle runs joins the next cycle.
  const std::vector<UpkeepJob> jobs = jobs_;
  for (const UpkeepJob& job : jobs) {
    std::string failure;
    try {
      // What a job publishes belongs to the project it works on.
      if (job.writes) {
        AsyncMutex::Guard guard = co_await engine_.ext<ToolRunner>().write_lock().lock();
        co_await run_bound(engine_.loop(), project.hash(), job.run(engine_, project));
      } else {
        co_await run_bound(engine_.loop(), project.hash(), job.run(engine_, project));
      }
    } catch (...) {
      failure = current_exception_message();
    }
    if (failure.empty()) continue;
    if (job.ends_cycle_on_failure) {
      named_logger<"korvane">()->warn("Background scheduler error: {}", failure);
      co_return;
    }
    named_logger<"korvane">()->warn("Background job {} error: {}", job.name, failure);
  }
}

asio::awaitable<void> LocalUpkeep::auto_backup_check(Project& project) {
  const Environment& env = engine_env(engine_);
  const std::string interval_text = env.get("KORVANE_BACKUP_INTERVAL").value_or("24");
  const int64_t interval_hours = parse_interval_hours(interval_text);
  const bool on = py_lower(env.get("KORVANE_BACKUP_AUTO").value_or("false")) == "true";
  const bool has_path = !env.get("KORVANE_BACKUP_PATH").value_or("").empty();
  if (!on || !has_path) co_return;

  const fs::path marker = project.dir() / BACKUP_MARKER_FILE;
  const DateTime now = DateTime::from_system(engine_.clock().wall_now());
  {
    std::ifstream in(marker);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (auto last = parse_iso(py_strip(text.str()))) {
      if (!last->has_zone) last->has_zone = true;  // written in UTC
      const double age_hours = (now.timestamp() - last->timestamp()) / 3600.0;
      if (age_hours < static_cast<double>(interval_hours)) co_return;
    }
  }
  if (!backup_creator_) co_return;

  std::string failure;
  try {
    // The creator takes the write lock itself, only for the key it writes: the copy and its
    // encryption run on the pool while tools go on.
    Json result = co_await backup_creator_(engine_, project);
    auto error = result.is_object() ? result.find("error") : result.end();
    if (!result.is_object() || error != result.end()) {
      // A backup that answered an error is not a backup: no marker, so the next cycle
      // tries again.
      throw Error(result.is_object() && error->is_string() ? error->get<std::string>()
                                                           : "backup answered " + py_dumps(result));
    }
    const std::string path = result.value("backup_path", std::string());
    {
      std::ofstream out(marker, std::ios::trunc);
      out << iso_format(now);
      out.close();
      if (!out) throw IoError("cannot write " + marker.string());
    }
    named_logger<"korvane">()->info("Auto-backup completed: {}",
                                    fs::path(path).filename().string());
  } catch (...) {
    failure = current_exception_message();
  }
  if (!failure.empty()) named_logger<"korvane">()->warn("Auto-backup failed: {}", failure);
}

void install_upkeep_jobs(LocalUpkeep& local) {
  // The bodies are the daemon scheduler's (tools/upkeep_jobs.h); each takes the write lock
  // itself, around its writing steps only, so the jobs are registered as not holding it.
  local.add_job(UpkeepJob{
      .name = "decay_promotion",
      .order = 10,
      .writes = false,
      .ends_cycle_on_failure = true,
      .run = [](Engine& engine, Project& project) -> asio::awaitable<void> {
        AsyncMutex& lock = engine.ext<ToolRunner>().write_lock();
        const decay::DecayCycleResult decayed =
            co_await upkeep::run_decay_in_batches(project, lock);
        const promotion::PromotionResult promoted =
            co_await upkeep::run_promotion_in_steps(project, lock);
        if (decayed.memories_decayed > 0 || promoted.promotions_executed > 0) {
          named_logger<"korvane">()->info("Background: {} decayed, {} promoted",
                                          decayed.memories_decayed, promoted.promotions_executed);
        }
      },
  });
  local.add_job(UpkeepJob{
      .name = "self_learning",
      .order = 20,
      .writes = false,  // the tuning needs no lock; the persisting takes it
      .ends_cycle_on_failure = true,
      .run = [](Engine& engine, Project&) -> asio::awaitable<void> {
        const size_t tuned =
            co_await upkeep::tune_thresholds(engine, engine.ext<ToolRunner>().write_lock());
        if (tuned > 0)
          named_logger<"korvane">()->info("IMA self-learning: {} thresholds tuned", tuned);
      },
  });
  // The backup takes the write lock only around the key it writes.
  LocalUpkeep* self = &local;
  local.add_job(UpkeepJob{
      .name = "auto_backup",
      .order = 30,
      .writes = false,
      .ends_cycle_on_failure = true,
      .run = [self](Engine&, Project& project) { return self->auto_backup_check(project); },
  });
  local.set_backup_creator([](Engine& engine, Project& project) {
    return upkeep::create_backup_with_tool(engine, project,
                                           &engine.ext<ToolRunner>().write_lock());
  });
  // Background priming contains its own failures (logged by the priming job).
  local.add_job(UpkeepJob{
      .name = "background_priming",
      .order = 40,
      .writes = false,
      .ends_cycle_on_failure = false,
      .run = [](Engine&, Project& project) -> asio::awaitable<void> {
        co_await priming::run_background_priming(project);
      },
  });
  // What the user's other machines pushed to the hub (nothing to do while signed out); each
  // import takes the write lock itself.
  local.add_job(UpkeepJob{
      .name = "sync_pull",
      .order = 50,
      .writes = false,
      .ends_cycle_on_failure = false,
      .run = [](Engine& engine, Project& project) -> asio::awaitable<void> {
        co_await pull_synced_memories(engine, project);
      },
  });
}

}  // namespace korvane::mcp
