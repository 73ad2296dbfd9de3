// Seeds a project with encrypted episodes written the way the episodic store writes them.
#pragma once

#include <cstdint>

#include "foundation/engine.h"

namespace korvane::bench {

// Writes `rows` episodes ("episode <i> about a decision taken while fixing the build", each
// under its own persisted key, in `topics` topics, one session per 50, one second apart
// from 2025-01-01) into `project` in one transaction, then checkpoints the log. The
// project's encryption must be ready.
void seed_episodes(Project& project, int64_t rows, int topics = 200);

}  // namespace korvane::bench
