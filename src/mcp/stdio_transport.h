// Serves an McpServer over a pair of byte streams (standard input and output by default):
// one JSON-RPC message per line in each direction. The output stream carries protocol
// messages only; logs go to standard error.
//
// Lines are read on a dedicated thread (so regular files and pipes both work without
// blocking the engine loop) and handed to the loop, where each line is handled by its own
// task: requests are served concurrently and answered with their own ids, in the order
// they finish. Answers are written whole, one line each, from the loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "mcp/mcp_server.h"

namespace korvane::mcp {

// Serves until end of input, then waits for the requests still running and returns.
// Must be awaited on the engine loop. Writing to a closed output drops the answers (SIGPIPE
// is ignored for the process from the first call on). Never throws.
boost::asio::awaitable<void> serve_stdio(McpServer& server, int in_fd = 0, int out_fd = 1);

}  // namespace korvane::mcp
