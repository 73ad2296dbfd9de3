// The bodies of the engine's periodic upkeep, shared by its two hosts: the daemon's job
// scheduler and the local MCP server's upkeep loop. Each body takes the engine's write lock
// (ToolRunner::write_lock) itself around its writing steps only, so a writing tool waits at
// most one step, and never holds a transaction across a suspension. The hosts decide when
// the bodies run, for which projects, and what they log. Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "base/async.h"
#include "base/json_writer.h"
#include "foundation/engine.h"
#include "memory/decay_engine.h"
#include "memory/promotion_engine.h"

namespace korvane::upkeep {

// One decay cycle of `project` (all users), the lock taken per batch of `batch_rows` rows.
// Stops early, with what it did so far, once `stop` answers true. Throws SqliteError.
boost::asio::awaitable<decay::DecayCycleResult> run_decay_in_batches(
    Project& project, AsyncMutex& write_lock, size_t batch_rows = decay::DECAY_BATCH_ROWS,
    std::function<bool()> stop = {});

// The promotion check of `project` for the user "local", the lock taken per step of the
// candidate scan and per promotion; new patterns go to the global pool when inheritance is
// on. A reset of the project (an annihilation, a restored backup) while the lock was free
// drops all work not yet written: candidates hold decrypted contents of memories that may
// be gone. A candidate whose sources are not all still live is skipped (a later check finds
// it again if it still qualifies). Stops early once `stop` answers true. Throws SqliteError.
boost::asio::awaitable<promotion::PromotionResult> run_promotion_in_steps(
    Project& project, AsyncMutex& write_lock, std::function<bool()> stop = {});

// Threshold tuning of the admission metrics without the lock, then their persistence in the
// default project's database under it. Answers the number of adjustments (0: none). Throws
// what the tuning or the database throws.
boost::asio::awaitable<size_t> tune_thresholds(Engine& engine, AsyncMutex& write_lock);

// korvane_backup's "create" on `project`. With `write_lock` null the caller holds the
// write lock; otherwise the backup takes it only around its writes and its final check
// (maintenance/backup.h), and the copy and encryption run on the pool while writers go on.
// Answers the tool's JSON object: "backup_path" on success, "error" on a failed backup.
// Throws Error when the tool answers no JSON object, and what the tool throws.
boost::asio::awaitable<Json> create_backup_with_tool(Engine& engine, Project& project,
                                                     AsyncMutex* write_lock = nullptr);

// What a backup answer reports as its failure, "" for a success.
std::string backup_failure(const Json& answer);

}  // namespace korvane::upkeep
