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

}  // namespace korvane
