// A fake HTTP backend on a loopback port, started by a test and stopped when the object
// dies: each connection is served on its own thread (so concurrent clients really meet), the
// request is recorded (method, path, headers with lower-cased names, body) and answered with
// what the test's responder gives; the connection then stays open for the client's next
// request, as a real backend keeps it alive. The responder runs on the serving threads and
// may block (to hold answers until several requests arrived).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

class LoopbackBackend {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };
  using Responder = std::function<Answer(const Request&)>;

  explicit LoopbackBackend(Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackBackend() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }
  LoopbackBackend(const LoopbackBackend&) = delete;
  LoopbackBackend& operator=(const LoopbackBackend&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The recorded requests to `path`.
  std::vector<Request> requests_to(const std::string& path) {
    std::vector<Request> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Waits until `n` requests to `path` were answered; false after `limit`.
  bool wait_for(const std::string& path, size_t n,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_.wait_for(lock, limit, [&] {
      size_t count = 0;
      for (auto& r : requests_) count += r.path == path ? 1 : 0;
      return count >= n;
    });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // Finished workers are joined as new ones start, so a long run keeps few threads.
      std::erase_if(workers_, [](Worker& w) {
        if (!*w.done) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, c, done] {
                            serve(c);
                            *done = true;
                          }),
                          done});
    }
  }

  static bool send_all(int c, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Serves requests on one connection until the client closes it, asks for close, stays
  // idle for 10 s, or the backend stops.
  void serve(int c) {
    std::string data;
    char buf[16384];
    while (!stop_) {
      size_t header_end = std::string::npos, need = 0;
      Request request;
      bool continued = false, complete = false;
      auto last = std::chrono::steady_clock::now();
      while (!stop_) {
        if (header_end == std::string::npos) {
          header_end = data.find("\r\n\r\n");
          if (header_end != std::string::npos) {
            parse_head(data.substr(0, header_end), request);
            std::string length = request.header("content-length");
            need = length.empty() ? 0 : std::stoul(length);
            if (!continued && request.header("expect") == "100-continue") {
              continued = true;
              send_all(c, "HTTP/1.1 100 Continue\r\n\r\n");
            }
          }
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + need) {
          complete = true;
          break;
        }
        pollfd p{c, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0) break;
        if (ready == 0) {
          if (std::chrono::steady_clock::now() - last > std::chrono::seconds(10)) break;
          continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        last = std::chrono::steady_clock::now();
      }
      if (!complete) break;
      request.body = data.substr(header_end + 4, need);
      data.erase(0, header_end + 4 + need);
      std::string connection = request.header("connection");
      for (char& ch : connection) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool close_after = connection == "close";
      Answer answer = responder_(request);
      std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(answer.body.size()) + "\r\nConnection: " +
                          (close_after ? "close" : "keep-alive") + "\r\n\r\n" + answer.body;
      {
        // Recorded before the answer leaves, so a client that has its answer finds its
        // request recorded.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
        answered_.notify_all();
      }
      if (!send_all(c, reply) || close_after) break;
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  static void parse_head(const std::string& head, Request& out) {
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    out.method = line.substr(0, sp1);
    out.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string field = head.substr(pos, end - pos);
      size_t colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = field.find_first_not_of(' ', colon + 1);
        out.headers[name] = v == std::string::npos ? "" : field.substr(v);
      }
      pos = end + 2;
    }
  }

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Responder responder_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Worker> workers_;
  std::vector<Request> requests_;
};

}  // namespace korvane::testing
