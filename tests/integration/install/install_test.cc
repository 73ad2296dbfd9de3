// The install rules run into a temporary prefix (what `make install PREFIX=...` does after
// building), and the installed daemon starts from there in a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/daemon_harness.h"

namespace korvane::testing {
namespace install {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line built from fixed words and test paths; its status and output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  const int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [rc, out] = run(std::string("'") + KORVANE_CMAKE_COMMAND + "' --install '" +
                         KORVANE_BUILD_DIR + "' --prefix " + quoted(prefix()));
    ASSERT_EQ(rc, 0) << out;
  }
  fs::path prefix() const { return dir.path() / "pre fix"; }  // a space must not matter
  fs::path unit() const { return prefix() / "share/systemd/user/korvane.service"; }

  TempDir dir;
};

TEST_F(InstallTest, InstallsProgramsUnitAndMarker) {
  for (const char* program : {"korvane-daemon", "korvane-mcp", "korvane"}) {
    const fs::path p = prefix() / "bin" / program;
    ASSERT_TRUE(fs::is_regular_file(p)) << program;
    EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  const std::string manifest = slurp(prefix() / "share/korvane/install-manifest");
  EXPECT_NE(manifest.find("korvane-daemon\n"), std::string::npos);
  EXPECT_NE(manifest.find("korvane-mcp\n"), std::string::npos);
  EXPECT_NE(manifest.find("\nkorvane\n"), std::string::npos);
  if (manifest.find("korvane-audit") != std::string::npos) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / "bin/korvane-audit"));
  }

  const std::string text = slurp(unit());
  EXPECT_NE(text.find("ExecStart=\"" + (prefix() / "bin/korvane-daemon").string() + "\" --no-tray"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("\nRestartForceExitStatus=75\n"), std::string::npos);
  EXPECT_NE(text.find("\nWantedBy=default.target\n"), std::string::npos);
}

TEST_F(InstallTest, UnitPassesSystemdVerification) {
  if (run("command -v systemd-analyze").first != 0) GTEST_SKIP() << "no systemd-analyze";
  // The user manager is not always reachable (containers, CI); the unit's syntax and its
  // ExecStart are checked the same way by the offline verifier.
  auto [rc, out] = run("systemd-analyze verify " + quoted(unit()));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("korvane.service"), std::string::npos) << out;
}

TEST_F(InstallTest, InstalledDaemonStartsServesAndStops) {
  DaemonHome home;
  DaemonProcess::Options options;
  options.binary = (prefix() / "bin/korvane-daemon").string();
  options.args = {"--port", std::to_string(free_port_window())};
  // Without --no-tray and without a desktop session it runs headless.
  options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  DaemonProcess daemon(home, options);
  const int port = daemon.wait_ready(home);
  ASSERT_GT(port, 0) << daemon.stderr_text();
  EXPECT_EQ(http_request("GET", port, "/health").status, 200);
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_NE(home.log_text().find("continuing headless"), std::string::npos) << home.log_text();
  EXPECT_FALSE(fs::exists(home.file("daemon.pid")));
}

}  // namespace install
}  // namespace korvane::testing
