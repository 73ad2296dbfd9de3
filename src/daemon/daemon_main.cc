#include "daemon/daemon_main.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/command_line.h"
#include "daemon/daemon_server.h"
#include "daemon/dashboard_access.h"
#include "daemon/lifecycle.h"
#include "daemon/pid_lock.h"
#include "daemon/port_allocator.h"
#include "korvane_version.h"

namespace korvane::daemon {

namespace {

SystemClock& process_clock() {
  static SystemClock* c = new SystemClock();
  return *c;
}

// One line on standard error (when there is one) for a failure before the log is open.
int early_failure(const std::string& what) {
  if (has_stderr()) std::fprintf(stderr, "[KORVANE-DAEMON] Start-up failed: %s\n", what.c_str());
  return 1;
}

int serve(const CommandLine& cl, const DaemonPaths& paths, Clock& clock, double process_start,
          const TrayStarter& start_tray);

}  // namespace

int run_daemon(int argc, char** argv, TrayStarter start_tray) {
  Clock& clock = process_clock();
  const double process_start = clock.monotonic_seconds();

  int exit_code = 0;
  auto cl = parse_command_line(argc, argv, exit_code, std::cout, std::cerr);
  if (!cl) return exit_code;

  // The home is settled before anything is written to it: the account's own directory,
  // private, never a shared fall-back. Files made from here on are the owner's alone.
  std::optional<DaemonPaths> paths;
  try {
    paths = DaemonPaths::from_environment();
    secure_home(paths->home());
  } catch (const std::exception& e) {
    return early_failure(e.what());
  }
  ::umask(077);
  configure_daemon_logging(*paths, cl->log_level, true);
  try {
    return serve(*cl, *paths, clock, process_start, start_tray);
  } catch (const std::exception& e) {
    // The log has a console sink when there is a standard error: one line reaches both.
    get_logger("korvane_daemon")->error("Start-up failed: {}", e.what());
    flush_logs();
    return 1;
  }
}

namespace {

int serve(const CommandLine& cl, const DaemonPaths& paths, Clock& clock, double process_start,
          const TrayStarter& start_tray) {
  auto log = get_logger("korvane_daemon");
  auto lifecycle_log = get_logger("korvane_daemon.lifecycle");

  PidLock lock(paths.daemon_pid_file());
  try {
    if (auto held = lock.acquire()) {
      log->error("{}", *held);
      flush_logs();
      return 2;
    }
  } catch (const std::exception& e) {
    log->error("Cannot take the PID lock: {}", e.what());
    flush_logs();
    return 1;
  }

  install_signal_handlers();

  int port = 0;
  try {
    port = find_free_port(cl.port ? cl.port : PREFERRED_PORT);
  } catch (const std::exception& e) {
    log->error("Cannot allocate port: {}", e.what());
    lock.release();
    flush_logs();
    return 3;
  }
  try {
    persist_port(paths, port);
  } catch (const std::exception& e) {
    // Clients cannot find this daemon without the file, but it still serves those that
    // are told the port; only port exhaustion stops start-up.
    log->error("Failed to write daemon port file: {}", e.what());
  }

  AppOptions options;
  options.paths = paths;
  options.clock = &clock;
  options.process_start_mono = process_start;
  // Shared with the tray, which asks for dashboard sign-in links in-process.
  auto dashboard = std::make_shared<DashboardAccess>(clock);
  options.dashboard = dashboard;
  DaemonServer server(options, static_cast<uint16_t>(port), [] { wake_main_thread(); });
  log->info("Serving on http://127.0.0.1:{}", port);

  ShutdownEvent shutdown;
  std::function<void()> stop_tray;
  if (!cl.no_tray) {
    // The tray runs on its own thread and shares only the shut-down event (its Quit).
    if (!start_tray) {
      log->info("No tray support in this build: continuing headless with no tray icon");
    } else {
      try {
        const auto link_port = static_cast<uint16_t>(port);
        stop_tray = start_tray([&shutdown] { shutdown.set(); }, paths, KORVANE_VERSION,
                               [dashboard, link_port] {
                                 return dashboard_login_url(link_port, dashboard->issue_code());
                               });
      } catch (const std::exception& e) {
        log->warn("Tray startup failed, continuing headless: {}", e.what());
      }
    }
  }

  server.start();

  int sig = 0;
  while (!shutdown.is_set() && server.running()) {
    sig = wait_for_signal(SHUTDOWN_POLL_SECONDS);
    if (sig != 0) break;
  }
  if (sig != 0) {
    lifecycle_log->info("Received signal {} \u2014 shutting down", sig);
    run_shutdown_callbacks();
    lock.release();
  }

  // Clients stop finding this daemon before it stops answering.
  withdraw_port(paths, port);
  server.request_stop();
  bool ended = server.wait_for_exit(SERVER_JOIN_SECONDS);
  if (!ended) log->warn("Server did not stop within {} seconds", SERVER_JOIN_SECONDS);
  if (stop_tray) {
    try {
      stop_tray();
    } catch (const std::exception&) {
    }
  }
  lock.release();

  int rc = server.failed() ? 1 : 0;
  if (rc == 0 && restart_requested()) {
    log->info("Exiting with status {} so the service manager starts the updated daemon",
              EXIT_RESTART);
    rc = EXIT_RESTART;
  }
  flush_logs();
  if (!ended) std::_Exit(rc);  // the server thread must not keep the process alive
  return rc;
}

}  // namespace

}  // namespace korvane::daemon
