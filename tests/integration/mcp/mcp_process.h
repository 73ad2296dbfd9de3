// Fixtures of the korvane-mcp process tests: the binary with its three standard streams on
// pipes, and a loopback HTTP endpoint with scripted answers (a fake daemon or backend).
#pragma once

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
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace korvane::testing {

using SteadyClock = std::chrono::steady_clock;

// The environment of a server whose home is <root>/.korvane and whose workspace is
// <root>/workspace (not created here), with telemetry off.
inline std::vector<std::pair<std::string, std::string>> server_env(
    const std::filesystem::path& root) {
  return {{"HOME", root.string()},
          {"KORVANE_PROJECT_CWD", (root / "workspace").string()},
          {"KORVANE_TELEMETRY_ENABLED", "false"}};
}

// The server binary with its three standard streams on pipes (close-on-exec, so a second
// server started by the same test never holds the first one's input open).
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::pair<std::string, std::string>>& env,
                         const char* binary = KORVANE_MCP_BINARY) {
    int in[2], out_fds[2], err_fds[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_fds, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err_fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out_fds[1], 1);
      ::dup2(err_fds[1], 2);
      for (int fd : {in[0], in[1], out_fds[0], out_fds[1], err_fds[0], err_fds[1]}) ::close(fd);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(binary, binary, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    stdin_ = in[1];
    stdout_ = out_fds[0];
    stderr_ = err_fds[0];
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

  // Sends one request line and waits for the answer with its id (nullopt after `limit`).
  // Output read meanwhile stays in `out`.
  std::optional<Json> request(const Json& message,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
    send(message.dump() + "\n");
    return wait_for(message.at("id"), limit);
  }
  // Waits for the answer with this id among the answers not yet looked at.
  std::optional<Json> wait_for(const Json& message_id,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string id = message_id.dump();
    auto deadline = SteadyClock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = out.find('\n', scanned_)) != std::string::npos;) {
        Json answer = Json::parse(out.substr(scanned_, nl - scanned_), nullptr, false);
        scanned_ = nl + 1;
        if (!answer.is_discarded() && answer.contains("id") && answer["id"].dump() == id) {
          return answer;
        }
      }
      if (SteadyClock::now() >= deadline) return std::nullopt;
      pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[8192];
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n > 0) out.append(buf, n);
        if (n <= 0) return std::nullopt;
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::read(stderr_, buf, sizeof buf);
        if (n > 0) err.append(buf, n);
      }
    }
  }
  // A tools/call request line.
  static std::string tool_call_line(int id, const std::string& name, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}}
               .dump() +
           "\n";
  }
  // Sends the initialize request (id "init") and waits for its answer.
  std::optional<Json> initialize() {
    return request(Json::parse(
        R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"it","version":"1"}}})"));
  }
  // tools/call with `id`, after an initialize when none was sent yet; the answer's result
  // (content, isError) or null.
  Json call_tool(int id, const std::string& name, const Json& arguments) {
    if (!initialize_sent_) {
      EXPECT_TRUE(initialize()) << err;
    }
    send(tool_call_line(id, name, arguments));
    auto answer = wait_for(id);
    EXPECT_TRUE(answer) << "no answer to " << name << "\n" << err;
    return answer ? (*answer)["result"] : Json();
  }

  void send(const std::string& text) {
    if (text.find(R"("method":"initialize")") != std::string::npos) initialize_sent_ = true;
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  pid_t pid() const { return pid_; }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // Reads both output streams until the process closes them, then reaps it. Returns the
  // exit status, or -1 when it did not end within `limit`.
  int finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = SteadyClock::now() + limit;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && SteadyClock::now() < deadline) {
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
    while (SteadyClock::now() < deadline) {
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
  size_t scanned_ = 0;
  bool exited_ = false;
  bool initialize_sent_ = false;
};

// A loopback HTTP endpoint that records each request (request line, header block, body) and
// answers what its responder gives for the request line (200 "{}" by default).
class FakeBackend {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };
  using Responder = std::function<Answer(const std::string& request_line)>;

  // Listens on `port` (0: a port the system picks). When that port cannot be had, port()
  // is 0 and nothing listens.
  explicit FakeBackend(Responder responder = {}, int port = 0) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_NE(port, 0) << "cannot bind a loopback port";
      ::close(fd_);
      fd_ = -1;
      return;
    }
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBackend() {
    if (fd_ < 0) return;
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
  // The header blocks, in the order of requests().
  std::vector<std::string> header_blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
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
      Answer answer;
      if (header_end != std::string::npos) {
        std::string line = data.substr(0, data.find("\r\n"));
        if (responder_) answer = responder_(line);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(line, data.substr(header_end + 4, need));
        headers_.push_back(data.substr(0, header_end));
      }
      std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                          " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                          "\r\nConnection: close\r\n\r\n" + answer.body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<std::string> headers_;
  Responder responder_;
};

}  // namespace korvane::testing
