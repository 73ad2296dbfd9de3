// korvane_status: memory counts and settings of the request's project and of the engine.
// Read-only; engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

// The `project` object of the status: name, cwd, hash, db_size_kb, created_at of `project`
// (the request's project under the daemon), from its project.json; the default project
// reads its cwd and name from the settings as the project listing does.
Json status_project_info(Engine& engine, Project& project);

// Answers {engine, version, project, all_projects, memory, audit, encryption, inheritance,
// pmp}. Counting, inheritance and priming failures are hidden (counts stay 0, the
// inheritance and pmp objects fall back to `enabled` alone); arguments are ignored.
// The embedding model in use, for the status and config tools: {"mode": "semantic" or
// "keyword", "model": its name or "keyword", "path", "dimension", "load_ms"} (nulls without
// a model). Makes the one load attempt when a model is configured and none was made yet.
boost::asio::awaitable<Json> embedding_model_info(Engine& engine);

boost::asio::awaitable<ToolResult> handle_status(Engine& engine, Project& project,
                                                 const Json& arguments);

}  // namespace korvane
