// korvane_inherit: the cross-project global pool. "status" shows the inheritance settings
// and the pool's statistics, "list" its entries (most confident first, optionally of one
// source project), "sync" offers every local semantic memory to the pool, "lineage" traces
// one entry back to its source project. Every SQL value is a bound parameter. Engine-loop
// only; database failures reach the call-tool layer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

boost::asio::awaitable<ToolResult> handle_inherit(Engine& engine, Project& project,
                                                  const Json& arguments);

}  // namespace korvane
