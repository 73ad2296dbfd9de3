#include "mcp/stdio_transport.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

// What the reader hands to the loop.
struct Item {
  enum class Kind { kLine, kOversized, kEnd } kind = Kind::kLine;
  std::string line;
};

// Lines in flight may hold this many bytes together (one line may always be in flight).
constexpr size_t kMaxInFlightBytes = 64 * 1024 * 1024;

// State shared by the serving coroutine, the tasks it starts and the reader thread. The
// reader reaches the loop only through `post_to_loop`, which stops posting once the session
// is closed.
struct Session {
  Session(asio::any_io_executor ex, McpServer& s, const StdioOptions& o)
      : loop(ex), server(s), options(o), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  asio::any_io_executor loop;
  McpServer& server;
  StdioOptions options;
  asio::steady_timer wake;  // cancelled whenever the serving coroutine should look again
  size_t in_flight = 0;     // loop only
  bool eof = false;
  bool output_closed = false;

  std::mutex post_mutex;
  std::condition_variable slot_freed;
  bool closed = false;    // guarded by post_mutex
  size_t slots_used = 0;  // guarded by post_mutex
  size_t bytes_used = 0;  // guarded by post_mutex

  void write_line(const std::string& message) {
    if (output_closed) return;
    std::string data = message + "\n";
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(options.out_fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The client stopped reading; keep serving until its input ends.
        output_closed = true;
        named_logger<"korvane.mcp.stdio">()->debug("Output closed: {}", std::strerror(errno));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  // Reader side: waits for room for a line of `bytes`; false once the session is closed.
  bool acquire(size_t bytes) {
    std::unique_lock<std::mutex> lock(post_mutex);
    slot_freed.wait(lock, [&] {
      return closed || (slots_used < options.max_in_flight &&
                        (slots_used == 0 || bytes_used + bytes <= kMaxInFlightBytes));
    });
    if (closed) return false;
    ++slots_used;
    bytes_used += bytes;
    return true;
  }
  // Loop side: a line's handling ended.
  void release(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(post_mutex);
      --slots_used;
      bytes_used -= bytes;
    }
    slot_freed.notify_all();
  }
};

asio::awaitable<void> handle_one(std::shared_ptr<Session> session, Item item) {
  const size_t bytes = item.line.size();
  try {
    if (item.kind == Item::Kind::kOversized) {
      session->write_line(oversized_line_answer(session->options.max_line_bytes));
    } else {
      std::optional<std::string> answer =
          co_await session->server.handle_line(std::move(item.line));
      if (answer) session->write_line(*answer);
    }
  } catch (const std::exception& e) {
    named_logger<"korvane.mcp.stdio">()->error("Message handling failed: {}", e.what());
  } catch (...) {
    named_logger<"korvane.mcp.stdio">()->error("Message handling failed");
  }
  session->release(bytes);
  --session->in_flight;
  session->wake.cancel();
}

// Posts an item to the loop, after waiting for room; false once the session is closed.
bool post_to_loop(const std::shared_ptr<Session>& session, Item item) {
  const bool counted = item.kind != Item::Kind::kEnd;
  const size_t bytes = item.line.size();
  if (counted && !session->acquire(bytes)) return false;
  std::lock_guard<std::mutex> lock(session->post_mutex);
  if (session->closed) return false;
  asio::post(session->loop, [session, item = std::move(item)]() mutable {
    if (item.kind == Item::Kind::kEnd) {
      session->eof = true;
      session->wake.cancel();
      return;
    }
    ++session->in_flight;
    asio::co_spawn(session->loop, handle_one(session, std::move(item)), asio::detached);
  });
  return true;
}

// Splits a byte stream into lines of at most `limit` bytes. A longer line is reported once,
// when it passes the limit, and its remaining bytes are skipped up to the next line feed.
class LineSplitter {
 public:
  explicit LineSplitter(size_t limit) : limit_(limit) {}

  // Feeds `n` bytes; `emit(item)` gets each complete line or oversized mark and returns
  // false to stop (the splitter then returns false too).
  template <class Emit>
  bool feed(const char* data, size_t n, Emit&& emit) {
    size_t pos = 0;
    while (pos < n) {
      const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', n - pos));
      const size_t end = nl ? static_cast<size_t>(nl - data) : n;
      const size_t next = nl ? end + 1 : n;
      if (skipping_) {
        if (nl) skipping_ = false;
        pos = next;
        continue;
      }
      if (pending_.size() + (end - pos) > limit_) {
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = nl == nullptr;
        pos = next;
        if (!emit(Item{Item::Kind::kOversized, {}})) return false;
        continue;
      }
      pending_.append(data + pos, end - pos);
      pos = next;
      if (nl) {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        Item item{Item::Kind::kLine, std::move(pending_)};
        pending_.clear();
        if (!emit(std::move(item))) return false;
      }
    }
    return true;
  }
  // At end of input: a last line without a line feed still counts.
  std::optional<std::string> rest() {
    if (skipping_ || pending_.empty()) return std::nullopt;
    return std::move(pending_);
  }

 private:
  size_t limit_;
  std::string pending_;
  bool skipping_ = false;
};

void read_lines(std::shared_ptr<Session> session, int in_fd) {
  LineSplitter splitter(session->options.max_line_bytes);
  auto emit = [&](Item item) { return post_to_loop(session, std::move(item)); };
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!splitter.feed(chunk, static_cast<size_t>(n), emit)) return;
  }
  if (auto last = splitter.rest()) {
    if (!emit(Item{Item::Kind::kLine, std::move(*last)})) return;
  }
  post_to_loop(session, Item{Item::Kind::kEnd, {}});
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string oversized_line_answer(size_t limit) {
  return write_message(error_response(
      nullptr, kInvalidRequest,
      "Message too large: a line may hold at most " + std::to_string(limit) + " bytes"));
}

asio::awaitable<void> serve_stdio(McpServer& server, StdioOptions options) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, server, options);
  std::thread reader(read_lines, session, options.in_fd);

  struct Closer {
    std::shared_ptr<Session> session;
    std::thread& reader;
    ~Closer() {
      {
        std::lock_guard<std::mutex> lock(session->post_mutex);
        session->closed = true;
      }
      session->slot_freed.notify_all();
      // The reader ended after posting the end of input; otherwise it may be blocked in
      // read() on a stream nobody closes, and is left to end with the process.
      if (session->eof) {
        reader.join();
      } else {
        reader.detach();
      }
    }
  } closer{session, reader};

  while (!session->eof || session->in_flight > 0) {
    session->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await session->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void answer_startup_failure(const std::string& reason, int in_fd, int out_fd, double wait_seconds) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const std::string message = "korvane-mcp could not start: " + reason;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(wait_seconds * 1000));
  LineSplitter splitter(MAX_LINE_BYTES);
  bool answered_initialize = false;
  auto emit = [&](Item item) {
    if (item.kind != Item::Kind::kLine || nesting_exceeds(item.line, MAX_MESSAGE_DEPTH)) {
      return true;
    }
    Json request;
    if (!py_loads(item.line, request) || !request.is_object() || !request.contains("id") ||
        !request.contains("method")) {
      return true;
    }
    const Json& id = request["id"];
    write_all(out_fd, write_message(error_response(
                          id.is_string() || id.is_number_integer() ? id : Json(nullptr),
                          kInternalError, message)) +
                          "\n");
    answered_initialize = request["method"] == "initialize";
    return !answered_initialize;
  };
  char chunk[65536];
  while (!answered_initialize) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{in_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (auto last = splitter.rest()) emit(Item{Item::Kind::kLine, std::move(*last)});
      return;
    }
    if (!splitter.feed(chunk, static_cast<size_t>(n), emit)) return;
  }
}

}  // namespace korvane::mcp
