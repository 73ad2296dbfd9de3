/*
 * Runs the daemon's app and HTTP server on one io_context, driven by a dedicated thread. start()
 * spawns the start-up coroutine and the thread; that coroutine starts the engine, then binds the
 * listener unless a stop came first. request_stop() posts the stop coroutine, which closes
 * streams, stops HTTP, shuts the app down and stops the loop. The thread then marks itself exited,
 * wakes any waiters and calls `on_exit`. Failures in either sequence set `failed_` instead of
 * throwing out of the loop.
 */
#include "daemon/daemon_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"

namespace korvane::daemon {

namespace asio = boost::asio;

DaemonServer::DaemonServer(AppOptions options, uint16_t port, std::function<void()> on_exit)
    : options_(std::move(options)), port_(port), on_exit_(std::move(on_exit)) {
  // The app is built first because the HTTP handlers below hold a raw pointer to it.
  app_ = std::make_unique<DaemonApp>(io_.get_executor(), options_);
  DaemonApp* app = app_.get();
  http_ = std::make_unique<HttpServer>(
      io_, [app](Request r) { return app->handle(std::move(r)); }, ServerLimits{},
      [app](const Request& head) { return app->admit_body(head); });
  http_->on_descriptors_short([app] { app->free_descriptors(); });
}

DaemonServer::~DaemonServer() {
  if (thread_.joinable()) {
    request_stop();
    if (!wait_for_exit(5.0)) {
      // The loop is stuck; its objects may still be in use, so let them leak with it.
      thread_.detach();
      (void)app_.release();
      (void)http_.release();
    }
  }
}

void DaemonServer::start() {
  // A second call does nothing.
  if (started_.exchange(true)) return;
  asio::co_spawn(io_, start_sequence(), asio::detached);
  thread_ = std::thread([this] { run(); });
}

void DaemonServer::run() {
  try {
    io_.run();
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.server">()->error("Server loop failed: {}", e.what());
    failed_ = true;
  }
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  cv_.notify_all();
  if (on_exit_) on_exit_();
}

asio::awaitable<void> DaemonServer::start_sequence() {
  std::string failure;
  try {
    co_await app_->startup();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    named_logger<"korvane_daemon.server">()->error("Engine start-up failed: {}", failure);
    failed_ = true;
    // Stopping the loop ends run() on the server thread, which then reports its exit.
    io_.stop();
    co_return;
  }
  if (stop_requested_) co_return;  // the stop sequence takes it from here
  try {
    http_->listen(port_);
    bound_port_ = http_->port();
    app_->set_port(bound_port_);
    serving_ = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    named_logger<"korvane_daemon.server">()->error("Cannot listen on 127.0.0.1:{}: {}", port_,
                                                   failure);
    failed_ = true;
    co_await app_->shutdown();
    io_.stop();
  }
}

asio::awaitable<void> DaemonServer::stop_sequence() {
  app_->close_streams();
  co_await http_->stop();
  if (app_->started()) {
    try {
      co_await app_->shutdown();
    } catch (const std::exception& e) {
      named_logger<"korvane_daemon.server">()->warn("Shutdown failed: {}", e.what());
    }
  }
  io_.stop();
}

void DaemonServer::request_stop() {
  if (stop_requested_.exchange(true)) return;
  // The stop coroutine is spawned from a handler on the loop, because this is called from other
  // threads such as the main thread and the destructor.
  asio::post(io_, [this] { asio::co_spawn(io_, stop_sequence(), asio::detached); });
  if (!started_) {
    // With no thread to report an exit, the exit is marked here.
    exited_ = true;
  }
}

bool DaemonServer::wait_for_exit(double seconds) {
  if (!started_) return true;
  std::unique_lock lock(mu_);
  bool ended =
      cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return exited_.load(); });
  lock.unlock();
  // Joined only after the exit was seen, so a timed-out wait never blocks on join.
  if (ended && thread_.joinable()) thread_.join();
  return ended;
}

}  // namespace korvane::daemon
