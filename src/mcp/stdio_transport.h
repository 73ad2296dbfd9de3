// Serves an McpServer over a pair of byte streams (standard input and output by default):
// one JSON-RPC message per line in each direction. The output stream carries protocol
// messages only; logs go to standard error.
//
// Lines are read on a dedicated thread (so regular files and pipes both work without
// blocking the engine loop) and handed to the loop, where each line is handled by its own
// task: requests are served concurrently and answered with their own ids, in the order
// they finish. Answers are written whole, one line each, from the loop.
//
// Bounds: a line longer than MAX_LINE_BYTES is not kept; its bytes are skipped up to the
// next line feed and it is answered with an invalid-request error naming the limit (id
// null). At most MAX_IN_FLIGHT lines are handled at once; the reader waits for a free slot
// before it reads on, so a client that floods the input is slowed down, not buffered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "mcp/mcp_server.h"

namespace korvane::mcp {

// The longest line kept, as for a daemon request body (16 MiB).
inline constexpr size_t MAX_LINE_BYTES = 16 * 1024 * 1024;
inline constexpr size_t MAX_IN_FLIGHT = 32;

struct StdioOptions {
  int in_fd = 0;
  int out_fd = 1;
  size_t max_line_bytes = MAX_LINE_BYTES;
  size_t max_in_flight = MAX_IN_FLIGHT;
};

// The answer to a line over `limit` bytes.
std::string oversized_line_answer(size_t limit);

// Serves until end of input, then waits for the requests still running and returns.
// Must be awaited on the engine loop. Writing to a closed output drops the answers (SIGPIPE
// is ignored for the process from the first call on). Never throws.
boost::asio::awaitable<void> serve_stdio(McpServer& server, StdioOptions options);
inline boost::asio::awaitable<void> serve_stdio(McpServer& server, int in_fd = 0, int out_fd = 1) {
  return serve_stdio(server, StdioOptions{.in_fd = in_fd, .out_fd = out_fd});
}

// For a process that could not start: reads `in_fd` until the client's initialize request
// (or end of input, or `wait_seconds`), answers every request read meanwhile with an
// internal error carrying `reason`, and returns. Blocking; call before any loop runs.
void answer_startup_failure(const std::string& reason, int in_fd = 0, int out_fd = 1,
                            double wait_seconds = 10.0);

}  // namespace korvane::mcp
