// The stored schemas: the project database's tables, indexes and additive column
// migrations, and the global pool's. Table and column names are read by backups and by
// other installations' tools: they must not change. Decay, promotion, segmentation and
// annihilation add their tables and migrations here. Engine-loop only (like every Db).
#pragma once

#include "base/sqlite.h"

namespace korvane {

// Commits any open transaction, runs the project schema script (CREATE ... IF NOT EXISTS)
// and applies the column migrations, passing over only "duplicate column name". Safe to run
// any number of times. Throws SqliteError.
void apply_project_schema(Db& db);

// The same for the global pool database (global_semantic.db).
void apply_global_schema(Db& db);

}  // namespace korvane
