// Phase 2 of annihilation: memory content is overwritten OVERWRITE_PASSES times with random
// bytes (a commit after each pass) and deleted, with the memory graph, the topics and the
// behavioural tables. Engine-loop only; synchronous SQL on the project's connection.
#pragma once

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// Returns the counts under "episodic", "semantic", "relationships", "topics",
// "canary_tokens", "behavioral_profiles", "anomaly_events". Canary rows, which reference
// episodic rows, go first so the episodic delete cannot be refused by the reference.
// Throws SqliteError; passes already committed stay done.
Json overwrite_all_data(Project& project);

}  // namespace korvane
