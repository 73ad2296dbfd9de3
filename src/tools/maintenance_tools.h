// The maintenance tools: korvane_annihilate (irreversible destruction after an explicit
// JSON true), korvane_backup (create, restore, list) and korvane_enterprise (the compliance
// report). Each checks its arguments, calls the one operation that does the work on the
// request's project and answers its result. Engine-loop only; all three write (the
// dispatcher's write lock).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

boost::asio::awaitable<ToolResult> handle_annihilate(Engine& engine, Project& project,
                                                     const Json& arguments);
boost::asio::awaitable<ToolResult> handle_backup(Engine& engine, Project& project,
                                                 const Json& arguments);
boost::asio::awaitable<ToolResult> handle_enterprise(Engine& engine, Project& project,
                                                     const Json& arguments);

// The daily backup job for the scheduler: a backup of `project` as korvane_backup's
// "create" makes it. Never throws; a failure is logged.
boost::asio::awaitable<void> run_scheduled_backup(Project& project);

}  // namespace korvane
