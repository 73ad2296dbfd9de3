// The upkeep cycle of the local MCP server: the background work the daemon's scheduler does
// for its clients, run by a korvane-mcp process that hosts its own engine. One cycle runs
// the registered jobs in their order; a job registered as writing holds the engine-wide
// write lock (ToolRunner::write_lock) for its whole run, the built-in ones take it around
// their writing steps, so upkeep never interleaves with a writing tool, in this process or
// (through the database's own lock) another.
//
// The cycle, in order (install_upkeep_jobs), with the job bodies the daemon's scheduler
// runs too (tools/upkeep_jobs.h), each taking the write lock around its writing steps:
//   decay and promotion   order 10  (a failure ends the cycle)
//   threshold tuning      order 20  (a failure ends the cycle)
//   automatic backup      order 30  (the backup tool's "create", with its marker file)
//   background priming    order 40  (logs its own failures; the cycle goes on)
// Every job runs bound to the cycle's project: its events are that project's.
//
// A process-wide engine extension (`engine.ext<LocalUpkeep>()`); engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane::mcp {

struct UpkeepJob {
  std::string name;
  int order = 0;  // place in the cycle; equal orders run in registration order
  bool writes = true;
  // A failure ends the cycle ("Background scheduler error: ..."); otherwise it is logged
  // ("Background job <name> error: ...") and the cycle goes on.
  bool ends_cycle_on_failure = true;
  std::function<boost::asio::awaitable<void>(Engine&, Project&)> run;
};

// Creates one backup of the project and answers the backup tool's JSON: an object with
// "backup_path" on success, or with "error".
using BackupCreator = std::function<boost::asio::awaitable<Json>(Engine&, Project&)>;

inline constexpr const char* BACKUP_MARKER_FILE = "last_backup.txt";

class LocalUpkeep {
 public:
  explicit LocalUpkeep(Engine& engine);

  void add_job(UpkeepJob job);
  const std::vector<UpkeepJob>& jobs() const { return jobs_; }
  void set_backup_creator(BackupCreator creator) { backup_creator_ = std::move(creator); }

  // One cycle on `project`, in job order. Never throws.
  boost::asio::awaitable<void> run_cycle(Project& project);

  // The automatic-backup check, with the settings read afresh from the engine's
  // environment seam (engine_env):
  //  KORVANE_BACKUP_AUTO ("true" in any letter case turns it on), KORVANE_BACKUP_PATH (must
  //  be non-empty), KORVANE_BACKUP_INTERVAL (whole hours, default 24). An interval that is
  //  not a whole number throws (ending the cycle) whether or not backups are on. A backup
  //  is due without a readable marker or when the marker is older than the interval; one
  //  that answers an error is logged and not recorded, so the next cycle tries again.
  boost::asio::awaitable<void> auto_backup_check(Project& project);

 private:
  Engine& engine_;
  std::vector<UpkeepJob> jobs_;
  BackupCreator backup_creator_;
};

// Adds the built-in jobs to `upkeep` and installs the backup tool as its backup creator.
void install_upkeep_jobs(LocalUpkeep& upkeep);

}  // namespace korvane::mcp
