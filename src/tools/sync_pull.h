// The pull of cloud sync: what the user's other machines pushed to the hub for a project is
// read page by page from where the last pull stopped, opened with the sync key and imported
// through the admission path (near-duplicates merge, the receipt says "imported from
// sync"). Items this machine pushed itself, items not sealed under a sync key, and types
// other than episodic memories are passed over. Run by `korvane sync pull` and by the
// upkeep of both hosts while the user is signed in. Engine loop; the hub is read on the
// engine's worker pool; each import takes the write lock for itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// Pulls `remote_project` (the project's own hash when empty: the same workspace path on
// both machines) into `project`. Answers {"status": "pulled", "project_hash",
// "items_received", "imported", "merged", "skipped", "failed"}; {"status": "signed_out"}
// without a signed-in user; {"status": "no_sync_key"} when sign-in set no passphrase;
// {"status": "unreachable", ...counts so far} when the hub stopped answering. Never throws
// for the hub's faults; database errors of an import count as "failed".
boost::asio::awaitable<Json> pull_synced_memories(Engine& engine, Project& project,
                                                  std::string remote_project = "");

}  // namespace korvane
