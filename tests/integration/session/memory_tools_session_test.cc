// korvane_forget and korvane_list through both doors (korvane-mcp hosting the engine, and
// korvane-mcp bridging to the real daemon, whose /tools routes are also called directly):
// after a forget, not one file under the home holds the forgotten text, and no file ever
// holds a remembered credential in the clear.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "integration/session/mcp_session.h"
#include "support/daemon_harness.h"
#include "support/secret_samples.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Reads each regular file under `root` whole, in binary mode, and returns the paths whose raw
// bytes contain `needle`; an empty vector means no file holds it, which is what the final checks
// compare against.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) hits.push_back(entry.path().string());
  }
  return hits;
}

enum class Door { kLocal, kDaemon };

// Each test gets its own DaemonHome, so the files scanned at the end belong to this run alone.
class MemoryToolsSessionTest : public ::testing::TestWithParam<Door> {
 protected:
  fs::path root() const { return home_.tmp.path(); }
  // Fills `port_` and `token_`, which `route` needs, so it must run before any direct route call;
  // a daemon that never becomes ready ends the function at the assertion before the token file is
  // read.
  void start_daemon() {
    daemon_ = std::make_unique<DaemonProcess>(
        home_,
        DaemonProcess::Options{.args = {"--port", std::to_string(free_port_window()), "--no-tray"},
                               .env = {{"KORVANE_PROJECT_CWD", (root() / "workspace").string()},
                                       {"KORVANE_TELEMETRY_ENABLED", "false"}},
                               .close_stderr = false,
                               .binary = {}});
    port_ = daemon_->wait_ready(home_);
    ASSERT_GT(port_, 0) << daemon_->stderr_text();
    std::ifstream in(home_.file("daemon_token"));
    in >> token_;
  }
  // Calls the daemon's /tools routes directly, sending the bearer token and the same workspace
  // path the daemon was started with. HTTP 200 is expected even for a refused tool call, because
  // the failure travels in the envelope's "success" field; a body that isn't JSON parses to a
  // discarded value rather than throwing.
  Json route(const std::string& method, const std::string& target, const std::string& body) {
    HttpResult r = http_request(method, port_, target,
                                {{"Authorization", "Bearer " + token_},
                                 {"Content-Type", "application/json"},
                                 {"X-Workspace-Path", (root() / "workspace").string()}},
                                body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  DaemonHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  int port_ = 0;
  std::string token_;
};

TEST_P(MemoryToolsSessionTest, ForgetLeavesNoFileHoldingTheTextAndListPages) {
  fs::create_directories(root() / "workspace");
  const bool daemon = GetParam() == Door::kDaemon;
  if (daemon) start_daemon();
  const std::string text =
      "The quarterly zanzibar reconciler matches supplier invoices against the ledger export.";
  // The sample's sentence is remembered as a memory, while its secret part must show up neither in
  // list output nor in any file.
  const SecretSample& secret = secret_samples()[3];
  std::string id, kept, secret_id;
  {
    McpSession s(root());
    auto remember = [&](const Json& args) {
      bool failed = true;
      Json r = s.call("korvane_remember", args, &failed);
      EXPECT_FALSE(failed) << r.dump();
      EXPECT_EQ(r.value("status", ""), "stored") << r.dump();
      return r.value("memory_id", "");
    };
    // Global scope is what makes the later forget report one removed global-pool row.
    id = remember({{"content", text}, {"topic_tags", {"zanzibar-ledger"}}, {"scope", "global"}});
    kept = remember({{"content",
                      "Deployments to the staging cluster go through the ArgoCD application "
                      "named web-stage."}});
    secret_id = remember({{"content", secret.sentence}});

    // Three memories in total, newest first: a limit of 2 gives the secret and `kept`, and the
    // cursor page then gives only `id` with a null next cursor.
    Json list = s.call("korvane_list", {{"limit", 2}});
    ASSERT_EQ(list["count"], 2) << list.dump();
    EXPECT_EQ(list["memories"][0]["id"], secret_id);
    EXPECT_EQ(list.dump().find(secret.secret), std::string::npos) << list.dump();
    Json rest = s.call("korvane_list", {{"limit", 2}, {"cursor", list["next_cursor"]}});
    ASSERT_EQ(rest["count"], 1) << rest.dump();
    EXPECT_EQ(rest["memories"][0]["id"], id);
    EXPECT_TRUE(rest["next_cursor"].is_null());

    bool failed = true;
    Json forgotten = s.call("korvane_forget", {{"memory_id", id}}, &failed);
    EXPECT_FALSE(failed) << forgotten.dump();
    EXPECT_EQ(forgotten["status"], "forgotten") << forgotten.dump();
    EXPECT_EQ(forgotten["global_pool_rows_removed"], 1) << forgotten.dump();
    // An unknown id sets the error flag, and the answer is exactly the error object, with no other
    // fields.
    Json unknown = s.call("korvane_forget", {{"memory_id", "no-such-memory"}}, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(unknown, (Json{{"error", "Memory 'no-such-memory' not found."}}));
    // With no limit, the two survivors are listed and the forgotten id appears nowhere in the
    // dump.
    Json after = s.call("korvane_list", Json::object());
    EXPECT_EQ(after["count"], 2) << after.dump();
    EXPECT_EQ(after.dump().find(id), std::string::npos);
  }
  // This runs after the MCP session has closed, so the daemon is the only process touching the
  // store.
  if (daemon) {
    // The daemon's own routes: GET with query parameters, and a failed forget's envelope.
    Json listed = route("GET", "/tools/list?tier=episodic&limit=1", "");
    EXPECT_EQ(listed["success"], true) << listed.dump();
    EXPECT_EQ(listed["data"]["memories"][0]["id"], secret_id) << listed.dump();
    Json refused = route("POST", "/tools/forget", R"({"memory_id": "nope"})");
    EXPECT_EQ(refused["success"], false) << refused.dump();
    EXPECT_EQ(refused["error"], "Memory 'nope' not found.") << refused.dump();
    Json gone = route("POST", "/tools/forget", Json{{"memory_id", kept}}.dump());
    EXPECT_EQ(gone["data"]["status"], "forgotten") << gone.dump();
    // The daemon is stopped before the scan, so no process is writing under the home while files
    // are read.
    daemon_->stop(SIGTERM);
    daemon_.reset();
  }
  // The scan covers the whole home: the forgotten text, its unique tag and the secret must be
  // absent from every file.
  EXPECT_EQ(files_holding(root(), text), std::vector<std::string>{});
  EXPECT_EQ(files_holding(root(), "zanzibar-ledger"), std::vector<std::string>{});
  EXPECT_EQ(files_holding(root(), secret.secret), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BothDoors, MemoryToolsSessionTest,
                         ::testing::Values(Door::kLocal, Door::kDaemon),
                         [](const auto& param_info) {
                           return param_info.param == Door::kLocal ? "Local" : "Daemon";
                         });

}  // namespace
}  // namespace korvane::testing
