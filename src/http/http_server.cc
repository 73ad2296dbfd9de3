// All Boost.Beast code of the daemon lives in this file: Beast compiles slowly, so route
// logic sees only the plain Request/Response records and the StreamChannel interface.
//
// One class per network role:
//   Listener        accepts connections, enforces the connection and body-buffer caps;
//   HttpSession     one connection's request/response exchanges;
//   EventStream     a connection handed over to a Server-Sent Events stream;
//   WebSocketStream a connection handed over to a WebSocket.
// The two streams share the write queue of StreamQueue: messages wait there (up to the
// handover's capacity) while one writer sends them in order.
#include "http/http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <set>
#include <sstream>

#include "base/log.h"

namespace korvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Send buffer of a stream's socket: small, so a subscriber that stops reading fills its
// queue (and is dropped) after a few dozen events instead of after megabytes.
constexpr int kStreamSendBuffer = 4 * 1024;

Request to_request(http::request<http::string_body>& req) {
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
  r.websocket_upgrade = websocket::is_upgrade(req);
  return r;
}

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

bool is_quiet_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::broken_pipe ||
         ec == http::error::partial_message || ec == websocket::error::closed;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// HTTP/1.1 framing the daemon accepts: no Transfer-Encoding, or exactly one "chunked" and
// no Content-Length. Anything else could be read differently by a proxy in front and
// smuggle a second request, so it is refused.
bool framing_ok(const http::request_parser<http::string_body>& parser) {
  const auto& h = parser.get();
  auto [first, last] = h.equal_range(http::field::transfer_encoding);
  size_t codings = std::distance(first, last);
  if (codings == 0) return true;
  if (codings > 1 || h.count(http::field::content_length) > 0) return false;
  return beast::iequals(trim(first->value()), "chunked");
}

using Parser = http::request_parser<http::string_body>;

// A refusal the listener sends before closing the connection, and whether it first drains
// what the client is still sending (so the client can read the answer).
struct Refusal {
  Response response;
  bool drain = false;
};

Refusal refusal(int status, std::string_view detail, bool drain) {
  return Refusal{Response::detail(status, detail), drain};
}

// The answer to a read that failed; nullopt when the client went away (close quietly).
std::optional<Refusal> read_failure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit)
    return refusal(431, "Request header fields too large", false);
  // Beast checks a declared Content-Length against the limit with the header.
  if (ec == http::error::body_limit) return refusal(413, "Request body too large", true);
  if (is_quiet_close(ec)) return std::nullopt;
  return refusal(400, "Invalid HTTP request", false);
}

void set_limits(Parser& parser, const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
}

// The checks on a complete header block, before any of the body is read.
std::optional<Refusal> head_refusal(const Parser& parser, const ServerLimits& limits) {
  if (!framing_ok(parser)) return refusal(400, "Invalid Transfer-Encoding", false);
  if (auto len = parser.content_length(); len && *len > limits.body_limit) {
    return refusal(413, "Request body too large", true);
  }
  return std::nullopt;
}

// The admission check (the token) on a request whose body is still to come.
std::optional<Refusal> admission_refusal(Parser& parser, const HttpServer::Admission& admission) {
  if (parser.is_done() || !admission) return std::nullopt;
  Request head = to_request(parser.get());
  if (auto refused = admission(head)) return Refusal{std::move(*refused), true};
  return std::nullopt;
}

// The check on a complete request, before it is handed to the handler.
std::optional<Refusal> target_refusal(const http::request<http::string_body>& req) {
  if (req.target().empty() || req.target().front() != '/') {
    return refusal(400, "Invalid request target", false);
  }
  return std::nullopt;
}

}  // namespace

WireRequest read_wire_request(std::string_view bytes, const ServerLimits& limits,
                              const HttpServer::Admission& admission) {
  WireRequest out;
  Parser parser;
  set_limits(parser, limits);
  auto fail = [&](std::optional<Refusal> r) {
    if (r) out.refusal = std::move(r->response);
    return std::move(out);
  };
  // Parses the bytes in hand until the header is complete (first call) or the message is;
  // bytes running out mean the client closed the connection there.
  auto feed = [&](bool body) {
    boost::system::error_code ec;
    while (!bytes.empty()) {
      size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec || parser.is_done() || (!body && parser.is_header_done())) return ec;
      if (used == 0) break;
    }
    if (!parser.is_done()) parser.put_eof(ec);
    return ec;
  };
  if (auto ec = feed(false)) return fail(read_failure(ec));
  if (!parser.is_header_done()) return out;
  out.version = parser.get().version();
  if (auto r = head_refusal(parser, limits)) return fail(std::move(r));
  if (auto r = admission_refusal(parser, admission)) return fail(std::move(r));
  if (!parser.is_done()) {
    if (auto ec = feed(true)) return fail(read_failure(ec));
    if (!parser.is_done()) return out;
  }
  auto& req = parser.get();
  if (auto r = target_refusal(req)) return fail(std::move(r));
  out.keep_alive = req.keep_alive();
  out.head = req.method() == http::verb::head;
  out.request = to_request(req);
  return out;
}

std::string write_wire_response(Response resp, unsigned version, bool keep_alive, bool head) {
  auto res = to_wire(std::move(resp), version ? version : 11, keep_alive, head);
  std::ostringstream os;
  os << res.base();
  if (!head) os << res.body();
  return os.str();
}

// ---------------------------------------------------------------------------------------
// Listener: the accepting side and the limits shared by all connections.

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& ctx, Handler h, ServerLimits l, Admission a)
      : io(ctx),
        handler(std::move(h)),
        admission(std::move(a)),
        limits(l),
        acceptor(ctx),
        drained(ctx) {
    spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~Impl() {
    if (spare_fd >= 0) ::close(spare_fd);
  }

  // Anything the listener keeps track of until it ends: HTTP sessions and streams.
  struct Endpoint {
    virtual ~Endpoint() = default;
    // Stop at once when idle; a stream ends (sending what it has queued).
    virtual void shut() = 0;
  };

  asio::io_context& io;
  Handler handler;
  Admission admission;
  std::function<void()> descriptors_short;
  ServerLimits limits;
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  std::set<std::shared_ptr<Endpoint>> endpoints;
  size_t streams = 0;  // endpoints that are streams, counted against limits.max_streams()
  size_t buffered_body_bytes = 0;
  int spare_fd = -1;
  bool stopping = false;

  asio::awaitable<void> accept_loop();
  void run(std::shared_ptr<Endpoint> e, asio::awaitable<void> work);
  void recover_descriptors();
};

// Bytes of request bodies being read, counted against max_buffered_body_bytes.
class BodyReservation {
 public:
  explicit BodyReservation(HttpServer::Impl& server) : server_(server) {}
  ~BodyReservation() { server_.buffered_body_bytes -= held_; }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  // Grows the reservation to `bytes`; false when the server-wide cap does not allow it.
  bool reserve(size_t bytes) {
    if (bytes <= held_) return true;
    size_t more = bytes - held_;
    if (server_.buffered_body_bytes + more > server_.limits.max_buffered_body_bytes) {
      return false;
    }
    server_.buffered_body_bytes += more;
    held_ = bytes;
    return true;
  }

 private:
  HttpServer::Impl& server_;
  size_t held_ = 0;
};

void HttpServer::Impl::run(std::shared_ptr<Endpoint> e, asio::awaitable<void> work) {
  endpoints.insert(e);
  auto self = shared_from_this();
  asio::co_spawn(io, std::move(work), [self, e](std::exception_ptr ex) {
    if (ex) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& err) {
        named_logger<"korvane_daemon.server">()->error("Connection failed: {}", err.what());
      } catch (...) {
      }
    }
    self->endpoints.erase(e);
    if (self->stopping && self->endpoints.empty()) self->drained.cancel();
  });
}

// Out of descriptors: the spare one is given up to take the waiting connection off the
// backlog and close it, the owner is asked to close what it can spare, and the spare is
// taken back. Without this, accept would fail on the same connection forever.
void HttpServer::Impl::recover_descriptors() {
  if (descriptors_short) {
    try {
      descriptors_short();
    } catch (const std::exception& e) {
      named_logger<"korvane_daemon.server">()->warn("Freeing descriptors failed: {}", e.what());
    }
  }
  if (spare_fd >= 0) {
    ::close(spare_fd);
    spare_fd = -1;
    boost::system::error_code ec;
    tcp::socket s = acceptor.accept(ec);
    if (!ec) s.close(ec);
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// ---------------------------------------------------------------------------------------
// Streams: the write queue and the two kinds of stream.

// One stream's place under limits.max_streams(), taken when a connection is handed over
// and given back when its stream's work ends (or its frame is destroyed unstarted).
class StreamSlot {
 public:
  explicit StreamSlot(std::shared_ptr<HttpServer::Impl> server) : server_(std::move(server)) {
    ++server_->streams;
  }
  StreamSlot(StreamSlot&& other) noexcept = default;
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (server_) --server_->streams;
  }

 private:
  std::shared_ptr<HttpServer::Impl> server_;
};

asio::awaitable<void> holding(StreamSlot slot, asio::awaitable<void> work) {
  co_await std::move(work);
}

// How long a closed stream may take to send what it still has queued; a client that does
// not read it in that time is cut off.
constexpr auto kDrainTimeout = std::chrono::seconds(5);

class StreamQueue : public StreamChannel {
 public:
  StreamQueue(asio::any_io_executor ex, size_t capacity)
      : capacity_(capacity),
        signal_(ex, asio::steady_timer::time_point::max()),
        drain_deadline_(ex) {}

  bool send(std::string message) override {
    if (closing_ || ended_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(message));
    signal_.cancel();
    return true;
  }
  void close() override {
    if (closing_ || ended_) return;
    closing_ = true;
    signal_.cancel();
    drain_deadline_.expires_after(kDrainTimeout);
    drain_deadline_.async_wait([this, keep = weak_from_self()](boost::system::error_code ec) {
      if (ec || keep.expired() || ended_) return;
      end();
      abort();
    });
  }
  bool closed() const override { return closing_ || ended_; }

 protected:
  // The next message to send, waiting while the queue is empty; nullopt when the stream
  // is to end (closing with nothing left, or the client gone).
  asio::awaitable<std::optional<std::string>> next() {
    while (queue_.empty() && !closing_ && !ended_) {
      co_await signal_.async_wait(kTuple);
    }
    if (ended_ || queue_.empty()) co_return std::nullopt;
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    co_return m;
  }
  // The client went away or a write failed: nothing more is sent.
  void end() {
    ended_ = true;
    signal_.cancel();
    drain_deadline_.cancel();
  }
  // Cuts the connection (pending writes fail).
  virtual void abort() = 0;
  virtual std::weak_ptr<void> weak_from_self() = 0;
  bool closing() const { return closing_; }

 private:
  size_t capacity_;
  std::deque<std::string> queue_;
  asio::steady_timer signal_;
  asio::steady_timer drain_deadline_;
  bool closing_ = false;
  bool ended_ = false;
};

// Server-Sent Events: "data: <message>" and an empty line per message, on a body that
// ends only when the connection does. The read side is watched so a departed client is
// noticed even when nothing is being sent.
class EventStream : public StreamQueue, public HttpServer::Impl::Endpoint {
 public:
  EventStream(tcp::socket socket, size_t capacity)
      : StreamQueue(socket.get_executor(), capacity), socket_(std::move(socket)) {}

  void shut() override { close(); }
  void abort() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  std::weak_ptr<void> weak_from_self() override { return self_; }

  asio::awaitable<void> run(std::shared_ptr<EventStream> self, std::string head,
                            std::shared_ptr<StreamHandover> handover) {
    self_ = self;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head), kTuple);
    if (ec) co_return;
    asio::co_spawn(socket_.get_executor(), watch_reads(self), asio::detached);
    if (handover->on_open) handover->on_open(self);
    while (auto message = co_await next()) {
      std::string frame = "data: " + *message + "\n\n";
      auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(frame), kTuple);
      if (wec) break;
    }
    end();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (handover->on_close) handover->on_close();
  }

 private:
  asio::awaitable<void> watch_reads(std::shared_ptr<EventStream> self) {
    char sink[1024];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
    }
    end();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  tcp::socket socket_;
  std::weak_ptr<EventStream> self_;
};

// A WebSocket: text messages out; what the client sends is read and dropped, which also
// answers its pings and notices its close or departure.
class WebSocketStream : public StreamQueue, public HttpServer::Impl::Endpoint {
 public:
  WebSocketStream(beast::tcp_stream stream, size_t capacity)
      : StreamQueue(stream.get_executor(), capacity), ws_(std::move(stream)) {}

  void shut() override { close(); }
  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  std::weak_ptr<void> weak_from_self() override { return self_; }

  asio::awaitable<void> run(std::shared_ptr<WebSocketStream> self,
                            http::request<http::string_body> req,
                            std::shared_ptr<StreamHandover> handover) {
    self_ = self;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    if (aec) {
      if (!is_quiet_close(aec))
        named_logger<"korvane_daemon.server">()->debug("WS closed: {}", aec.message());
      co_return;
    }
    ws_.text(true);
    asio::co_spawn(ws_.get_executor(), watch_reads(self), asio::detached);
    if (handover->on_open) handover->on_open(self);
    boost::system::error_code failure;
    while (auto message = co_await next()) {
      auto [wec, wn] = co_await ws_.async_write(asio::buffer(*message), kTuple);
      if (wec) {
        failure = wec;
        break;
      }
    }
    if (!failure && closing() && ws_.is_open()) {
      // Closed by the daemon (queue overflow, shut-down): say why before going.
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
      websocket::close_reason reason(websocket::close_code::policy_error, "Stream closed");
      auto [cec] = co_await ws_.async_close(reason, kTuple);
      failure = cec;
    }
    if (failure && !is_quiet_close(failure))
      named_logger<"korvane_daemon.server">()->debug("WS closed: {}", failure.message());
    end();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (handover->on_close) handover->on_close();
  }

 private:
  asio::awaitable<void> watch_reads(std::shared_ptr<WebSocketStream> self) {
    beast::flat_buffer buffer;
    ws_.read_message_max(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      buffer.consume(buffer.size());
    }
    end();
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::weak_ptr<WebSocketStream> self_;
};

// ---------------------------------------------------------------------------------------
// HttpSession: one connection's requests and answers.

class HttpSession : public HttpServer::Impl::Endpoint,
                    public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void shut() override {
    if (!busy_ && !handed_over_) stream_.cancel();
  }

  asio::awaitable<void> run();
  // Answers 503 without reading a request and closes (the connection cap is reached).
  asio::awaitable<void> turn_away();

 private:
  asio::awaitable<void> refuse(int status, std::string_view detail, unsigned version, bool drain,
                               Response* custom = nullptr);
  asio::awaitable<void> refuse(Refusal& r, unsigned version) {
    return refuse(r.response.status, "", version, r.drain, &r.response);
  }
  asio::awaitable<void> write(Response resp, unsigned version, bool keep_alive, bool head,
                              bool& ok);
  void hand_over(Response& resp, http::request<http::string_body>& req, unsigned version);

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  bool busy_ = false;  // between a request's first bytes and the end of its answer
  bool handed_over_ = false;
};

asio::awaitable<void> HttpSession::write(Response resp, unsigned version, bool keep_alive,
                                         bool head, bool& ok) {
  auto res = to_wire(std::move(resp), version ? version : 11, keep_alive, head);
  stream_.expires_after(server_.limits.io_timeout);
  auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
  ok = !ec;
}

asio::awaitable<void> HttpSession::refuse(int status, std::string_view detail, unsigned version,
                                          bool drain, Response* custom) {
  // Built before the co_await: GCC 12 mis-destroys temporaries made inside one.
  Response answer;
  if (custom) {
    answer = std::move(*custom);
  } else {
    answer = Response::detail(status, detail);
  }
  bool ok = false;
  co_await write(std::move(answer), version, false, false, ok);
  if (!ok || !drain) co_return;
  // The client may still be sending the body we refused. Closing with unread data would
  // reset the connection before it reads our answer, so read and discard for a little while.
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(2));
  static thread_local char sink[64 * 1024];
  size_t total = 0;
  while (total < 64u * 1024 * 1024) {
    auto [rec, got] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += got;
  }
}

void HttpSession::hand_over(Response& resp, http::request<http::string_body>& req,
                            unsigned version) {
  auto handover = resp.stream;
  stream_.expires_never();
  if (handover->kind == StreamHandover::Kind::kWebSocket) {
    boost::system::error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    auto ws = std::make_shared<WebSocketStream>(std::move(stream_), handover->queue_capacity);
    server_.run(
        ws, holding(StreamSlot(server_.shared_from_this()), ws->run(ws, std::move(req), handover)));
    return;
  }
  // The answer's head; its body is the stream, ended by closing the connection.
  std::string head = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  head +=
      "Content-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n";
  for (auto& [name, value] : resp.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  tcp::socket socket = stream_.release_socket();
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  auto es = std::make_shared<EventStream>(std::move(socket), handover->queue_capacity);
  server_.run(
      es, holding(StreamSlot(server_.shared_from_this()), es->run(es, std::move(head), handover)));
}

asio::awaitable<void> HttpSession::turn_away() {
  co_await refuse(503, "Too many connections", 11, false);
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

asio::awaitable<void> HttpSession::run() {
  beast::flat_buffer buffer;
  const ServerLimits& limits = server_.limits;
  for (;;) {
    busy_ = false;
    if (server_.stopping) break;
    Parser parser;
    set_limits(parser, limits);
    stream_.expires_after(limits.io_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, kTuple);
    busy_ = true;
    if (ec) {
      if (auto r = read_failure(ec)) co_await refuse(*r, 11);
      break;
    }
    unsigned version = parser.get().version();
    if (auto r = head_refusal(parser, limits)) {
      co_await refuse(*r, version);
      break;
    }
    BodyReservation reservation(server_);
    if (!parser.is_done()) {
      // A body is coming: the admission check (the token) runs before any of it is read.
      // Closed after a refusal; what the client still sends is discarded, never kept.
      if (auto r = admission_refusal(parser, server_.admission)) {
        co_await refuse(*r, version);
        break;
      }
      if (!reservation.reserve(parser.content_length().value_or(0))) {
        co_await refuse(503, "Server busy", version, false);
        break;
      }
      auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [wec, wn] = co_await http::async_write(stream_, cont, kTuple);
        if (wec) break;
      }
      bool failed = false;
      while (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read_some(stream_, buffer, parser, kTuple);
        if (bec) {
          if (auto r = read_failure(bec)) co_await refuse(*r, version);
          failed = true;
          break;
        }
        // A chunked body has no declared size: it is counted as it grows.
        if (!reservation.reserve(parser.get().body().size())) {
          co_await refuse(503, "Server busy", version, false);
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
    stream_.expires_never();
    auto& req = parser.get();
    if (auto r = target_refusal(req)) {
      co_await refuse(*r, version);
      break;
    }
    bool keep_alive = req.keep_alive();
    bool head = req.method() == http::verb::head;
    Response resp;
    try {
      resp = co_await server_.handler(to_request(req));
    } catch (const std::exception& e) {
      named_logger<"korvane_daemon.server">()->error("Request handler failed: {}", e.what());
      resp = Response::detail(500, "Internal Server Error");
    }
    if (resp.stream && !server_.stopping) {
      if (resp.stream->kind == StreamHandover::Kind::kWebSocket && !websocket::is_upgrade(req)) {
        co_await refuse(426, "WebSocket upgrade required", version, false);
        break;
      }
      if (server_.streams >= limits.max_streams()) {
        // Streams stay below the connection cap, so they never take the last connections.
        co_await refuse(503, "Too many streams", version, false);
        break;
      }
      handed_over_ = true;
      hand_over(resp, req, version);
      co_return;
    }
    if (resp.stream) resp = Response::detail(503, "Daemon shutting down");
    if (server_.stopping) keep_alive = false;
    bool ok = false;
    co_await write(std::move(resp), version, keep_alive, head, ok);
    if (!ok || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// ---------------------------------------------------------------------------------------

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      named_logger<"korvane_daemon.server">()->warn("Accept failed: {}", ec.message());
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) recover_descriptors();
      // Back off instead of spinning.
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(*this, std::move(socket));
    if (endpoints.size() >= limits.max_connections) {
      // Over the cap: one short answer, then the connection is closed.
      run(session, session->turn_away());
      continue;
    }
    run(session, session->run());
  }
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, ServerLimits limits,
                       Admission admission)
    : impl_(std::make_shared<Impl>(io, std::move(handler), limits, std::move(admission))) {}

HttpServer::~HttpServer() {
  boost::system::error_code ignored;
  impl_->stopping = true;
  impl_->acceptor.close(ignored);
}

void HttpServer::on_descriptors_short(std::function<void()> free_some) {
  impl_->descriptors_short = std::move(free_some);
}

void HttpServer::listen(uint16_t port) { listen("127.0.0.1", port); }

void HttpServer::listen(const std::string& address, uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      named_logger<"korvane_daemon.server">()->error("Listener failed: {}", ex.what());
    }
  });
}

uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t HttpServer::connection_count() const { return impl_->endpoints.size(); }

size_t HttpServer::stream_count() const { return impl_->streams; }

asio::awaitable<void> HttpServer::stop() {
  auto impl = impl_;
  impl->stopping = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  for (const auto& e : impl->endpoints) e->shut();
  while (!impl->endpoints.empty()) {
    impl->drained.expires_after(std::chrono::milliseconds(200));
    co_await impl->drained.async_wait(kTuple);
  }
}

}  // namespace korvane::http
