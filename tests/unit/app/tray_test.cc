/*
 * Tests the tray's pieces that need no bus: reading the port file, building the menu and running
 * its actions, issuing the dashboard sign-in link, the icon pixels and the check for a desktop
 * session. Menu actions launch an opener program instead of a shell. recorder writes a script that
 * logs every argument it receives, and wait_for polls that log, because the actions return before
 * the opener has run.
 */
#include "app/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace korvane::tray {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

// A missing or unreadable file yields an empty string, which wait_for depends on while the opener
// has not written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An opener that appends each argument it gets, one per line, to <dir>/opened.
fs::path recorder(const TempDir& dir) {
  // Each argument is printed with printf '%s\n', so shell characters inside it are written
  // literally on their own line. The log path is single-quoted inside the script.
  const fs::path script = dir.path() / "opener";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                        << (dir.path() / "opened").string() << "'; done\n";
  // The script needs execute permission to be started as the opener.
  fs::permissions(script, fs::perms(0755));
  return script;
}

// Polls up to 200 times at 20 ms, about four seconds, until the file holds at least `lines`
// newlines. On timeout it returns whatever is there, so the failing EXPECT shows the actual
// content.
std::string wait_for(const fs::path& file, size_t lines) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = slurp(file);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return slurp(file);
}

TEST(TrayTest, PortFileIsParsedAsAnIntegerWithTheFallback) {
  TempDir dir;
  const fs::path file = dir.path() / "daemon_port";
  // With no file at all, the fallback 19741 is returned.
  EXPECT_EQ(tray_port(file), 19741);  // missing
  struct Case {
    const char* text;
    int port;
  };
  // Only an integer surrounded by whitespace is accepted. Trailing text, an empty file, 0, -1,
  // 65536 and a value too large for an int all give the fallback.
  for (const auto& c : std::vector<Case>{{"19742\n", 19742},
                                         {"  8080 ", 8080},
                                         {"", 19741},
                                         {"abc", 19741},
                                         {"19742; rm -rf ~", 19741},
                                         {"0", 19741},
                                         {"65536", 19741},
                                         {"-1", 19741},
                                         {"99999999999999", 19741}}) {
    std::ofstream(file) << c.text;
    EXPECT_EQ(tray_port(file), c.port) << c.text;
  }
}

TEST(TrayTest, MenuShowsVersionAndPortAndActsWithoutAShell) {
  TempDir dir;
  daemon::DaemonPaths paths(dir.path() / ".korvane");
  fs::create_directories(paths.home());
  std::ofstream(paths.daemon_port_file()) << "19742\n";
  int quits = 0;
  // Context fields in order: the quit callback, the paths, the version text, the opener program
  // and an empty link issuer.
  TrayContext context{[&] { ++quits; }, paths, "0.5.0", recorder(dir).string(), {}};
  const auto menu = build_menu(context);

  std::vector<std::string> labels;
  for (const auto& item : menu) labels.push_back(item.label);
  // Empty labels are separators at indices 2 and 6. The indices used below follow this order: 3 is
  // Open dashboard, 4 is Check health and 7 is Quit.
  EXPECT_THAT(labels, ::testing::ElementsAre("KORVANE Daemon v0.5.0", "Running on :19742", "",
                                             "Open dashboard", "Check health", "Show logs", "",
                                             "Quit"));
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_TRUE(menu[3].is_default);

  // Check health reads the port again; the log path goes over as one argument, however
  // hostile the characters in it.
  std::ofstream(paths.daemon_port_file()) << "19743";
  // The port file now says 19743 although the menu was built when it said 19742, so a URL with
  // 19743 proves the action reads the port at click time.
  menu[4].action();
  EXPECT_EQ(wait_for(dir.path() / "opened", 1), "http://127.0.0.1:19743/health\n");
  // If a shell ever saw this path, the ";" or "$(id)" would split it or run a command. Getting
  // back exactly one line equal to the path proves it arrived as a single argument.
  const std::string hostile = (dir.path() / "x; touch pwned $(id)").string();
  EXPECT_EQ(open_with_default_app(hostile, recorder(dir).string()), "");
  EXPECT_EQ(wait_for(dir.path() / "opened", 2), "http://127.0.0.1:19743/health\n" + hostile + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  korvane::testing::LogCapture log("korvane_daemon.tray");
  // Quit calls the callback once and logs the request under the tray logger.
  menu[7].action();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(log.count("Quit requested from tray menu"), 1);
  // An empty return means the opener started. An opener that cannot be launched gives back an
  // error text instead of throwing.
  EXPECT_THAT(open_with_default_app("x", (dir.path() / "missing-opener").string()),
              ::testing::HasSubstr("cannot start"));
}

TEST(TrayTest, OpenDashboardOpensAFreshSignInLinkEachTime) {
  TempDir dir;
  daemon::DaemonPaths paths(dir.path() / ".korvane");
  fs::create_directories(paths.home());
  std::ofstream(paths.daemon_port_file()) << "19742\n";
  int issued = 0;
  TrayContext context{[] {}, paths, "0.5.0", recorder(dir).string(),
                      [&issued] {
                        return "http://127.0.0.1:19742/dashboard/login?code=c" +
                               std::to_string(++issued);
                      }};
  const auto menu = build_menu(context);
  ASSERT_EQ(menu[3].label, "Open dashboard");
  menu[3].action();
  EXPECT_EQ(wait_for(dir.path() / "opened", 1), "http://127.0.0.1:19742/dashboard/login?code=c1\n");
  menu[3].action();
  EXPECT_EQ(wait_for(dir.path() / "opened", 2),
            "http://127.0.0.1:19742/dashboard/login?code=c1\n"
            "http://127.0.0.1:19742/dashboard/login?code=c2\n");

  // Without an issuer it opens the page that says how to sign in; a failing issuer is
  // logged without any address.
  TrayContext plain{[] {}, paths, "0.5.0", recorder(dir).string(), {}};
  // With no issuer, the plain dashboard address is opened.
  build_menu(plain)[3].action();
  EXPECT_EQ(wait_for(dir.path() / "opened", 3),
            "http://127.0.0.1:19742/dashboard/login?code=c1\n"
            "http://127.0.0.1:19742/dashboard/login?code=c2\n"
            "http://127.0.0.1:19742/dashboard\n");
  korvane::testing::LogCapture log("korvane_daemon.tray");
  // The opener is missing, so opening fails. The log must report the failure without the link,
  // because the link carries the sign-in code.
  TrayContext failing{[] {}, paths, "0.5.0", (dir.path() / "missing-opener").string(),
                      [] { return std::string("http://127.0.0.1:1/dashboard/login?code=s3cr3t"); }};
  build_menu(failing)[3].action();
  EXPECT_EQ(log.count("Could not open the dashboard"), 1);
  EXPECT_EQ(log.count("s3cr3t"), 0);
}

TEST(TrayTest, IconIsANavyDiscWithAGoldLetter) {
  const auto px = icon_pixels();
  ASSERT_EQ(px.size(), 64u * 64u * 4u);
  // Pixels are four bytes each, in rows 64 pixels wide. For example, (50, 50) starts at byte
  // (50·64 + 50)·4 = 13000.
  auto at = [&](int x, int y) {
    const unsigned char* p = &px[(y * 64 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));             // transparent corner
  EXPECT_EQ(at(50, 50), (std::vector<int>{255, 11, 17, 32}));      // navy disc
  EXPECT_EQ(at(23, 30), (std::vector<int>{255, 212, 168, 83}));    // the letter's stem
}

TEST(TrayTest, WithoutADesktopSessionTheDaemonContinuesHeadless) {
  using Vars = std::map<std::string, std::string>;
  // Feeds a fixed environment map in place of the process environment.
  auto session = [](Vars vars) { return has_desktop_session(korvane::MapEnvironment(std::move(vars))); };
  EXPECT_FALSE(session({}));
  EXPECT_FALSE(session({{"DISPLAY", ":0"}}));
  EXPECT_FALSE(session({{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}));
  EXPECT_FALSE(session({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}));
  // Wayland plus a bus address is the only combination listed here that counts as a session; an
  // empty DISPLAY counts as unset.
  EXPECT_TRUE(session({{"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}));

  TempDir dir;
  // DISPLAY is saved and restored right after start_tray, so later tests in the same process still
  // see it.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  korvane::testing::LogCapture log("korvane_daemon.tray");
  auto stop = start_tray([] {}, daemon::DaemonPaths(dir.path()), "0.5.0");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  // An empty stop function means the tray did not start. The log line confirms the daemon goes on
  // without it.
  EXPECT_FALSE(stop);
  EXPECT_EQ(log.count("continuing headless"), 1);
}

}  // namespace
}  // namespace korvane::tray
