// Runs the catalogue's MCP server binary with pipes for its standard streams and checks
// what a client sees: protocol messages only on stdout, the catalogue as defined, framing
// errors, exit at end of input, and the session's telemetry reaching a local fake backend.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// The server binary with its three standard streams on pipes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(KORVANE_MCP_TEST_SERVER, KORVANE_MCP_TEST_SERVER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~ServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
    ::close(stderr_);
  }

  void send(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // Reads both output streams until the process closes them, then reaps it. Returns the
  // exit status, or -1 when it did not end within `limit`.
  int finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && Clock::now() < deadline) {
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[8192];
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0)
          out_open = false;
        else
          out.append(buf, n);
      }
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
        ssize_t n = ::read(stderr_, buf, sizeof buf);
        if (n <= 0)
          err_open = false;
        else
          err.append(buf, n);
      }
    }
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // stdout as messages, keyed by id (as JSON text); every line must be a JSON-RPC message.
  std::map<std::string, Json> answers() const {
    std::map<std::string, Json> by_id;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      Json message = Json::parse(out.substr(start, nl - start), nullptr, false);
      EXPECT_FALSE(message.is_discarded())
          << "not a protocol message: " << out.substr(start, nl - start);
      if (message.is_discarded()) continue;
      EXPECT_EQ(message.value("jsonrpc", ""), "2.0");
      by_id[message["id"].dump()] = message;
    }
    EXPECT_EQ(start, out.size()) << "stdout must end with a complete line";
    return by_id;
  }

  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool exited_ = false;
};

// A loopback HTTP endpoint that records request lines and bodies and answers 200.
class FakeBackend {
 public:
  FakeBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBackend() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[8192];
      size_t header_end = std::string::npos, need = 0;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, n);
        if (header_end == std::string::npos) {
          header_end = data.find("\r\n\r\n");
          if (header_end == std::string::npos) continue;
          std::string lower = data.substr(0, header_end);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
          size_t cl = lower.find("content-length:");
          need = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
        }
        if (data.size() >= header_end + 4 + need) break;
      }
      if (header_end != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(data.substr(0, data.find("\r\n")),
                               data.substr(header_end + 4, need));
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

std::vector<std::pair<std::string, std::string>> base_env(const testing::TempDir& tmp) {
  return {{"HOME", tmp.path().string()},
          {"KORVANE_PROJECT_CWD", (tmp.path() / "workspace").string()},
          {"KORVANE_TELEMETRY_ENABLED", "false"}};
}

const char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"it","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

TEST(McpStdioTest, ServesTheCatalogueAndEndsAtEndOfInput) {
  testing::TempDir tmp;
  ServerProcess server(base_env(tmp));
  server.send(kInitialize);
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
              "\n");
  server.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"korvane_forget","arguments":{}}})"
      "\n");
  server.send("{not json\n");
  server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  server.send(R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})"
              "\n");
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;

  std::map<std::string, Json> answers = server.answers();
  EXPECT_EQ(answers.size(), 6u);
  const Json& init = answers["1"]["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["serverInfo"]["name"], "korvane-memory");
  EXPECT_TRUE(init["capabilities"].contains("tools"));

  const Json& tools = answers["2"]["result"]["tools"];
  ASSERT_EQ(tools.size(), 14u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i], tool_definitions()[i].to_json()) << i;
  }

  EXPECT_EQ(answers["3"]["result"]["content"][0]["text"],
            "{\"error\": \"Unknown tool: korvane_forget\"}");
  EXPECT_EQ(answers["null"]["error"]["code"], -32700);
  EXPECT_EQ(answers["\"p\""]["result"], Json::object());
  EXPECT_EQ(answers["4"]["error"]["code"], -32601);

  EXPECT_NE(server.err.find("Registered 14 MCP tools: ['korvane_remember', 'korvane_recall', "),
            std::string::npos)
      << server.err;
}

TEST(McpStdioTest, SessionTelemetryLeavesInOneFinalBatch) {
  testing::TempDir tmp;
  FakeBackend backend;
  auto env = base_env(tmp);
  env.back().second = "true";
  env.emplace_back("KORVANE_TELEMETRY_ENDPOINT",
                   "http://127.0.0.1:" + std::to_string(backend.port()));
  ServerProcess server(env);
  server.send(kInitialize);
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"korvane_forget"}})"
              "\n");
  server.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"korvane_status","arguments":{}}})"
      "\n");
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;
  EXPECT_EQ(server.answers().size(), 3u);

  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u) << server.err;
  EXPECT_EQ(requests[0].first, "POST /telemetry/events HTTP/1.1");
  Json events = Json::parse(requests[0].second)["events"];
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event_type"], "session_start");
  EXPECT_EQ(events.front()["platform"], "vscode");
  EXPECT_EQ(events.back()["event_type"], "session_end");
  // The unknown tool records nothing; the catalogue tool records its call.
  EXPECT_EQ(events[1]["event_type"], "tool_called");
  EXPECT_EQ(events[1]["properties"]["tool"], "korvane_status");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// One MCP round trip per inspection tool: each answers its JSON document as the one text
// content of the call's result.
TEST(McpStdioTest, InspectionToolsAnswerOverMcp) {
  testing::TempDir tmp;
  ServerProcess server(base_env(tmp));
  server.send(kInitialize);
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"korvane_status", "{}"},
      {"korvane_receipt", R"({"receipt_type": "store", "limit": 1})"},
      {"korvane_inspect", R"({"memory_id": "missing"})"},
      {"korvane_prime", R"({"action": "status"})"},
      {"korvane_config", R"({"decay_rate": 0.5})"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) +
                R"(,"method":"tools/call","params":{"name":")" + calls[i].first +
                R"(","arguments":)" + calls[i].second + "}}\n");
  }
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;
  std::map<std::string, Json> answers = server.answers();

  auto document = [&](size_t i) {
    const Json& result = answers[std::to_string(10 + i)]["result"];
    EXPECT_FALSE(result.value("isError", false)) << calls[i].first;
    Json doc = Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << calls[i].first;
    return doc;
  };
  EXPECT_EQ(document(0)["memory"]["episodic"], 0);
  Json receipts = document(1);
  EXPECT_EQ(receipts["receipts"], Json::array());
  EXPECT_EQ(receipts["chain_valid"], true);
  EXPECT_EQ(document(2)["error"], "Memory 'missing' not found.");
  EXPECT_EQ(document(3)["cache_hits"], 0);
  EXPECT_EQ(document(4)["updated"], Json({{"decay_rate", 0.5}}));
}

}  // namespace
}  // namespace korvane
