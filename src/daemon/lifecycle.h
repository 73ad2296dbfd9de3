// Process-level pieces of the daemon: logging set-up, the shut-down event, the shut-down
// callbacks and signal handling. Signals are never handled asynchronously: the interrupt
// and termination signals are blocked in every thread and taken by the main thread in its
// wait loop (wait_for_signal), where it may log and run callbacks safely.
#pragma once

#include <atomic>
#include <functional>

#include "base/log.h"
#include "daemon/daemon_paths.h"

namespace korvane::daemon {

// configure_logging(): "[KORVANE-DAEMON]" lines at `level` to logs/daemon.log (rotated at
// 10 MiB into daemon.log.1 .. .5) and, when `console` is true, to standard error. When the
// log file cannot be opened, prints "[KORVANE-DAEMON] Failed to init log file: ..." to
// standard error (when there is one) and goes on.
void configure_daemon_logging(const DaemonPaths& paths, LogLevel level, bool console);

// Whether the process has a standard error stream (a windowed or detached start has none).
bool has_stderr();

// The event that ends the daemon's wait loop. Safe to set from any thread (the tray's Quit).
class ShutdownEvent {
 public:
  void set();
  bool is_set() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

// register_shutdown_callback(): callables run, newest first, when a signal ends the process.
void register_shutdown_callback(std::function<void()> fn);
// Runs them in reverse order of registration; a failing one is logged ("Shutdown callback
// %s failed: %s") and the next one runs.
void run_shutdown_callbacks();

// install_signal_handlers(): blocks SIGINT and SIGTERM (and the internal wake-up signal) in
// the calling thread, so in every thread started after it, and ignores SIGPIPE. Must run on
// the main thread before any other thread starts.
void install_signal_handlers();
// Waits up to `seconds` for SIGINT or SIGTERM; returns its number, or 0 after the time-out
// or a wake_main_thread(). Main thread only.
int wait_for_signal(double seconds);
// Ends the main thread's current wait_for_signal early. Any thread.
void wake_main_thread();

// The exit status of a daemon that ends to be started again as a new version (after a
// self-update); the service unit restarts the daemon on it (RestartForceExitStatus).
inline constexpr int EXIT_RESTART = 75;
// Ends the daemon the way an interrupt signal does, with EXIT_RESTART as its status: marks
// the restart, then sends SIGINT to this process. Any thread.
void request_restart();
bool restart_requested();

}  // namespace korvane::daemon
