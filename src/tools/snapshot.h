// Context snapshots around an agent's context compaction: korvane_snapshot stores the
// agent's structured account of its session as one encrypted episodic memory of the
// request's project (outside the admission pipeline and the airlock) with a `snapshot`
// receipt; korvane_restore gives back the newest snapshots, or a named memory, with the
// payload parsed. Engine-loop only; snapshot writes (write lock), restore only reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

// Stored in the payload's `tag` and the receipt's metadata; must not change.
inline constexpr const char* SNAPSHOT_MARKER = "__korvane_snapshot__";

// korvane_snapshot's handler.
boost::asio::awaitable<ToolResult> handle_snapshot(Engine& engine, Project& project,
                                                   const Json& arguments);

// korvane_restore's handler.
boost::asio::awaitable<ToolResult> handle_restore(Engine& engine, Project& project,
                                                  const Json& arguments);

// Python's int() of a tool argument: integers as they are, reals truncated toward zero,
// booleans as 0/1, texts of an optionally signed decimal number (surrounding white space
// allowed). Throws Error for anything else.
int64_t whole_number(const Json& value);

}  // namespace korvane
