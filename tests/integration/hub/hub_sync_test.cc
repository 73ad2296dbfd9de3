// korvane-hub end to end: a private PostgreSQL cluster in a temporary directory, a real hub
// on a loopback port, three homes signed in with the people's command (two as one user, one
// as another). A memory stored through the daemon of the first home reaches the hub sealed,
// `korvane sync pull` imports it into the second home (where recall finds it), the third
// sees nothing; a team push from the first home is merged by the second and refused to the
// third, who is not in the team.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/daemon_harness.h"

namespace korvane::testing {
namespace hub_sync {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

struct CommandRun {
  int rc = -1;
  std::string out;
};

// Runs a shell command line, capturing standard output.
CommandRun run(const std::string& command) {
  CommandRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A PostgreSQL cluster of its own, on a Unix socket in its directory, trust authentication
// for that socket only (no TCP listener). Runs as the `postgres` user when this process is
// root (initdb refuses root). Stopped and removed on destruction, whatever happened.
class PgCluster {
 public:
  PgCluster() {
    char tmpl[] = "/tmp/korvane-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("postgres");
      if (!pw) return;
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
      as_ = "runuser -u postgres -- ";
    }
    const std::string data = (dir_ / "data").string();
    if (run(as_ + kPgBin + "/initdb -D " + data +
            " -A trust -U postgres --no-sync > /dev/null 2>&1")
            .rc != 0) {
      return;
    }
    started_ =
        run(as_ + kPgBin + "/pg_ctl -D " + data + " -l " + (dir_ / "log").string() + " -o \"-k " +
            dir_.string() + " -c listen_addresses='' -c fsync=off\" -w start > /dev/null 2>&1")
            .rc == 0;
  }
  ~PgCluster() {
    if (dir_.empty()) return;
    if (started_) {
      run(as_ + kPgBin + "/pg_ctl -D " + (dir_ / "data").string() +
          " -m immediate -w stop > /dev/null 2>&1");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  std::string url() const {
    return "postgresql:///postgres?host=" + dir_.string() + "&user=postgres";
  }

 private:
  fs::path dir_;
  std::string as_;
  bool started_ = false;
};

// The hub on a free loopback port; stopped on destruction.
class HubProcess {
 public:
  HubProcess(const std::string& database_url, const fs::path& dir) {
    const fs::path port_file = dir / "hub.port";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string log = (dir / "hub.log").string();
      std::freopen(log.c_str(), "w", stderr);
      ::execl(KORVANE_HUB_BINARY, "korvane-hub", "--database-url", database_url.c_str(), "--listen",
              "127.0.0.1:0", "--port-file", port_file.c_str(), "--log-level", "DEBUG",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(port_file);
      if (in >> port_) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~HubProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Machine {
  DaemonHome home;
  fs::path workspace() const { return home.tmp.path() / "workspace"; }
  std::string env() const {
    return "HOME=" + home.tmp.path().string() + " KORVANE_SYNC_PASSPHRASE=correct-horse ";
  }
  CommandRun korvane(const std::string& args) const {
    fs::create_directories(workspace());
    return run(env() + KORVANE_BINARY + std::string(" --project ") + workspace().string() + " " +
               args + " 2>/dev/null");
  }
};

json tool(int port, const DaemonHome& home, const std::string& route, const std::string& project,
          const json& body) {
  std::string token;
  std::getline(std::ifstream(home.file("daemon_token")), token);
  HttpResult r = http_request("POST", port, route,
                              {{"Authorization", "Bearer " + token},
                               {"X-Project-Hash", project},
                               {"Content-Type", "application/json"}},
                              body.dump(), true);
  if (r.status != 200) return json{{"http_status", r.status}, {"body", r.body}};
  return json::parse(r.body)["data"];
}

TEST(HubSyncTest, MemoryFollowsTheUserAndTeamsShareOnlyWithMembers) {
  if (!fs::exists(fs::path(kPgBin) / "initdb")) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  PgCluster pg;
  if (!pg.started()) GTEST_SKIP() << "could not start a private PostgreSQL cluster";
  DaemonHome scratch;
  HubProcess hub(pg.url(), scratch.tmp.path());
  ASSERT_GT(hub.port(), 0) << "korvane-hub did not start";

  const std::string admin = std::string(KORVANE_HUB_BINARY) + " --database-url '" + pg.url() + "' ";
  const std::string code_a1 = trim(run(admin + "user add dev@example.com").out);
  const std::string code_a2 = trim(run(admin + "user add dev@example.com").out);
  const std::string code_c = trim(run(admin + "user add other@example.com").out);
  ASSERT_FALSE(code_a1.empty());
  ASSERT_NE(code_a1, code_a2);
  ASSERT_EQ(run(admin + "team add core").rc, 0);
  ASSERT_EQ(run(admin + "team member add core dev@example.com").rc, 0);

  Machine a, b, c;
  const std::string login = "login --hub " + hub.url() + " --email ";
  ASSERT_EQ(a.korvane(login + "dev@example.com --code " + code_a1).rc, 0);
  ASSERT_EQ(b.korvane(login + "dev@example.com --code " + code_a2).rc, 0);
  ASSERT_EQ(c.korvane(login + "other@example.com --code " + code_c).rc, 0);
  // A code works once.
  EXPECT_NE(c.korvane(login + "other@example.com --code " + code_c).rc, 0);
  json auth = json::parse(std::ifstream(b.home.file("auth.json")));
  EXPECT_EQ(auth["user"]["email"], "dev@example.com");
  EXPECT_EQ(auth["hub_url"], hub.url());

  // The first machine stores a memory under project P (its workspace path's hash there).
  const std::string project = "0badc0ffee123456";
  DaemonProcess daemon_a(a.home,
                         {.args = {"--port", std::to_string(free_port_window()), "--no-tray"}});
  const int port_a = daemon_a.wait_ready(a.home);
  ASSERT_GT(port_a, 0) << daemon_a.stderr_text();
  const std::string secret_free =
      "Releases of the billing service go out through the blue-green switch in deploy/switch.sh.";
  json stored = tool(port_a, a.home, "/tools/remember", project,
                     {{"content", secret_free}, {"topic_tags", {"deploy"}}});
  ASSERT_EQ(stored.value("status", ""), "stored") << stored.dump();

  // The second machine pulls it (its own workspace path differs: --from maps it).
  json pulled;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    CommandRun r = b.korvane("sync pull --from " + project);
    if (r.rc == 0) pulled = json::parse(r.out);
    if (pulled.value("imported", 0) >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(pulled.value("imported", 0), 1) << pulled.dump();
  const std::string local_b = pulled["local_project"];
  // Pulling again stores nothing new (the first machine may have pushed a later version of
  // the same item meanwhile, which is read again and merges).
  json again = json::parse(b.korvane("sync pull --from " + project).out);
  EXPECT_EQ(again.value("imported", -1), 0) << again.dump();

  // Another user sees nothing of it.
  json other = json::parse(c.korvane("sync pull --from " + project).out);
  EXPECT_EQ(other["items_received"], 0) << other.dump();

  DaemonProcess daemon_b(b.home,
                         {.args = {"--port", std::to_string(free_port_window()), "--no-tray"}});
  const int port_b = daemon_b.wait_ready(b.home);
  ASSERT_GT(port_b, 0) << daemon_b.stderr_text();
  json recalled = tool(port_b, b.home, "/tools/recall", local_b,
                       {{"query", "blue-green switch billing releases"}});
  EXPECT_NE(recalled.dump().find("blue-green switch"), std::string::npos) << recalled.dump();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((b.home.home() / "projects" / local_b / "korvane.db").c_str(), &db),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT COUNT(*) FROM decision_receipts WHERE receipt_type = 'store' "
                       "AND metadata LIKE '%imported from sync%'",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // Team patterns: a clean, confident pattern of the first machine goes to the team.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((a.home.home() / "projects" / project / "korvane.db").c_str(), &db),
              SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO semantic_memories (id, encrypted_content, "
                           "encryption_key_ref, pattern_description, confidence_score, "
                           "source_episodic_count, pii_verified_clean) VALUES ('team-p1', x'00', "
                           "'k', 'Migrations run before the blue-green switch', 0.9, 5, 1)",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_close(db);
  }
  json pushed = tool(port_a, a.home, "/tools/enterprise", project,
                     {{"action", "team_push"}, {"team_id", "core"}});
  EXPECT_EQ(pushed.value("status", ""), "pushed") << pushed.dump();
  EXPECT_EQ(pushed.value("patterns_pushed", 0), 1);

  json merged = tool(port_b, b.home, "/tools/enterprise", local_b,
                     {{"action", "team_pull"}, {"team_id", "core"}});
  EXPECT_EQ(merged.value("status", ""), "pulled") << merged.dump();
  EXPECT_EQ(merged.value("patterns_received", 0), 1);
  EXPECT_EQ(merged.value("patterns_merged", 0), 1);
  json twice = tool(port_b, b.home, "/tools/enterprise", local_b,
                    {{"action", "team_pull"}, {"team_id", "core"}});
  EXPECT_EQ(twice.value("patterns_merged", -1), 0);
  EXPECT_EQ(twice.value("conflicts_resolved", 0), 1);

  // The other user is in no team: the hub refuses, nothing is merged.
  DaemonProcess daemon_c(c.home,
                         {.args = {"--port", std::to_string(free_port_window()), "--no-tray"}});
  const int port_c = daemon_c.wait_ready(c.home);
  ASSERT_GT(port_c, 0) << daemon_c.stderr_text();
  json refused = tool(port_c, c.home, "/tools/enterprise", project,
                      {{"action", "team_pull"}, {"team_id", "core"}});
  EXPECT_EQ(refused.value("status", ""), "not_pulled") << refused.dump();
  EXPECT_EQ(refused.value("patterns_received", -1), 0);

  // The hub's log carries no token and no content.
  std::ifstream log(scratch.tmp.path() / "hub.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(auth["access_token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(text.find("blue-green"), std::string::npos);
}

}  // namespace hub_sync
}  // namespace korvane::testing
