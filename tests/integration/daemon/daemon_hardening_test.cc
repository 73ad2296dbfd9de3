// The daemon against a hostile local client: bodies refused before they are read, request
// smuggling, a body built to be slow to parse, many projects under a low descriptor limit,
// and log lines forged through client-supplied text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_some(int fd) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class DaemonHardeningTest : public DaemonSuiteTest {};

TEST_F(DaemonHardeningTest, UnauthenticatedBodiesAreRefusedBeforeTheyAreRead) {
  // Only the headers are sent: the answer must come without the body and without an
  // invitation to send it.
  for (const char* auth : {"", "Authorization: Bearer wrong\r\n"}) {
    std::string head = std::string("POST /tools/remember HTTP/1.1\r\nHost: x\r\n") + auth +
                       "Content-Length: 16000000\r\nExpect: 100-continue\r\n\r\n";
    std::string answer = raw_exchange(port_, head, 3000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos) << answer;
  }

  // 64 connections each announcing a 16 MB body and sending the first megabyte of it.
  long before = resident_kib(daemon_->pid());
  std::string head =
      "POST /tools/remember HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n";
  std::string part(1024 * 1024, 'x');
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  long peak = before;
  for (int fd : fds) {
    EXPECT_EQ(read_some(fd).rfind("HTTP/1.1 401", 0), 0u);
    peak = std::max(peak, resident_kib(daemon_->pid()));
  }
  for (int fd : fds) ::close(fd);
  EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew from " << before << " to "
                                       << peak << " KiB";
  EXPECT_EQ(http_request("GET", port_, "/health").status, 200);
}

TEST_F(DaemonHardeningTest, TransferEncodingOtherThanChunkedIsRefused) {
  // Each would otherwise leave "GET /clients" behind as a second, unauthenticated request.
  const std::string smuggled = "GET /clients HTTP/1.1\r\nHost: x\r\n\r\n";
  const char* framings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: identity\r\n",
  };
  for (const char* framing : framings) {
    std::string req = "POST /auth/session HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                      master_ + "\r\n" + framing + "\r\n" + smuggled;
    std::string answer = raw_exchange(port_, req, 3000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << framing << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << framing << answer;
  }
  // A plain chunked body still works.
  std::string ok = "POST /auth/session HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + master_ +
                   "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                   "2\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(raw_exchange(port_, ok, 3000).rfind("HTTP/1.1 200", 0), 0u);
}

// Timed: how fast /health answers while a large body is parsed is the behaviour.
using DaemonHardeningTimingTest = DaemonHardeningTest;

TEST_F(DaemonHardeningTimingTest, ObjectWithManyKeysDoesNotHoldTheLoop) {
  std::string body = R"({"query": "anything")";
  for (int i = 0; i < 100000; ++i) body += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  body += "}";
  std::atomic<bool> done{false};
  HttpResult recall;
  std::thread t([&] {
    recall = http_request("POST", port_, "/tools/recall", bearer(), body, true);
    done = true;
  });
  std::vector<double> ms;
  while (!done) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_request("GET", port_, "/health").status, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
  }
  t.join();
  EXPECT_EQ(recall.status, 200) << recall.error << recall.body.substr(0, 200);
  ASSERT_FALSE(ms.empty());
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[ms.size() / 2], 50.0) << "median /health while parsing";
  EXPECT_LT(ms.back(), 1000.0) << "slowest /health while parsing";
}

TEST_F(DaemonHardeningTest, ForgedLogLinesAreEscaped) {
  json req = {{"client_type", "vscode\nFORGED-LINE ERROR [x] \x1b[2J"},
              {"workspace_path", "/w\r\nFORGED-PATH"}};
  auto r = http_request("POST", port_, "/auth/session", bearer(), req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string log;
  for (int i = 0; i < 50 && log.find("FORGED-LINE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = home_->log_text();
  }
  EXPECT_NE(log.find("vscode\\nFORGED-LINE ERROR [x] \\x1b[2J"), std::string::npos) << log;
  EXPECT_NE(log.find("/w\\r\\nFORGED-PATH"), std::string::npos) << log;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

// Forty projects with a descriptor limit of 80: idle project databases are closed to make
// room, every request is served, and the listener keeps accepting.
TEST(DaemonDescriptorTest, FortyProjectsUnderALowDescriptorLimit) {
  DaemonHome home;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 80;
  ::setrlimit(RLIMIT_NOFILE, &low);  // inherited by the daemon
  DaemonProcess daemon(home, {.args = {"--port", std::to_string(free_port_window()),
                                       "--no-tray"}});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  int port = daemon.wait_ready(home);
  ASSERT_GT(port, 0) << daemon.stderr_text();
  std::string master;
  std::ifstream(home.file("daemon_token")) >> master;
  auto project = [](int i) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016x", 0xabc000 + i);
    return std::string(hash);
  };
  auto call = [&](const std::string& path, int i, const std::string& body) {
    auto r = http_request("POST", port, path,
                          {{"Authorization", "Bearer " + master}, {"X-Project-Hash", project(i)}},
                          body);
    EXPECT_EQ(r.status, 200) << path << " " << i << " " << r.body;
    json d = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(d.is_object() && !d["data"].contains("error")) << path << " " << i << r.body;
    return d.is_object() ? d["data"] : json();
  };
  for (int i = 0; i < 40; ++i) {
    call("/tools/recall", i, R"({"query": "descriptors"})");
    EXPECT_LT(open_descriptors(daemon.pid()), 80u) << i;
  }
  // The first project's database was closed long ago: it reopens and keeps what it stores.
  call("/tools/remember", 0, R"({"content": "Project zero reopens its database on demand"})");
  json found = call("/tools/recall", 0, R"({"query": "reopens database demand"})");
  EXPECT_NE(found.dump().find("reopens its database"), std::string::npos) << found.dump();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http_request("GET", port, "/health").status, 200);
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace korvane::testing
