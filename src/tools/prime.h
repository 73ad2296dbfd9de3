// korvane_prime: the agent's handle on predictive priming. Actions "prime" (by profile, or
// for a context hint), "status" (cache state and hit rates), "patterns" (usage patterns of
// user "local") and "predict" (next topics). A writing tool under the daemon; engine-loop
// only. Explicit priming ignores the priming switches.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

// Unknown actions answer the compact error "Unknown action: <action>. Use 'prime',
// 'status', 'patterns', or 'predict'."; failures of priming, patterns or prediction throw.
boost::asio::awaitable<ToolResult> handle_prime(Engine& engine, Project& project,
                                                const Json& arguments);

}  // namespace korvane
