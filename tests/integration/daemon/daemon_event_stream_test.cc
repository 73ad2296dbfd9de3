// The event stream's resource behaviour on the real daemon: a subscriber that never reads
// is dropped without slowing remember, and clients that come and go leave no sockets.
// (What the clients receive is checked with library clients in tests/integration/events.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http_server.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// A loopback connection with the smallest receive buffer, its request sent.
int open_stream(int port, const std::string& request) {
  int fd = connect_loopback(port, 1);
  if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// The answer's head (up to the empty line), or what came before the peer closed or five
// seconds passed.
std::string read_answer_head(int fd) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads until the peer closes (true) or `seconds` pass (false).
bool reads_to_end(int fd, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

class DaemonEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(running_.ready()) << daemon_->stderr_text(); }
  void TearDown() override { EXPECT_EQ(daemon_->stop(SIGTERM), 0); }

  std::string sse_request() const {
    return "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  }
  double remember_ms(int i) {
    auto start = std::chrono::steady_clock::now();
    auto r = http_request("POST", port_, "/tools/remember", {{"Authorization", "Bearer " + token_}},
                          R"({"content": "stream pressure note number )" + std::to_string(i) +
                              R"( about the deployment adapter"})",
                          true);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }

  RunningDaemon running_;
  const DaemonHome& home_ = running_.home;
  DaemonProcess* daemon_ = running_.process.get();
  int port_ = running_.port;
  std::string token_ = running_.token;
};

// Timed: remember staying fast while a subscriber stalls is the behaviour.
using DaemonEventStreamTimingTest = DaemonEventStreamTest;

TEST_F(DaemonEventStreamTimingTest, SubscriberThatNeverReadsIsClosedWithoutSlowingRemember) {
  remember_ms(-1);
  int stalled = open_stream(port_, sse_request());
  ASSERT_GE(stalled, 0);
  // Subscribed once the stream's head arrives; the client reads nothing after it.
  ASSERT_EQ(read_answer_head(stalled).rfind("HTTP/1.1 200 OK", 0), 0u);
  double slowest = 0;
  // Each remember publishes a few events: the stalled client's socket buffers and then its
  // queue of 64 fill, and the daemon drops it.
  for (int i = 0; i < 150; ++i) slowest = std::max(slowest, remember_ms(i));
  EXPECT_LT(slowest, 5000.0);
  // Dropped: its stream ends (after what was queued) instead of staying open and silent.
  // (A subscriber that is never dropped would read here until the time-out.)
  EXPECT_TRUE(reads_to_end(stalled, 15));
  ::close(stalled);
}

TEST_F(DaemonEventStreamTest, ClientsThatLeaveLeaveNoSockets) {
  size_t before = open_descriptors(daemon_->pid());
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = open_stream(port_, sse_request());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // A few descriptors come and go on their own (the checkpoint connection): a margin.
  size_t open = 0;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    open = open_descriptors(daemon_->pid());
    if (open >= before + 95) break;
  }
  EXPECT_GE(open, before + 95);
  for (int fd : fds) ::close(fd);  // no event is ever sent: only the read side tells
  size_t after = 0;
  for (int i = 0; i < 100; ++i) {
    after = open_descriptors(daemon_->pid());
    if (after <= before + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(after, before + 2);
  EXPECT_EQ(http_request("GET", port_, "/health").status, 200);
}

// Clients holding streams open never take the last connections: once the streams reach
// their cap, one more (SSE or WebSocket) is refused with 503, while /health and tool calls
// still answer; a closed stream makes room for the next.
TEST_F(DaemonEventStreamTest, StreamsStopBelowTheConnectionCapSoHealthAndToolsStillAnswer) {
  const size_t cap = http::ServerLimits{}.max_streams();
  ASSERT_GT(cap, 0u);
  ASSERT_LT(cap, http::ServerLimits{}.max_connections);
  std::vector<int> streams;
  for (size_t i = 0; i < cap; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0) << i;
    std::string req = sse_request();
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head = read_answer_head(fd);
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << i << ": " << head;
    streams.push_back(fd);
  }
  const std::string ws_request =
      "GET /ws/events?token=" + token_ +
      " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    const char* kind;
    std::string request;
  };
  const Case beyond[] = {{"sse", sse_request()}, {"websocket", ws_request}};
  for (const Case& c : beyond) {
    std::string answer = raw_exchange(port_, c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << c.kind << ": " << answer;
    EXPECT_NE(answer.find("Too many streams"), std::string::npos) << c.kind;
  }
  EXPECT_EQ(http_request("GET", port_, "/health").status, 200);
  auto status =
      http_request("GET", port_, "/tools/status", {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body.find("\"error\""), std::string::npos) << status.body;

  ::close(streams.back());
  streams.pop_back();
  bool reopened = false;
  for (int attempt = 0; attempt < 100 && !reopened; ++attempt) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    std::string req = sse_request();
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (read_answer_head(fd).rfind("HTTP/1.1 200 OK", 0) == 0) {
      reopened = true;
      streams.push_back(fd);
    } else {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(reopened);
  for (int fd : streams) ::close(fd);
}

}  // namespace
}  // namespace korvane::testing
