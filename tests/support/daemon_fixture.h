// Fixtures around the real daemon (support/daemon_harness.h). RunningDaemon starts one in
// its own temporary HOME on a free loopback port window, waits until /health answers and
// reads the master token; DaemonSuiteTest shares one such daemon across a test suite and
// expects it to stop with status 0 after the last test.
//
//   class ToolsWireTest : public DaemonSuiteTest {};
//   TEST_F(ToolsWireTest, ...) { http_request("GET", port_, "/tools/status", bearer()); }
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_harness.h"

namespace korvane::testing {

struct RunningDaemon {
  // `args` come after "--port <window> --no-tray"; `env` is added to the environment.
  explicit RunningDaemon(std::vector<std::string> args = {},
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    DaemonProcess::Options options;
    options.args = {"--port", std::to_string(free_port_window()), "--no-tray"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    process = std::make_unique<DaemonProcess>(home, std::move(options));
    port = process->wait_ready(home);
    std::ifstream in(home.file("daemon_token"));
    std::getline(in, token);
  }
  // Whether it came up; the daemon's standard error says why not.
  bool ready() const { return port > 0; }
  HeaderList bearer() const { return {{"Authorization", "Bearer " + token}}; }

  DaemonHome home;
  std::unique_ptr<DaemonProcess> process;
  int port = 0;       // 0 when the daemon did not come up
  std::string token;  // the master token from <home>/daemon_token
};

class DaemonSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    running_ = new RunningDaemon();
    home_ = &running_->home;
    daemon_ = running_->process.get();
    port_ = running_->port;
    master_ = running_->token;
    ASSERT_TRUE(running_->ready()) << daemon_->stderr_text();
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    }
    delete running_;
    running_ = nullptr;
    home_ = nullptr;
    daemon_ = nullptr;
  }
  // `token` (the master token unless given) as an Authorization header.
  static HeaderList bearer(const std::string& token = master_) {
    return {{"Authorization", "Bearer " + token}};
  }

  static inline RunningDaemon* running_ = nullptr;
  static inline const DaemonHome* home_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline int port_ = 0;
  static inline std::string master_;
};

}  // namespace korvane::testing
