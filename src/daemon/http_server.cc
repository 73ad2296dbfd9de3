// All Boost.Beast code of the daemon lives in this file: Beast compiles slowly, so route
// logic sees only the plain Request/Response records.
#include "daemon/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "base/log.h"

namespace korvane::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A function-local static, so the logger is created on first use rather than during static
// initialisation.
auto& log() {
  static auto l = get_logger("korvane_daemon.server");
  return l;
}

// With this token, each awaited operation returns its error code and results as a tuple instead of
// throwing, so every failure below is checked inline.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One accepted socket. It is shared between the server's connection set and the completion handler
// of its serve() coroutine.
struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // stop() cancels only connections whose flag is false, which means they are idle and waiting for
  // a header. serve() sets the flag as soon as async_read_header returns.
  bool busy = false;  // between a request's first bytes and the end of its answer
};

// The target is split at its first '?', and only the path part is decoded. For example,
// "/a%20b?x=1" gives path "/a b" and the raw query "x=1"; a target without '?' leaves the query
// empty.
Request to_request(http::request<http::string_body>&& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view t = r.target;
  size_t q = t.find('?');
  r.path = url_decode(t.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  r.headers.reserve(std::distance(req.begin(), req.end()));
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  return r;
}

// Custom headers are set after Content-Type, so a handler's own Content-Type header replaces the
// record's content_type. For HEAD, only the length is announced and no body is attached.
http::response<http::string_body> to_wire(Response&& resp, unsigned version, bool keep_alive,
                                          bool head) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  res.set(http::field::content_type, resp.content_type);
  for (auto& [name, value] : resp.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(resp.body.size());
  } else {
    res.body() = std::move(resp.body);
    res.prepare_payload();
  }
  return res;
}

// These errors mean the peer left or a deadline passed, so serve() closes without answering 400.
bool is_quiet_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == http::error::partial_message;
}

}  // namespace

// The shared Impl is held by HttpServer, by accept_loop and by each connection's completion
// handler, so it outlives the HttpServer while coroutines still run.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, Handler h, ServerLimits l)
      : io(io), handler(std::move(h)), limits(l), acceptor(io), drained(io) {}

  asio::io_context& io;
  Handler handler;
  ServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  // Every accepted connection stays in this set until its serve() coroutine ends; stop() waits for
  // the set to empty.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  asio::awaitable<void> refuse(Connection& c, int status, const char* detail, unsigned version,
                               bool drain);
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // A socket accepted after stopping began is dropped, and its destructor closes it.
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log()->warn("Accept failed: {}", ec.message());
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    // Turns off Nagle's delay so small answers leave at once; a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket));
    connections.insert(c);
    // When serve ends, the handler removes the connection. If stopping and it was the last one, it
    // cancels the drained timer so stop() wakes without waiting out its 200 ms poll.
    asio::co_spawn(io, serve(c), [self, c](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log()->error("Connection failed: {}", ex.what());
        } catch (...) {
        }
      }
      self->connections.erase(c);
      if (self->stopping && self->connections.empty()) self->drained.cancel();
    });
  }
}

// Refusals are always sent with keep-alive off. A version of 0 falls back to 11 (HTTP/1.1).
asio::awaitable<void> HttpServer::Impl::refuse(Connection& c, int status, const char* detail,
                                               unsigned version, bool drain) {
  Response r = Response::detail(status, detail);
  auto res = to_wire(std::move(r), version ? version : 11, false, false);
  c.stream.expires_after(limits.io_timeout);
  auto [ec, n] = co_await http::async_write(c.stream, res, kTuple);
  // Only the 413 paths ask for draining.
  if (ec || !drain) co_return;
  // The client may still be sending the body we refused. Closing with unread data would
  // reset the connection before it reads our answer, so read and discard for a little while.
  boost::system::error_code ignored;
  // Shutting down only the send side lets the client see the end of the answer while the unread
  // body is still being read.
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.expires_after(std::chrono::seconds(2));
  static thread_local char sink[64 * 1024];
  size_t total = 0;
  // Discarding stops after 64 MiB, on any read error or end of stream, or when the 2-second
  // deadline fires.
  while (total < 64u * 1024 * 1024) {
    auto [rec, got] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += got;
  }
}

// Each pass handles one request: read the header, check its size, send an optional 100 Continue,
// read the body, run the handler, then write. The loop ends on an error, a non-keep-alive exchange
// or a stop.
asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> c) {
  // The buffer outlives each pass, so bytes of a pipelined next request already read stay
  // available.
  beast::flat_buffer buffer;
  for (;;) {
    c->busy = false;
    if (stopping) break;
    // A fresh parser is created for every request, since each one parses a single message.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    c->stream.expires_after(limits.io_timeout);
    // This deadline also bounds the idle wait between keep-alive requests.
    auto [ec, n] = co_await http::async_read_header(c->stream, buffer, parser, kTuple);
    c->busy = true;
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse(*c, 431, "Request header fields too large", 11, false);
      } else if (ec == http::error::body_limit) {
        // Beast checks a declared Content-Length against the limit with the header.
        co_await refuse(*c, 413, "Request body too large", 11, true);
      } else if (!is_quiet_close(ec)) {
        co_await refuse(*c, 400, "Invalid HTTP request", 11, false);
      }
      break;
    }
    unsigned version = parser.get().version();
    // The declared length is checked before any body is read. For example, with a 16 MiB limit, a
    // Content-Length of 20 MiB gets 413 and the body is drained rather than parsed.
    if (auto len = parser.content_length(); len && *len > limits.body_limit) {
      co_await refuse(*c, 413, "Request body too large", version, true);
      break;
    }
    if (!parser.is_done()) {
      auto expect = parser.get()[http::field::expect];
      // 100 Continue is sent only when the client asked for it, and before the body is read.
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [wec, wn] = co_await http::async_write(c->stream, cont, kTuple);
        if (wec) break;
      }
      auto [bec, bn] = co_await http::async_read(c->stream, buffer, parser, kTuple);
      if (bec) {
        if (bec == http::error::body_limit) {
          co_await refuse(*c, 413, "Request body too large", version, true);
        } else if (!is_quiet_close(bec)) {
          co_await refuse(*c, 400, "Invalid HTTP request", version, false);
        }
        break;
      }
    }
    // The handler's run time is not bounded by io_timeout.
    c->stream.expires_never();
    auto req = parser.release();
    if (req.target().empty() || req.target().front() != '/') {
      co_await refuse(*c, 400, "Invalid request target", version, false);
      break;
    }
    // These values are taken before req is moved into to_request.
    bool keep_alive = req.keep_alive();
    bool head = req.method() == http::verb::head;
    Response resp;
    try {
      resp = co_await handler(to_request(std::move(req)));
    } catch (const std::exception& e) {
      log()->error("Request handler failed: {}", e.what());
      resp = Response::detail(500, "Internal Server Error");
    }
    // During a stop, the answer in progress carries Connection: close, and the loop ends after
    // writing it.
    if (stopping) keep_alive = false;
    auto res = to_wire(std::move(resp), version, keep_alive, head);
    c->stream.expires_after(limits.io_timeout);
    auto [wec, wn] = co_await http::async_write(c->stream, res, kTuple);
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.socket().close(ignored);
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(handler), limits)) {}

// Closing the acceptor makes the pending accept complete with operation_aborted. The destructor
// does not wait for connections; the coroutines keep Impl alive.
HttpServer::~HttpServer() {
  boost::system::error_code ignored;
  impl_->stopping = true;
  impl_->acceptor.close(ignored);
}

void HttpServer::listen(uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Address reuse allows a rebind while old connections on the port linger in TIME_WAIT.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log()->error("Listener failed: {}", ex.what());
    }
  });
}

// Reports the real port when listen() was given 0.
uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t HttpServer::connection_count() const { return impl_->connections.size(); }

asio::awaitable<void> HttpServer::stop() {
  // The local copy keeps Impl alive even if the HttpServer is destroyed while this coroutine
  // waits.
  auto impl = impl_;
  impl->stopping = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  for (const auto& c : impl->connections) {
    // Busy connections are left running so their answer is finished. The stopping flag then forces
    // keep-alive off and closes them.
    if (!c->busy) c->stream.cancel();
  }
  while (!impl->connections.empty()) {
    impl->drained.expires_after(std::chrono::milliseconds(200));
    co_await impl->drained.async_wait(kTuple);
  }
}

}  // namespace korvane::daemon
