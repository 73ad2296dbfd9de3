// The real HTTP client against a loopback server that answers far more than asked for: the
// client stops reading at the request's limit and reports an error, whether the answer
// declares its length or not; and the backend URL rule.
#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace korvane {
namespace {

constexpr uint64_t kHugeAnswer = uint64_t{300} << 20;

// Serves one connection: reads the request head, then sends `head` and up to kHugeAnswer
// bytes of body until the client stops taking them. Counts the body bytes that went out.
class FloodServer {
 public:
  explicit FloodServer(std::string head) : head_(std::move(head)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push"; }
  uint64_t sent() const { return sent_.load(); }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
    const std::string chunk(64 * 1024, 'x');
    while (sent_.load() < kHugeAnswer) {
      ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<uint64_t>(n);
    }
    ::close(c);
  }

  std::string head_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

TEST(CurlHttpClientTest, StopsReadingAnAnswerAtTheLimitAndReportsAnError) {
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(kHugeAnswer) + "\r\n\r\n"},
      {"until close",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodServer server(c.head);
    CurlHttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = server.url();
    request.body = "{}";
    request.timeout_seconds = 30;
    request.max_body_bytes = 64 * 1024;
    HttpResponse response = client.perform(request);
    EXPECT_EQ(response.error, "answer larger than 65536 bytes");
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.ok());
    // What the server got out before the client stopped: the limit and the sockets' buffers,
    // nowhere near the whole answer.
    EXPECT_LT(server.sent(), uint64_t{32} << 20);
    ::testing::Test::RecordProperty(std::string("sent_bytes_") + c.name, std::to_string(server.sent()));
  }
}

TEST(BackendUrlRuleTest, HttpsOrPlainHttpOnlyToThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com", true}, {"https://10.0.0.1:8443/x", true},
      {"http://127.0.0.1:8080", true},   {"http://localhost:1", true},
      {"http://[::1]:9", true},          {"http://api.example.com", false},
      {"http://10.0.0.1", false},        {"http://127.0.0.1.evil.example", false},
      {"ftp://127.0.0.1", false},        {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_https_or_loopback_url(url), ok) << url;
}

}  // namespace
}  // namespace korvane
