// The real daemon with a signed-in user and a loopback fake cloud backend that refuses the
// first access token: a remember call bound to a project other than the daemon's default
// answers at once, then its memory and receipt reach the backend under that project's hash
// after one token refresh, the rotated tokens land in auth.json (0600, other keys kept), the
// global pin is filed under the same project, and no token reaches the daemon's log.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/daemon_harness.h"
#include "support/loopback_backend.h"

namespace korvane::testing {
namespace cloud_sync_http {

using json = nlohmann::ordered_json;

TEST(CloudSyncHttpTest, StoredMemoryIsPushedUnderItsOwnProjectAfterOneRefresh) {
  LoopbackBackend backend([](const LoopbackBackend::Request& r) -> LoopbackBackend::Answer {
    if (r.path == "/auth/refresh") {
      if (json::parse(r.body).value("refresh_token", "") != "refresh-old-77") return {401, "{}"};
      return {200, R"({"success": true, "data": {"access_token": "access-new-88",)"
                   R"( "refresh_token": "refresh-new-88"}})"};
    }
    if (r.header("authorization") != "Bearer access-new-88") return {401, "{}"};
    return {200, R"({"success": true})"};
  });
  DaemonHome home;
  std::filesystem::create_directories(home.home());
  std::filesystem::permissions(home.home(), std::filesystem::perms::owner_all);
  std::ofstream(home.file("auth.json"))
      << R"({"access_token": "access-old-77", "refresh_token": "refresh-old-77",)"
         R"( "user": {"id": "u-9", "email": "dev@example.com"}, "theme": "dark"})";

  DaemonProcess daemon(home, {.args = {"--port", std::to_string(free_port_window()), "--no-tray",
                                       "--log-level", "DEBUG"},
                              .env = {{"KORVANE_CLOUD_SYNC_URL", backend.url()}}});
  const int port = daemon.wait_ready(home);
  ASSERT_GT(port, 0) << daemon.stderr_text();
  std::string token;
  std::getline(std::ifstream(home.file("daemon_token")), token);

  const char* project = "a1b2c3d4e5f60718";
  HttpResult r = http_request(
      "POST", port, "/tools/remember",
      {{"Authorization", "Bearer " + token},
       {"X-Project-Hash", project},
       {"Content-Type", "application/json"}},
      json{{"content", "Page the on-call lead at lead.oncall@example.com when the queue stalls."},
           {"scope", "global"}}
          .dump(),
      true);
  ASSERT_EQ(r.status, 200) << r.body;
  json data = json::parse(r.body)["data"];
  ASSERT_EQ(data["status"], "stored") << data.dump();
  EXPECT_EQ(data["scope"], "global");
  EXPECT_EQ(data["global_promotion"]["status"], "pinned");
  EXPECT_EQ(data["global_promotion"]["pii_redacted"], json::array({"email"}));

  // The two pushes (memory, receipt) go one after the other: the first meets the 401 and
  // the refresh, the second reads the new token.
  ASSERT_TRUE(backend.wait_for("/sync/push", 3)) << backend.requests().size();
  EXPECT_EQ(backend.requests_to("/auth/refresh").size(), 1u);
  int accepted = 0;
  for (auto& push : backend.requests_to("/sync/push")) {
    EXPECT_EQ(json::parse(push.body)["project_hash"], project);
    accepted += push.header("authorization") == "Bearer access-new-88" ? 1 : 0;
  }
  EXPECT_EQ(accepted, 2);

  json state = json::parse(std::ifstream(home.file("auth.json")));
  EXPECT_EQ(state["access_token"], "access-new-88");
  EXPECT_EQ(state["refresh_token"], "refresh-new-88");
  EXPECT_EQ(state["theme"], "dark");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The pool row names the request's project and holds the redacted text only.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(home.file("global_semantic.db").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr),
            SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT source_project_hash, pattern_description, pii_verified_clean "
                     "FROM global_semantic_memories",
                     -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), project);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
               "Page the on-call lead at [EMAIL] when the queue stalls.");
  EXPECT_EQ(sqlite3_column_int(q, 2), 0);
  sqlite3_finalize(q);
  sqlite3_close(db);

  daemon.stop(SIGTERM);
  const std::string log = home.log_text() + daemon.stderr_text();
  for (const char* secret : {"access-old-77", "refresh-old-77", "access-new-88", "refresh-new-88"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace cloud_sync_http
}  // namespace korvane::testing
