// A crash loses no acknowledged memory: a client stores memories in a steady stream, the
// daemon is killed with SIGKILL in the middle, and after a restart every memory that was
// answered "stored" is in the database and decrypts to its content, the database passes
// its integrity check and the ledger verifies.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/credential_store.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "integration/daemon/local_engine.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "support/daemon_harness.h"
#include "support/run_sync.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

std::string read_token(const DaemonHome& home) {
  std::ifstream in(home.file("daemon_token"));
  std::string token;
  std::getline(in, token);
  return token;
}

struct Acked {
  std::string id;
  std::string content;
};

// Distinct, non-trivial notes that neither repeat each other nor get compressed away.
std::string note(int i) {
  static const char* services[] = {"billing", "search", "checkout", "ingest", "reporting"};
  static const char* stores[] = {"PostgreSQL", "Redis", "Cassandra", "SQLite", "ClickHouse"};
  return "Decision " + std::to_string(i) + ": the " + services[i % 5] + " service keeps its " +
         "state in " + stores[(i / 5) % 5] + " cluster number " + std::to_string(i * 7919) +
         " with nightly snapshots";
}

TEST(DaemonReliability, SigkillLosesNoAcknowledgedMemory) {
  DaemonHome home;
  std::vector<std::string> args = {"--port", std::to_string(free_port_window()), "--no-tray"};
  auto daemon = std::make_unique<DaemonProcess>(home, DaemonProcess::Options{.args = args});
  int port = daemon->wait_ready(home);
  ASSERT_GT(port, 0) << daemon->stderr_text();
  std::string token = read_token(home);

  std::mutex mu;
  std::vector<Acked> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> failures_after_kill{0};
  std::atomic<bool> killed{false};
  std::thread client([&] {
    for (int i = 0; !stop && i < 5000; ++i) {
      std::string content = note(i);
      json body = {{"content", content}, {"importance", 0.7}};
      HttpResult r =
          http_request("POST", port, "/tools/remember",
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                       body.dump(), true);
      if (r.status != 200) {
        if (killed && ++failures_after_kill >= 3) break;
        continue;
      }
      json env = json::parse(r.body, nullptr, false);
      const json& d = env["data"];
      if (d.value("status", "") != "stored") continue;
      std::lock_guard<std::mutex> lock(mu);
      acked.push_back({d["memory_id"].get<std::string>(), content});
    }
  });

  // Let a good number of stores land, then kill the daemon while the stream goes on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (acked.size() >= 60) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(daemon->pid(), SIGKILL);
  killed = true;
  auto status = daemon->wait_exit(10);
  ASSERT_TRUE(status.has_value());
  client.join();
  ASSERT_GE(acked.size(), 60u);
  EXPECT_GE(failures_after_kill.load(), 1);  // the stream was still running at the kill

  // The restarted daemon serves the same memories.
  daemon = std::make_unique<DaemonProcess>(home, DaemonProcess::Options{.args = args});
  port = daemon->wait_ready(home);
  ASSERT_GT(port, 0) << daemon->stderr_text();
  token = read_token(home);
  {
    HttpResult r = http_request(
        "POST", port, "/tools/recall",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        json{{"query", "decision service state cluster"}, {"tiers", {"episodic"}}}.dump(), true);
    ASSERT_EQ(r.status, 200) << r.body;
    json found = json::parse(r.body)["data"]["episodic"];
    EXPECT_FALSE(found.empty()) << r.body;
    std::map<std::string, std::string> by_id;
    for (const Acked& a : acked) by_id[a.id] = a.content;
    for (const auto& m : found) {
      auto it = by_id.find(m["id"].get<std::string>());
      if (it != by_id.end()) {
        EXPECT_EQ(m["content"], it->second);
      }
    }
  }
  ASSERT_EQ(daemon->stop(SIGTERM), 0);

  // Every acknowledged memory, read with the engine in this process.
  testing::LocalEngine local(home);
  Project& project = local.project();

  auto check = project.db().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");

  for (const Acked& a : acked) {
    auto memory = run_sync(local.io, episodic::get(project, a.id));
    ASSERT_TRUE(memory.has_value()) << "lost " << a.id;
    EXPECT_EQ(memory->content, a.content) << a.id;
  }
  Json verdict = verify_chain(project);
  EXPECT_EQ(verdict.value("valid", false), true) << verdict.dump();
}

}  // namespace
}  // namespace korvane::testing
