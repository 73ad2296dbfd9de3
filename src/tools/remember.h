// The remember tool: stores one piece of information in the request's project, as an
// episodic memory after the admission pipeline (the default) or as a working memory, with
// the airlock's checks and a store receipt. Runs under the dispatcher's write lock.
// Engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"
#include "tools/propagation.h"

namespace korvane {

// korvane_remember's handler.
boost::asio::awaitable<ToolResult> handle_remember(Engine& engine, Project& project,
                                                   const Json& arguments);

// The receipt metadata "source" (and the answer's "source") of a memory imported from the
// user's hub. Stored: must not change.
inline constexpr const char* IMPORTED_FROM_SYNC = "imported from sync";

// A memory another machine of the user pushed, through the same admission path (skipped,
// merged into a near-duplicate, or stored with a receipt) with the remember tool's
// arguments; the caller holds the write lock. Its receipt says "imported from sync" and it
// is not pushed back to the hub.
boost::asio::awaitable<ToolResult> import_synced_memory(Engine& engine, Project& project,
                                                        const Json& arguments);

}  // namespace korvane
