// A daemon and a local korvane-mcp on one home and one workspace (an editor that started
// before the daemon did): both write the project at once. What one process restores,
// annihilates or stores reaches the other.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/json_writer.h"
#include "base/sqlite.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/daemon_harness.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ServerProcess;

// Fixture for two processes on one home and workspace: a local korvane-mcp that hosts its own
// engine, and a real daemon started after it. Tests drive the local server over MCP stdio and the
// daemon over HTTP, then read the shared database file directly.
class DaemonAndLocalServerTest : public ::testing::Test {
 protected:
  DaemonAndLocalServerTest() {
    fs::create_directories(workspace());
    // The local server first: no daemon answers yet, so it hosts the engine itself.
    local_ = std::make_unique<ServerProcess>(testing::server_env(home_.tmp.path()));
    // A completed status call shows the local server is already serving, so it has settled on
    // hosting the engine before the daemon exists.
    Json first = local_call("korvane_status", Json::object());
    EXPECT_TRUE(first.is_object()) << local_->err;

    testing::DaemonProcess::Options options;
    options.args = {"--port", std::to_string(testing::free_port_window()), "--no-tray"};
    // The daemon gets the same workspace as its project, so both processes write the one project
    // database.
    options.env = {{"KORVANE_PROJECT_CWD", workspace().string()},
                   {"KORVANE_TELEMETRY_ENABLED", "false"}};
    daemon_ = std::make_unique<testing::DaemonProcess>(home_, std::move(options));
    // wait_ready gives the daemon's port; tests assert it is above zero, and the destructor stops
    // the daemon only in that case.
    port_ = daemon_->wait_ready(home_);
    // The first line of daemon_token is the bearer token that every daemon_call sends.
    std::ifstream in(home_.file("daemon_token"));
    std::getline(in, token_);
  }
  // Closing standard input ends the local server, which must exit 0; SIGTERM goes to the daemon
  // only if it came up.
  ~DaemonAndLocalServerTest() override {
    local_->close_stdin();
    EXPECT_EQ(local_->finish(), 0) << local_->err;
    if (port_ > 0) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->stderr_text();
    }
  }

  fs::path workspace() const { return home_.tmp.path() / "workspace"; }

  // A tool of the local server; its JSON answer.
  Json local_call(const std::string& tool, const Json& arguments) {
    // next_id_ is pre-incremented, so request ids run 1, 2, 3 across the fixture, with the
    // constructor's status call as id 1.
    Json result = local_->call_tool(++next_id_, tool, arguments);
    // An answer that is not an object or has no content gives an empty Json instead of indexing a
    // missing field.
    if (!result.is_object() || !result.contains("content")) return Json();
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    return Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  // A tool of the daemon on the same workspace; the envelope's data.
  Json daemon_call(const std::string& route, const Json& body) {
    // X-Workspace-Path selects the project the daemon acts on, so its calls reach the same
    // database as the local server.
    testing::HeaderList headers{{"Authorization", "Bearer " + token_},
                                {"X-Workspace-Path", workspace().string()},
                                {"Content-Type", "application/json"}};
    testing::HttpResult r = testing::http_request("POST", port_, route, headers, body.dump(), true);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    Json envelope = Json::parse(r.body, nullptr, false);
    // The daemon wraps its answers in an envelope; only its data part is returned, or an empty
    // Json when there is none.
    return envelope.is_object() && envelope.contains("data") ? envelope["data"] : Json();
  }
  std::string local_remember(const std::string& content, const std::string& tier = "episodic") {
    Json stored = local_call("korvane_remember", Json{{"content", content}, {"tier", tier}});
    EXPECT_EQ(stored.value("status", ""), "stored") << stored.dump();
    return stored.value("memory_id", "");
  }
  std::string daemon_remember(const std::string& content) {
    Json stored = daemon_call("/tools/remember", Json{{"content", content}});
    EXPECT_EQ(stored.value("status", ""), "stored") << stored.dump();
    return stored.value("memory_id", "");
  }
  // The ids of the project's stored memories, read from the database file.
  std::set<std::string> stored_ids() {
    // The path follows the layout home/projects/<hash of the workspace path>/korvane.db, so the
    // check reads what is on disk whatever either server answers.
    fs::path db = home_.home() / "projects" / project_hash_of(workspace().string()) / "korvane.db";
    std::unique_ptr<Db> conn = Db::open(db.string(), 5000);
    std::set<std::string> ids;
    auto st = conn->prepare("SELECT id FROM episodic_memories");
    while (st.step()) ids.insert(st.text(0));
    return ids;
  }

  testing::DaemonHome home_;
  std::unique_ptr<ServerProcess> local_;
  std::unique_ptr<testing::DaemonProcess> daemon_;
  int port_ = 0;
  std::string token_;
  int next_id_ = 0;
};

// Order: kept before the backup, undone and session after it, then the restore, then after. The
// restore must drop undone while a later local write still lands in the restored file.
TEST_F(DaemonAndLocalServerTest, ARestoreByTheDaemonLosesNoLaterWriteOfTheLocalServer) {
  ASSERT_GT(port_, 0) << daemon_->stderr_text();
  std::string kept = local_remember(
      "The billing service moved to PostgreSQL 16 with logical replication in March.");
  Json made = daemon_call("/tools/backup", Json{{"action", "create"}});
  ASSERT_EQ(made.value("status", ""), "success") << made.dump();
  std::string undone =
      local_remember("The search cluster runs OpenSearch 2.11 behind the internal load balancer.");
  std::string session = local_remember(
      "Sprint review: the search cluster migration is paused until the audit.", "working");

  Json restored = daemon_call("/tools/backup", Json{{"action", "restore"}});
  ASSERT_EQ(restored.value("status", ""), "success") << restored.dump();

  // Written by the local server after the restore: it reaches the restored database.
  std::string after = local_remember(
      "Payments retries use an exponential back-off capped at thirty seconds per attempt.");
  std::set<std::string> ids = stored_ids();
  EXPECT_TRUE(ids.count(kept));
  // If the local server's write after the restore had gone anywhere but the restored database,
  // this id would be absent.
  EXPECT_TRUE(ids.count(after)) << "a write after the restore went missing";
  EXPECT_FALSE(ids.count(undone));

  // The local server dropped what it held of the replaced content (its working memory).
  Json recalled = local_call(
      "korvane_recall", Json{{"query", "search cluster migration audit"}, {"max_results", 10}});
  EXPECT_EQ(recalled.dump().find(session), std::string::npos) << recalled.dump();
  // undone must be gone from what recall answers as well as from the file.
  EXPECT_EQ(recalled.dump().find(undone), std::string::npos) << recalled.dump();
}

// Both sides recall first so their keyword lists are loaded; writes the other process makes
// afterwards must still be found, so neither may answer only from what it loaded earlier.
TEST_F(DaemonAndLocalServerTest, EachProcessRecallsWhatTheOtherStoredAfterItStarted) {
  ASSERT_GT(port_, 0) << daemon_->stderr_text();
  // Both have their keyword lists loaded before the other writes.
  std::string from_daemon =
      daemon_remember("The mobile app release train leaves every second Thursday at noon.");
  Json warm = daemon_call("/tools/recall", Json{{"query", "mobile release train"}});
  EXPECT_NE(warm.dump().find(from_daemon), std::string::npos) << warm.dump();
  Json warm_local = local_call("korvane_recall", Json{{"query", "mobile release train"}});
  EXPECT_NE(warm_local.dump().find(from_daemon), std::string::npos) << warm_local.dump();

  std::string from_local = local_remember(
      "Kubernetes node pools autoscale between three and twelve nodes in production.");
  std::string second = daemon_remember(
      "The data warehouse refresh runs at two in the morning and takes forty minutes.");

  // The tier filter keeps the answer to episodic memories, the tier both remember helpers store to
  // here.
  Json seen = daemon_call(
      "/tools/recall", Json{{"query", "Kubernetes node pools autoscale"}, {"tiers", {"episodic"}}});
  EXPECT_NE(seen.dump().find(from_local), std::string::npos) << seen.dump();
  Json seen_local = local_call("korvane_recall",
                               Json{{"query", "data warehouse refresh"}, {"tiers", {"episodic"}}});
  EXPECT_NE(seen_local.dump().find(second), std::string::npos) << seen_local.dump();
}

// A working-tier memory held by the local server must be emptied when the daemon annihilates the
// project, not only the database rows.
TEST_F(DaemonAndLocalServerTest, AnAnnihilationByTheDaemonEmptiesTheLocalServersCopies) {
  ASSERT_GT(port_, 0) << daemon_->stderr_text();
  std::string session = local_remember(
      "Pairing session: the invoice exporter needs a retry around the S3 upload.", "working");
  Json before = local_call("korvane_recall", Json{{"query", "invoice exporter retry S3 upload"}});
  ASSERT_NE(before.dump().find(session), std::string::npos) << before.dump();

  // The annihilation needs scope project and confirm true; the test expects the status completed.
  Json gone = daemon_call("/tools/annihilate", Json{{"scope", "project"}, {"confirm", true}});
  ASSERT_EQ(gone.value("status", ""), "completed") << gone.dump();

  Json after = local_call("korvane_recall", Json{{"query", "invoice exporter retry S3 upload"}});
  EXPECT_EQ(after.dump().find(session), std::string::npos) << after.dump();
  // The content's opening words are checked too, so the session cannot survive under another id.
  EXPECT_EQ(after.dump().find("Pairing session"), std::string::npos) << after.dump();
}

}  // namespace
}  // namespace korvane
