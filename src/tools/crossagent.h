// korvane_crossagent: the other engine instances on this machine. "peers" lists the live
// agents of every project, "recall" queries the memories of this project's peers through
// the peer protocol (writing a cross_agent_query receipt), "status" shows this agent and
// the agent network. The daemon's /agent routes answer through this tool too; the daemon
// holds no agent identity, so it reports itself inactive and its recall queries no one.
// Engine-loop only; registry failures reach the call-tool layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "tools/catalogue.h"

namespace korvane {

// The label shown for a product type ("vscode" → "VS Code Extension", "desktop" →
// "Desktop App", "browser" → "Browser Extension"); `fallback` for any other type.
std::string product_label(const std::string& product_type, const std::string& fallback);

boost::asio::awaitable<ToolResult> handle_crossagent(Engine& engine, Project& project,
                                                     const Json& arguments);

}  // namespace korvane
