#include "mcp/stdio_transport.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

namespace korvane::mcp {

namespace asio = boost::asio;

namespace {

// State shared by the serving coroutine, the tasks it starts and the reader thread. The
// reader reaches the loop only through `post_line`, which stops posting once the session
// is closed.
struct Session {
  explicit Session(asio::any_io_executor ex, McpServer& s, int out)
      : loop(ex), server(s), out_fd(out), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  asio::any_io_executor loop;
  McpServer& server;
  int out_fd;
  asio::steady_timer wake;  // cancelled whenever the serving coroutine should look again
  size_t in_flight = 0;
  bool eof = false;
  bool output_closed = false;

  std::mutex post_mutex;
  bool closed = false;  // guarded by post_mutex

  void write_line(const std::string& message) {
    if (output_closed) return;
    std::string data = message + "\n";
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(out_fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The client stopped reading; keep serving until its input ends.
        output_closed = true;
        get_logger("korvane.mcp.stdio")->debug("Output closed: {}", std::strerror(errno));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
};

asio::awaitable<void> handle_one(std::shared_ptr<Session> session, std::string line) {
  try {
    std::optional<std::string> answer = co_await session->server.handle_line(std::move(line));
    if (answer) session->write_line(*answer);
  } catch (const std::exception& e) {
    get_logger("korvane.mcp.stdio")->error("Message handling failed: {}", e.what());
  } catch (...) {
    get_logger("korvane.mcp.stdio")->error("Message handling failed");
  }
  --session->in_flight;
  session->wake.cancel();
}

// Posts a received line (or the end of input) to the loop, unless the session is closed.
void post_to_loop(const std::shared_ptr<Session>& session, std::optional<std::string> line) {
  std::lock_guard<std::mutex> lock(session->post_mutex);
  if (session->closed) return;
  asio::post(session->loop, [session, line = std::move(line)]() mutable {
    if (!line) {
      session->eof = true;
      session->wake.cancel();
      return;
    }
    ++session->in_flight;
    asio::co_spawn(session->loop, handle_one(session, std::move(*line)), asio::detached);
  });
}

void read_lines(std::shared_ptr<Session> session, int in_fd) {
  std::string pending;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      post_to_loop(session, std::move(line));
    }
    pending.erase(0, start);
  }
  // A last line without a line feed still counts.
  if (!pending.empty()) post_to_loop(session, std::move(pending));
  post_to_loop(session, std::nullopt);
}

}  // namespace

asio::awaitable<void> serve_stdio(McpServer& server, int in_fd, int out_fd) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, server, out_fd);
  std::thread reader(read_lines, session, in_fd);

  struct Closer {
    std::shared_ptr<Session> session;
    std::thread& reader;
    ~Closer() {
      {
        std::lock_guard<std::mutex> lock(session->post_mutex);
        session->closed = true;
      }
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

}  // namespace korvane::mcp
