// The daemon's HTTP/1.1 listener on 127.0.0.1: accepts connections on the engine loop,
// parses requests within fixed limits, hands each to one handler and writes its answer.
// Refusals made here, before any route runs: a body over the body limit gets 413 without
// being read whole, malformed HTTP gets 400, an oversized header block or target gets 431,
// a Transfer-Encoding other than exactly "chunked" (or one beside a Content-Length) gets
// 400, a body the admission check refuses (no valid token) gets that refusal before it is
// read, and connections, streams or buffered bodies beyond their caps get 503; each closes
// only its own connection. Engine loop only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace korvane::http {

struct ServerLimits {
  size_t body_limit = 16 * 1024 * 1024;
  size_t header_limit = 8 * 1024;
  // Longest wait for a request (idle keep-alive included) and for a write.
  std::chrono::seconds io_timeout{30};
  // Open connections beyond this are answered 503 and closed at once.
  size_t max_connections = 256;
  // Connections that streams (Server-Sent Events, WebSocket) may never take: a stream
  // asked for while max_connections - stream_reserve streams are open is answered 503
  // instead, so clients holding streams open cannot shut out tool calls and /health.
  size_t stream_reserve = 32;
  // The most streams open at once.
  size_t max_streams() const {
    return max_connections > stream_reserve ? max_connections - stream_reserve : 0;
  }
  // Request bodies being read, all connections together; a body that would take the sum
  // past this is answered 503 and its connection closed.
  size_t max_buffered_body_bytes = 128 * 1024 * 1024;
};

class HttpServer {
 public:
  using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
  // Runs as soon as the headers of a request that carries a body are read, before any of
  // the body is read or "100 Continue" is sent. `head` has no body. A refusal is sent and
  // the connection closed without reading the body; nullopt lets the body be read.
  using Admission = std::function<std::optional<Response>(const Request& head)>;

  HttpServer(boost::asio::io_context& io, Handler handler, ServerLimits limits = {},
             Admission admission = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (address reuse on; 0 picks any free port) and starts accepting.
  // Throws boost::system::system_error when the port cannot be bound.
  void listen(uint16_t port);
  // The same on another address (the hub, which may face a network). Throws
  // boost::system::system_error when the address is malformed or cannot be bound.
  void listen(const std::string& address, uint16_t port);
  // Called on the loop when accepting fails for want of file descriptors, to close what
  // can be spared (idle project databases).
  void on_descriptors_short(std::function<void()> free_some);
  // The bound port (after listen).
  uint16_t port() const;
  // Stops accepting and closes idle connections; answers in progress are finished and
  // their connections closed after. Completes when no connection remains.
  boost::asio::awaitable<void> stop();
  // Open connections, streams included.
  size_t connection_count() const;
  // Open streams (and connections being handed over to one).
  size_t stream_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One request read from bytes already in hand, through the listener's own steps and limits
// (header limits, framing, declared body size, the admission check before the body, the
// request target): what a connection that sent these bytes and then closed would get.
// Serves replaying and fuzzing the request path without a socket.
struct WireRequest {
  std::optional<Request> request;   // complete and accepted: for the handler
  std::optional<Response> refusal;  // refused: the answer the listener sends, then closes
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;  // a HEAD request: the answer carries no body
  // Neither set: the bytes ended before a complete request (the listener closes quietly).
};
WireRequest read_wire_request(std::string_view bytes, const ServerLimits& limits,
                              const HttpServer::Admission& admission = {});
// The bytes of an answer as the listener writes it.
std::string write_wire_response(Response resp, unsigned version, bool keep_alive, bool head);

}  // namespace korvane::http
