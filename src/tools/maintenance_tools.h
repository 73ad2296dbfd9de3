// The maintenance tools: korvane_annihilate (irreversible destruction after an explicit
// JSON true), korvane_backup (create, restore, list) and korvane_enterprise (team pattern
// sync, the compliance report and its export to a file an agent names). Each checks its
// arguments, calls the one operation that does the work on the request's project and
// answers its result. Engine-loop only; all three write (the dispatcher's write lock).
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

}  // namespace korvane
