// The daemon's tray icon on Linux desktops: a StatusNotifierItem on the session bus with
// the icon drawn at run time (a navy disc with a gold K), the title "KORVANE Daemon
// v<version>" and a menu: the version, "Running on :<port>", "Open dashboard", "Check
// health", "Show logs" and "Quit". It runs on its own thread ("korvane-tray") and shares
// with the rest of the daemon only the Quit action (which sets the daemon's shut-down event)
// and the dashboard's link issuer (which "Open dashboard" calls for a one-time sign-in
// address of the local dashboard). Menu actions run on the tray thread; URLs and the log file are
// handed to the desktop's opener as one argument (argv), never through a shell.
//
// Without a desktop session (no DISPLAY or WAYLAND_DISPLAY, or no session bus) the daemon
// continues headless: start_tray logs that at INFO and returns no stop operation. A
// session without a notification area (no StatusNotifierWatcher) is a start-up failure,
// which the daemon logs as "Tray startup failed, continuing headless: ...".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "daemon/daemon_paths.h"

namespace korvane::tray {

// The port the menu shows and "Check health" opens: daemon_port's content, trimmed, as an
// integer from 1 to 65535; anything else (missing file, text, out of range) gives the
// preferred port 19741.
int tray_port(const std::filesystem::path& port_file);

// Hands `target` (a URL or a file path) to `opener` (default xdg-open) as its single
// argument, without a shell, and does not wait for it. Answers "" or the reason it could
// not be started.
std::string open_with_default_app(const std::string& target, const std::string& opener = "xdg-open");

struct MenuItem {
  std::string label;  // empty for a separator
  bool enabled = true;
  bool is_default = false;
  std::function<void()> action;  // none for the two information lines
};

struct TrayContext {
  std::function<void()> quit;       // sets the shut-down event
  daemon::DaemonPaths paths;
  std::string version;
  std::string opener = "xdg-open";  // tests substitute a recorder
  // A fresh one-time sign-in address of the local dashboard (safe from the tray thread).
  // Empty: "Open dashboard" opens http://127.0.0.1:<port>/dashboard, which says how to sign in.
  std::function<std::string()> dashboard_link;
};

// The menu in its order, with its actions bound to `context`. The port line reads
// daemon_port when the menu is built; "Check health" reads it again when chosen.
std::vector<MenuItem> build_menu(const TrayContext& context);

// The icon, 64 by 64 pixels, as ARGB32 values in network byte order (the bus's format).
std::vector<unsigned char> icon_pixels();

// Whether this environment has a desktop session to show an icon in.
bool has_desktop_session(const Environment& env);

// start_tray(stop_callback, paths, version, dashboard_link): shows the icon and returns its
// stop operation (harmless when the icon has already stopped), or an empty function when the
// daemon runs headless (logged at INFO). Throws Error when a desktop session has no
// notification area or the bus refuses the icon.
std::function<void()> start_tray(std::function<void()> stop_callback,
                                 const daemon::DaemonPaths& paths, const std::string& version,
                                 std::function<std::string()> dashboard_link = {});

}  // namespace korvane::tray
