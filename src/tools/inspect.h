// korvane_inspect: one episodic memory in detail (content, decay state, access history,
// security flags, related memories). Changes nothing: fetching by id is not an access.
// Engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "base/pytime.h"
#include "tools/catalogue.h"

namespace korvane {

// The forgetting curve's relevance at `now`: stability * e^(-decay_rate * hours since
// creation) plus 0.2 * access_count * e^(-0.05 * hours since the last access) when the
// memory was accessed, each age at least 0.001 hours, clamped into [0, 1]. Zone-less times
// are UTC. Pure.
double inspect_relevance(const DateTime& created_at, double stability, double decay_rate,
                         int64_t access_count, const std::optional<DateTime>& last_accessed,
                         const DateTime& now);

// Answers {memory, decay, access, security, related_memories} for `memory_id`, or the
// compact error "Memory '<id>' not found." with a hint. Store failures throw.
boost::asio::awaitable<ToolResult> handle_inspect(Engine& engine, Project& project,
                                                  const Json& arguments);

}  // namespace korvane
