// The server thread of the daemon: one engine loop (io_context) running the HTTP
// application and its listener. The main thread starts it, asks it to stop and waits for
// it with a time limit; everything else happens on the loop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/http_names.h"
#include "daemon/app.h"

namespace korvane::daemon {

class DaemonServer {
 public:
  // `on_exit` runs on the server thread when it ends (to wake the main thread).
  DaemonServer(AppOptions options, uint16_t port, std::function<void()> on_exit = {});
  // Requires the thread to have ended or been abandoned (see wait_for_exit).
  ~DaemonServer();

  // Starts the thread: start-up of the application, then listening on 127.0.0.1:port.
  void start();
  // Stops the listener, finishes answers in progress and runs the application's shut-down,
  // then ends the loop. Any thread; idempotent.
  void request_stop();
  // Waits up to `seconds` for the thread to end; true when it ended (and was joined).
  bool wait_for_exit(double seconds);
  bool running() const { return !exited_.load(); }
  // Start-up or binding failed: the server ended without serving.
  bool failed() const { return failed_.load(); }
  // Listening (start-up done).
  bool serving() const { return serving_.load(); }

  // For tests: the bound port once serving.
  uint16_t port() const { return bound_port_.load(); }

 private:
  void run();
  boost::asio::awaitable<void> start_sequence();
  boost::asio::awaitable<void> stop_sequence();

  boost::asio::io_context io_{1};
  AppOptions options_;
  uint16_t port_;
  std::function<void()> on_exit_;
  std::unique_ptr<DaemonApp> app_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  std::atomic<bool> started_{false}, exited_{false}, failed_{false}, serving_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<uint16_t> bound_port_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace korvane::daemon
