// The daemon executable's entry point (korvane-daemon): start-up, the wait loop and the
// shut-down order. Exit status: 0 after a normal shut-down (signals included), 1 when the
// engine or the listener could not start, 2 for a usage error or when another daemon holds
// the lock, 3 when no port of the window is free. Main thread.
#pragma once

#include <functional>
#include <string>

#include "daemon/daemon_paths.h"

namespace korvane::daemon {

// Starts the tray icon on its own thread with `quit` (which sets the shut-down event) as
// its Quit action and `dashboard_link` (a fresh one-time sign-in address of the local
// dashboard, callable from any thread) for "Open dashboard"; returns its stop operation, or
// an empty function when the daemon runs headless. Throws when the icon cannot start (logged
// as "Tray startup failed, continuing headless: ..."); the daemon goes on either way.
using TrayStarter = std::function<std::function<void()>(
    std::function<void()> quit, const DaemonPaths& paths, const std::string& version,
    std::function<std::string()> dashboard_link)>;

// `start_tray` empty: a build without tray support, always headless.
int run_daemon(int argc, char** argv, TrayStarter start_tray = {});

}  // namespace korvane::daemon
