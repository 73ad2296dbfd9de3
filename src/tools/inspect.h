// korvane_inspect: one episodic memory in detail (content, decay state, access history,
// security flags, related memories). Changes nothing: fetching by id is not an access.
// Engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include "tools/catalogue.h"

namespace korvane {

// Answers {memory, decay, access, security, related_memories} for `memory_id`, or the
// compact error "Memory '<id>' not found." with a hint. Store failures throw.
boost::asio::awaitable<ToolResult> handle_inspect(Engine& engine, Project& project,
                                                  const Json& arguments);

}  // namespace korvane
