// The daemon's HTTP/1.1 listener on 127.0.0.1: accepts connections on the engine loop,
// parses requests within fixed limits, hands each to one handler and writes its answer.
// Refusals made here, before any route runs: a body over the body limit gets 413 without
// being read whole, malformed HTTP gets 400, an oversized header block or target gets 431;
// each closes only its own connection. Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/http_types.h"

namespace korvane::daemon {

struct ServerLimits {
  size_t body_limit = 16 * 1024 * 1024;
  size_t header_limit = 8 * 1024;
  // Longest wait for a request (idle keep-alive included) and for a write.
  std::chrono::seconds io_timeout{30};
};

class HttpServer {
 public:
  using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

  HttpServer(boost::asio::io_context& io, Handler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (address reuse on; 0 picks any free port) and starts accepting.
  // Throws boost::system::system_error when the port cannot be bound.
  void listen(uint16_t port);
  // The bound port (after listen).
  uint16_t port() const;
  // Stops accepting and closes idle connections; answers in progress are finished and
  // their connections closed after. Completes when no connection remains.
  boost::asio::awaitable<void> stop();
  size_t connection_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::daemon
