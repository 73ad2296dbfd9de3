// The remember tool through the real daemon: each kind of answer (episodic and working
// stores, trivial and repeated texts skipped, global scope, personal data reported), then the
// store receipts as the project database holds them: one per stored episodic memory, chained
// by hash in created_at order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "ledger/ledger.h"
#include "ledger/receipt_columns.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace remember_http {

using json = nlohmann::ordered_json;  // key order is part of the answer

struct RememberCase {
  const char* name;
  json args;
  const char* status;                    // "stored" or "skipped"
  const char* reason = "";               // skipped only
  const char* tier = "";                 // stored only
  std::optional<int> ttl_seconds{};      // working tier, when fixed by the importance
  json tags = nullptr;                   // expected topic_tags when not null
  double min_importance = 0.0;
  json pii = json::array();              // expected pii_detected (stored only)
  const char* scope = "project";         // stored only
};

const char* const kDecision =
    "We decided to keep the billing ledger in PostgreSQL with nightly logical backups";

// In order: the repeat relies on the first case having been stored.
std::vector<RememberCase> cases() {
  return {
      {.name = "episodic",
       .args = {{"content", kDecision}, {"importance", 0.6}},
       .status = "stored",
       .tier = "episodic",
       .tags = json::array(),
       .min_importance = 0.6},
      {.name = "working, importance 1 gives the longest TTL",
       .args = {{"content", "Currently refactoring the checkout adapter to the new retry policy"},
                {"tier", "working"},
                {"importance", 1.0}},
       .status = "stored",
       .tier = "working",
       .ttl_seconds = 3600,
       .min_importance = 1.0},
      {.name = "working, importance 0 is raised to the automatic floor",
       .args = {{"content", "Right now bisecting the flaky integration test of the search index"},
                {"tier", "working"},
                {"importance", 0.0}},
       .status = "stored",
       .tier = "working",
       .min_importance = 0.5},
      {.name = "greeting",
       .args = {{"content", "hello!"}},
       .status = "skipped",
       .reason = "matched_trivial_pattern"},
      {.name = "exact repeat",
       .args = {{"content", kDecision}, {"importance", 0.9}},
       .status = "skipped",
       .reason = "exact_hash_match"},
      {.name = "global scope",
       .args = {{"content", "The user always prefers tabs over spaces in every Go repository"},
                {"topic_tags", {"style"}},
                {"language", "tr"},
                {"scope", "global"}},
       .status = "stored",
       .tier = "episodic",
       .tags = {"style", "lang:tr", "scope:global", "user-identity"},
       .min_importance = 0.95,
       .scope = "global"},
      {.name = "global scope on the working tier",
       .args = {{"content", "The user is pairing with the platform team on the release today"},
                {"tier", "working"},
                {"scope", "global"}},
       .status = "stored",
       .tier = "working",
       .tags = {"scope:global", "user-identity"},
       .min_importance = 0.95,
       .scope = "global (skipped -- tier must be episodic)"},
      {.name = "e-mail address",
       .args = {{"content",
                 "Send the weekly deployment report to ops.lead@example.com every Monday"}},
       .status = "stored",
       .tier = "episodic",
       .pii = {"email"}},
  };
}

struct StoredEpisode {
  std::string memory_id, receipt_id, content;
  json pii;
};

class RememberHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(running_.ready()) << daemon_->stderr_text(); }

  // The full answer (verbose), whose fields these tests read.
  json remember(json args) {
    if (args.is_object() && !args.contains("verbose")) args["verbose"] = true;
    HttpResult r = http_request("POST", port_, "/tools/remember",
                                {{"Authorization", "Bearer " + token_},
                                 {"X-Project-Hash", kProject},
                                 {"Content-Type", "application/json"}},
                                args.dump(), true);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    json env = json::parse(r.body, nullptr, false);
    EXPECT_EQ(env.value("success", false), true) << r.body;
    return env.contains("data") ? env["data"] : json();
  }

  std::string db_path() const {
    return (home_.home() / "projects" / kProject / "korvane.db").string();
  }

  static constexpr const char* kProject = "4e6d0c1f2a3b5d7e";
  RunningDaemon running_;
  const DaemonHome& home_ = running_.home;
  DaemonProcess* daemon_ = running_.process.get();
  int port_ = running_.port;
  std::string token_ = running_.token;
};

// One row of decision_receipts, read with a read-only connection beside the running daemon.
struct ReceiptRow {
  std::string id, type, merkle;
  std::optional<std::string> prev{};
  json created{}, metadata{};
  std::string context_hash{};
};

std::vector<ReceiptRow> read_receipts(const std::string& path) {
  std::vector<ReceiptRow> rows;
  auto db = Db::open_read_only(path, 5000);
  auto st = db->prepare(
      "SELECT id, receipt_type, merkle_hash, prev_merkle_hash, memories_created, metadata, "
      "context_hash FROM decision_receipts ORDER BY created_at, rowid");
  while (st.step()) {
    // Hashes and memory ids as the ledger stores them (bytes, or text in older rows).
    ReceiptRow row{
        .id = st.text(0), .type = st.text(1), .merkle = read_receipt_hash(st, 2).value_or("")};
    row.prev = read_receipt_hash(st, 3);
    row.created = read_receipt_ids(st, 4);
    row.metadata = json::parse(st.text(5), nullptr, false);
    row.context_hash = read_receipt_hash(st, 6).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(RememberHttpTest, EachKindOfAnswerAndTheChainedStoreReceipts) {
  std::vector<StoredEpisode> episodes;
  for (const RememberCase& c : cases()) {
    SCOPED_TRACE(c.name);
    json d = remember(c.args);
    ASSERT_EQ(d.value("status", ""), c.status) << d.dump();
    if (std::string(c.status) == "skipped") {
      EXPECT_EQ(d.value("reason", ""), c.reason) << d.dump();
      EXPECT_TRUE(d.contains("ima"));
      EXPECT_FALSE(d.contains("memory_id"));
      EXPECT_FALSE(d.contains("scope"));
      continue;
    }
    const bool working = std::string(c.tier) == "working";
    EXPECT_EQ(d["tier"], c.tier);
    EXPECT_EQ(d["encrypted"], true);
    EXPECT_EQ(d["pii_detected"], c.pii);
    if (!c.tags.is_null()) {
      EXPECT_EQ(d["topic_tags"], c.tags);
    }
    EXPECT_GE(d["importance"].get<double>(), c.min_importance);
    EXPECT_LE(d["importance"].get<double>(), 1.0);
    if (working) {
      // The TTL follows the final importance: 900 + importance x 2700, cut to whole seconds.
      EXPECT_EQ(d.value("ttl_seconds", -1),
                static_cast<int>(900 + d["importance"].get<double>() * 2700));
      if (c.ttl_seconds) {
        EXPECT_EQ(d.value("ttl_seconds", -1), *c.ttl_seconds);
      }
    } else {
      EXPECT_FALSE(d.contains("ttl_seconds"));
    }
    EXPECT_EQ(d.contains("receipt_id"), !working);
    EXPECT_EQ(d.contains("ima"), !working);
    // scope is always the last key.
    ASSERT_FALSE(d.empty());
    EXPECT_EQ((--d.end()).key(), "scope");
    EXPECT_EQ(d["scope"], c.scope) << d.dump();
    if (std::string(c.scope) == "global") {
      EXPECT_TRUE(d.contains("global_promotion")) << d.dump();
    }
    if (!working) {
      episodes.push_back({d["memory_id"].get<std::string>(), d["receipt_id"].get<std::string>(),
                          c.args["content"].get<std::string>(), c.pii});
    }
  }
  ASSERT_EQ(episodes.size(), 3u);

  // Only the episodic stores left receipts, in call order, each linked to the one before.
  std::vector<ReceiptRow> rows = read_receipts(db_path());
  std::vector<ReceiptRow> stores;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i].merkle.empty());
    if (i == 0) {
      EXPECT_FALSE(rows[i].prev.has_value()) << "the first receipt links to nothing";
    } else {
      EXPECT_EQ(rows[i].prev.value_or("<null>"), rows[i - 1].merkle) << "receipt " << i;
    }
    if (rows[i].type == "store") stores.push_back(rows[i]);
  }
  ASSERT_EQ(stores.size(), episodes.size());
  for (size_t i = 0; i < stores.size(); ++i) {
    EXPECT_EQ(stores[i].id, episodes[i].receipt_id);
    EXPECT_EQ(stores[i].created, json::array({episodes[i].memory_id}));
    EXPECT_EQ(stores[i].context_hash, sha256_hex(episodes[i].content));
    EXPECT_EQ(stores[i].metadata["tier"], "episodic");
    EXPECT_EQ(stores[i].metadata["pii_types"], episodes[i].pii);
  }

  // The ledger's own check, which also recomputes every hash, once the daemon has stopped.
  ASSERT_EQ(daemon_->stop(SIGTERM), 0);
  boost::asio::io_context io;
  EngineOptions opts;
  opts.home = home_.home();
  opts.default_cwd = (home_.tmp.path() / "workspace").string();
  opts.settings.project_cwd = opts.default_cwd;
  opts.settings.telemetry_enabled = false;
  Engine engine(std::move(opts), io.get_executor());
  Project& project = engine.project(kProject);
  init_database(project);
  Json verdict = verify_chain(project);
  EXPECT_EQ(verdict.value("valid", false), true) << verdict.dump();
}

// A burst of remembers (about 6,000 log frames, 24 MB) leaves a large write-ahead log; one
// idle second later it is gone.
TEST_F(RememberHttpTest, IdleProjectKeepsNoWriteAheadLog) {
  const std::filesystem::path wal = db_path() + "-wal";
  for (int i = 0; i < 150; ++i) {
    json d = remember({{"content", "note " + std::to_string(i) + " " + uuid4() + " " + uuid4() +
                                       " about the release train and its rollback plan"},
                       {"topic_tags", {"topic" + std::to_string(i % 7)}}});
    ASSERT_EQ(d.value("status", ""), "stored") << d.dump();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uintmax_t size = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::error_code ec;
    size = std::filesystem::file_size(wal, ec);
  } while (size > 4u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(size, 4u * 1024 * 1024);
  // Nothing was lost by the truncation.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM episodic_memories", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 150);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace remember_http
}  // namespace korvane::testing
