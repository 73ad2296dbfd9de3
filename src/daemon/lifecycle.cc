/*
 * Keeps process-wide shutdown state: a mutex-guarded callback list, the main thread's id and a
 * restart flag. install_signal_handlers blocks the handled signals and records the main thread.
 * wait_for_signal then collects those signals synchronously with sigtimedwait, and
 * ShutdownEvent::set or wake_main_thread cut that wait short by sending the wake signal to the
 * recorded thread. request_restart sets its flag before raising SIGINT, so restart_requested is
 * already true when the wait returns.
 */
#include "daemon/lifecycle.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace korvane::daemon {

namespace {

// Because this signal is in the blocked set, it never reaches a handler; its only effect is to end
// a sigtimedwait.
constexpr int kWakeSignal = SIGUSR1;

struct Callbacks {
  std::mutex mu;
  std::vector<std::function<void()>> fns;
};

Callbacks& callbacks() {
  // The object is never deleted, so it stays usable during static destruction at exit.
  static Callbacks* c = new Callbacks();
  return *c;
}

// This flag guards g_main_thread: a wake_main_thread before install_signal_handlers does nothing.
std::atomic<bool> g_main_known{false};
pthread_t g_main_thread;

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

bool has_stderr() { return ::fcntl(2, F_GETFD) != -1; }

void configure_daemon_logging(const DaemonPaths& paths, LogLevel level, bool console) {
  LogConfig config;
  config.prefix = "[KORVANE-DAEMON]";
  config.level = level;
  config.max_bytes = LOG_ROTATE_BYTES;
  config.backups = LOG_BACKUPS;
  config.to_stderr = console && has_stderr();
  try {
    config.file = paths.daemon_log_file().string();
  } catch (const std::exception& e) {
    if (has_stderr())
      std::fprintf(stderr, "[KORVANE-DAEMON] Failed to init log file: %s\n", e.what());
  }
  configure_logging(config);
}

void ShutdownEvent::set() {
  set_.store(true);
  wake_main_thread();
}

void register_shutdown_callback(std::function<void()> fn) {
  auto& c = callbacks();
  std::lock_guard lock(c.mu);
  c.fns.push_back(std::move(fn));
}

void run_shutdown_callbacks() {
  std::vector<std::function<void()>> fns;
  {
    auto& c = callbacks();
    std::lock_guard lock(c.mu);
    // The list is copied under the lock and run outside it, so a callback may register another
    // without deadlock. A callback added during the run is not called in that run.
    fns = c.fns;
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      named_logger<"korvane_daemon.lifecycle">()->warn("Shutdown callback {} failed: {}",
                                                       static_cast<const void*>(&*it), e.what());
    } catch (...) {
      named_logger<"korvane_daemon.lifecycle">()->warn("Shutdown callback {} failed: {}",
                                                       static_cast<const void*>(&*it), "unknown");
    }
  }
}

void install_signal_handlers() {
  sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  g_main_thread = pthread_self();
  g_main_known.store(true);
}

int wait_for_signal(double seconds) {
  sigset_t set = handled_signals();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  // For example, 1.5 gives tv_sec 1 and tv_nsec 500000000.
  ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  siginfo_t info;
  int sig = ::sigtimedwait(&set, &info, &ts);
  // A time-out returns -1 and the wake signal returns its own number; both end up as 0 here.
  if (sig == SIGINT || sig == SIGTERM) return sig;
  return 0;
}

namespace {
std::atomic<bool> restart_flag{false};
}  // namespace

void request_restart() {
  restart_flag.store(true);
  ::kill(::getpid(), SIGINT);
}

bool restart_requested() { return restart_flag.load(); }

void wake_main_thread() {
  if (g_main_known.load()) pthread_kill(g_main_thread, kWakeSignal);
}

}  // namespace korvane::daemon
