// The project and global database schemas, migrations and project.json.
// Engine-loop only.
#pragma once

#include <string>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// Makes a project database ready (safe to call any number of times): writes project.json
// when missing (never rewrites it), runs the schema script, applies the migrations
// (passing over only "duplicate column name"), logs "SQLite schema initialized".
// project.json records `workspace_path` when the caller knows the project's own path (a
// request that named it), else the default project's path.
// Throws SqliteError / IoError on failure.
void init_database(Project& project, const std::string& workspace_path = "");

// Runs the global schema script and logs "Global semantic DB initialized".
void init_global_database(Engine& engine);

// The listing of known projects (project.json objects plus hash, db_exists, db_size_kb),
// in ascending order of directory name; a bad directory is skipped with a warning.
Json list_projects(Engine& engine);

// get_current_project_info(): cwd, hash, name, db_exists, db_size_kb[, created_at].
Json get_current_project_info(Engine& engine);

// db_size_kb of a file: size / 1024 rounded to one decimal place, 0 when missing.
Json db_size_kb(const std::filesystem::path& file);

}  // namespace korvane
