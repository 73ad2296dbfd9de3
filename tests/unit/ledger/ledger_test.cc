/*
 * Drives the receipt ledger through a real engine and its project database. It creates receipts
 * that chain by Merkle hash, reads and lists them, verifies and repairs the chain, and resumes it
 * after a restart. The fixture builds an Engine on a temporary home with a fake clock, so
 * timestamps are reproducible, and add() moves time one second per receipt. Hashes are checked two
 * ways: against hand-computed fixtures and against an independent Python script over the stored
 * rows. Several tests edit rows with raw SQL to break links, drop indexes or write the older text
 * encoding, then check how the ledger reads and repairs them.
 */
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/ids.h"
#include "foundation/database.h"
#include "foundation/event_bus.h"
#include "foundation/schema.h"
#include "ledger/receipt_columns.h"
#include "support/fake_clock.h"
#include "support/fake_random.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeClock;
using testing::TestEngine;

// A second project hash, 16 hex characters. Receipts made in that project carry it as
// project_hash.
constexpr const char* kOtherProject = "0123456789abcdef";

// Hash input and digest computed by hand with Python:
//   json.dumps({...}, sort_keys=True); hashlib.sha256(text.encode()).hexdigest()
constexpr const char* kFirstInput =
    R"(GENESIS:{"created_at": "2026-01-02T03:04:05.000007", )"
    R"("id": "r-\u00e9\u4e2d\ud83d\ude00\u0001\"\\/\u007f\t", )"
    R"("memories_accessed": ["m-\u00fc", "a\nb"], "memories_created": [], )"
    R"("receipt_type": "store", "user_id": null})";
// kFirstHash is the digest of kFirstInput. The second receipt is hashed with kFirstHash as its
// previous link, so the pair also pins how a link enters the input.
constexpr const char* kFirstHash =
    "3c0bd4d3cbc8a8b46eab6adf94744bc0ffcb6bbd43023dc7691d354a1d5980fd";
constexpr const char* kSecondHash =
    "6f0f3369a9c29873070bd39d8f2410d73f56e1f61153fe2b46dec41c894e3e9c";

TEST(MerkleHashTest, MatchesPythonFixtureByteForByte) {
  DecisionReceiptModel first;
  // Each odd character in this id exercises one escaping rule: accent, CJK, emoji, control byte,
  // quote, backslash, slash, DEL and tab.
  first.id = "r-\u00e9\u4e2d\U0001F600\x01\"\\/\x7f\t";
  first.receipt_type = "store";
  first.memories_accessed = {"m-\u00fc", "a\nb"};
  first.created_at = DateTime{1767323045LL * 1000000 + 7, false, 0};
  // Fields outside the hash input must not change it.
  first.session_id = "s";
  first.metadata = {{"tier", "episodic"}};
  first.arbitration_result = {{"conflicts", 1}};
  EXPECT_EQ(merkle_hash_input(first, std::nullopt), kFirstInput);
  EXPECT_EQ(merkle_hash_input(first, std::string()), kFirstInput);
  EXPECT_EQ(compute_merkle_hash(first, std::nullopt), kFirstHash);

  DecisionReceiptModel second;
  second.id = "0b6c3f1e-8f2a-4d6e-9a51-3c2d1e0f9a87";
  second.receipt_type = "query";
  second.user_id = "local";
  second.memories_created = {"m1", "m2"};
  second.created_at = DateTime{1767323046LL * 1000000, false, 0};
  EXPECT_EQ(compute_merkle_hash(second, std::string(kFirstHash)), kSecondHash);
}

// Digests of stored receipts as an independent Python script computes them from the
// stored fields; nothing of the engine's hashing code takes part.
std::vector<std::string> python_digests(const std::vector<Json>& rows) {
  // Each row is written as one JSON object per line, and each line the script prints is read back
  // as one digest.
  testing::TempDir dir;
  auto in = dir.path() / "rows.jsonl";
  {
    std::ofstream out(in);
    for (const auto& r : rows) out << r.dump() << "\n";
  }
  std::string cmd = "python3 " KORVANE_SOURCE_DIR "/tests/support/ledger_hash.py < " + in.string();
  std::vector<std::string> digests;
  FILE* p = ::popen(cmd.c_str(), "r");
  // If popen fails the list stays empty, which cannot equal the three stored digests.
  if (!p) return digests;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    digests.push_back(line);
  }
  ::pclose(p);
  return digests;
}

// Each test gets its own temporary home, fake clock and io_context. The constructor only calls
// start(), which tests call again to simulate a restart.
class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() { start(); }

  // A fresh engine on the same home: what a process restart looks like to the ledger.
  void start() {
    // The old engine is destroyed before the new one is built on the same home.
    te_.reset();
    EngineOptions opts;
    opts.home = home_.path() / ".korvane";
    opts.default_cwd = (home_.path() / "workspace").string();
    opts.settings = testing::test_settings();
    opts.settings.project_cwd = opts.default_cwd;
    opts.clock = &clock_;
    te_ = std::make_unique<Engine>(std::move(opts), io_.get_executor());
    init_database(te_->default_project());
  }

  Engine& engine() { return *te_; }
  Project& project() { return te_->default_project(); }
  Db& db() { return project().db(); }

  // The clock moves one second before each receipt, so consecutive receipts get strictly
  // increasing times. Passing nullopt as user makes a receipt with no user.
  DecisionReceiptModel add(const std::string& type, std::optional<std::string> user = "local") {
    clock_.advance(1);
    return create_receipt(project(), {.receipt_type = type, .user_id = std::move(user)});
  }

  // Reads the stored previous link straight from the table. read_receipt_hash decodes it whether
  // it is stored as hex text or as 32 raw bytes.
  std::optional<std::string> stored_prev(const std::string& id) {
    auto st = db().prepare("SELECT prev_merkle_hash FROM decision_receipts WHERE id = ?");
    st.bind_all(id);
    EXPECT_TRUE(st.step());
    return read_receipt_hash(st, 0);
  }

  testing::TempDir home_;
  FakeClock clock_;
  boost::asio::io_context io_;
  std::unique_ptr<Engine> te_;
};

// An empty chain still verifies as valid, with length 0.
TEST_F(LedgerTest, ChainsStoresAndAnnouncesReceipts) {
  EXPECT_EQ(py_dumps(verify_chain(project())),
            R"({"valid": true, "chain_length": 0, "message": "Empty chain"})");
  EXPECT_EQ(get_chain_length(project()), 0);

  // Seven microseconds on the fake clock must appear as .000007 in created_at_text.
  clock_.wall += std::chrono::microseconds(7);
  DecisionReceiptModel first = create_receipt(
      project(), {.receipt_type = "store",
                  .user_id = "local",
                  .session_id = "sess-1",
                  .memories_created = {"mem-1"},
                  .arbitration_result = Json::object(),
                  .context_hash = sha256_hex("content"),
                  .metadata = {{"tier", "episodic"}, {"classification", "financial"}},
                  .pii_touched = {"email"},
                  .ide = "vscode"});
  EXPECT_FALSE(first.prev_merkle_hash);
  EXPECT_EQ(first.created_at_text(), "2026-01-01T00:00:00.000007");
  // rfind from position 0 returning 0 is a starts-with test, so the first receipt is hashed as
  // genesis.
  EXPECT_EQ(merkle_hash_input(first, std::nullopt).rfind(R"(GENESIS:{"created_at": )", 0), 0u);
  EXPECT_EQ(first.merkle_hash, compute_merkle_hash(first, std::nullopt));
  EXPECT_EQ(first.risk_score, 0.6);
  EXPECT_EQ(first.project_hash, project().hash());

  DecisionReceiptModel second = add("query");
  DecisionReceiptModel third = add("cross_agent_query", std::nullopt);
  EXPECT_EQ(second.prev_merkle_hash, first.merkle_hash);
  EXPECT_EQ(third.prev_merkle_hash, second.merkle_hash);
  EXPECT_EQ(get_chain_length(project()), 3);

  Json verified = verify_chain(project());
  EXPECT_EQ(verified["valid"], true);
  EXPECT_EQ(verified["chain_length"], 3);
  // verify_chain shortens hashes to 16 characters plus "...". The event below uses the same 16
  // characters without the ellipsis.
  EXPECT_EQ(verified["first_hash"], first.merkle_hash.substr(0, 16) + "...");
  EXPECT_EQ(verified["last_hash"], third.merkle_hash.substr(0, 16) + "...");
  EXPECT_EQ(verified["message"], "Merkle chain integrity verified");

  // The stored row carries the stored fields; the transient ones come back as defaults.
  auto back = get_receipt(project(), first.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, "sess-1");
  EXPECT_EQ(back->memories_created, std::vector<std::string>{"mem-1"});
  EXPECT_TRUE(back->arbitration_result.is_null());
  EXPECT_EQ(back->metadata, first.metadata);
  EXPECT_EQ(back->context_hash, first.context_hash);
  EXPECT_EQ(back->merkle_hash, first.merkle_hash);
  EXPECT_EQ(back->created_at, first.created_at);
  // The stored row does not return risk_score, pii_touched, ide or project_hash.
  // arbitration_result comes back null although an empty object was passed.
  EXPECT_EQ(back->risk_score, 0.0);
  EXPECT_TRUE(back->pii_touched.empty());
  EXPECT_FALSE(back->ide);
  EXPECT_FALSE(back->project_hash);
  EXPECT_FALSE(get_receipt(project(), "no-such-receipt"));

  Json event = engine().ext<EventBus>().get_recent_events(1).back();
  EXPECT_EQ(event["type"], "receipt_created");
  EXPECT_EQ(event["receipt_id"], third.id);
  EXPECT_EQ(event["receipt_type"], "cross_agent_query");
  EXPECT_TRUE(event["user_id"].is_null());
  EXPECT_EQ(event["merkle_hash_short"], third.merkle_hash.substr(0, 16));
  EXPECT_EQ(event["chain_length"], 3);
  EXPECT_EQ(event["timestamp"], third.created_at_text());
}

// Each case rebuilds a four-receipt chain and corrupts one column. A wrong or missing link is
// reported at the row holding it. An empty first link also counts as broken, so only a missing
// link marks genesis. A rewritten hash is found one row later, where the stored link no longer
// matches. Every case needs exactly one repair.
TEST_F(LedgerTest, BrokenLinksAreFoundAndRepaired) {
  struct Case {
    const char* what;
    int row;            // the row whose column is changed
    const char* column;
    Json value;         // null writes SQL NULL
    int broken_at;
  };
  const Case cases[] = {
      {"link", 2, "prev_merkle_hash", std::string(64, 'f'), 2},
      {"link cut", 3, "prev_merkle_hash", nullptr, 3},
      {"empty first link", 0, "prev_merkle_hash", "", 0},
      // A rewritten hash breaks the next receipt's link.
      {"own hash", 1, "merkle_hash", std::string(64, '0'), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().exec("DELETE FROM decision_receipts");
    // The project's extension state is reset with the table, so each case's first receipt is
    // genesis, which the "empty first link" case relies on.
    project().reset_extensions();
    std::vector<DecisionReceiptModel> chain;
    for (int i = 0; i < 4; ++i) chain.push_back(add(i % 2 ? "query" : "store"));
    ASSERT_EQ(verify_chain(project())["valid"], true);

    std::string sql = std::string("UPDATE decision_receipts SET ") + c.column + " = ? WHERE id = ?";
    if (c.value.is_null()) {
      db().run(sql, nullptr, chain[c.row].id);
    } else {
      db().run(sql, c.value.get<std::string>(), chain[c.row].id);
    }

    Json broken = verify_chain(project());
    EXPECT_EQ(broken["valid"], false);
    EXPECT_EQ(broken["chain_length"], 4);
    EXPECT_EQ(broken["broken_at"], c.broken_at);
    EXPECT_EQ(broken["receipt_id"], chain[c.broken_at].id);
    EXPECT_EQ(broken["message"],
              "Chain broken at position " + std::to_string(c.broken_at) + ": prev_hash mismatch");

    // repaired counts rewritten links; chain_length is the number of rows after the repair.
    EXPECT_EQ(py_dumps(repair_chain(project())), R"({"repaired": 1, "chain_length": 4})");
    EXPECT_EQ(verify_chain(project())["valid"], true);
  }
}

// Repairing an empty or intact chain rewrites nothing. Deleting the middle receipt leaves the
// third linked to a hash no row has. Repair relinks it to the first, so the chain length drops to
// 2.
TEST_F(LedgerTest, RepairRelinksAroundADeletedReceipt) {
  EXPECT_EQ(py_dumps(repair_chain(project())), R"({"repaired": 0, "chain_length": 0})");
  std::vector<DecisionReceiptModel> chain;
  for (int i = 0; i < 3; ++i) chain.push_back(add("store"));
  EXPECT_EQ(repair_chain(project())["repaired"], 0);

  db().run("DELETE FROM decision_receipts WHERE id = ?", chain[1].id);
  EXPECT_EQ(verify_chain(project())["message"], "Chain broken at position 1: prev_hash mismatch");
  EXPECT_EQ(py_dumps(repair_chain(project())), R"({"repaired": 1, "chain_length": 2})");
  EXPECT_EQ(stored_prev(chain[2].id), chain[0].merkle_hash);
  EXPECT_EQ(verify_chain(project())["valid"], true);
}

TEST_F(LedgerTest, RestartResumesTheHeadFromStorage) {
  add("store");
  DecisionReceiptModel last = add("query");

  // After the restart, get_chain_length reads 0, then 2 once one receipt is added, while
  // verify_chain counts all 3 stored rows. The new receipt links to the last one stored before the
  // restart, so the head comes from the table.
  start();
  EXPECT_EQ(get_chain_length(project()), 0);
  DecisionReceiptModel next = add("store");
  EXPECT_EQ(next.prev_merkle_hash, last.merkle_hash);
  EXPECT_EQ(get_chain_length(project()), 2);
  EXPECT_EQ(verify_chain(project())["chain_length"], 3);
  EXPECT_EQ(verify_chain(project())["valid"], true);
}

TEST_F(LedgerTest, ReceiptIdsAndTimesComeFromTheEngineSeams) {
  // Two engines with the same fake clock and random source write the same chain.
  auto first_receipt = [&] {
    // A new CountingRandom is installed before each receipt, so both engines draw the same values.
    engine().set_service<Random>(std::make_unique<testing::CountingRandom>());
    return create_receipt(project(), {.receipt_type = "store", .user_id = "local"});
  };
  DecisionReceiptModel a = first_receipt();
  testing::CountingRandom expected;
  EXPECT_EQ(a.id, uuid4(expected));
  // The clock is never advanced here, so created_at is the fake clock's starting instant.
  EXPECT_EQ(a.created_at, (DateTime{1767225600LL * 1000000, false, 0}));

  // The table is emptied and the engine restarted, so b is again a genesis receipt; only then can
  // its hash equal a's.
  db().exec("DELETE FROM decision_receipts");
  start();
  DecisionReceiptModel b = first_receipt();
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.merkle_hash, a.merkle_hash);
}

TEST_F(LedgerTest, EqualAndBackwardClockKeepsTheChainInOrder) {
  // Equal instants must be ordered by insertion whichever plan the database picks, not
  // only when it happens to walk the created_at index.
  db().exec("DROP INDEX IF EXISTS idx_receipts_created");
  // Three receipts at one instant, then the wall clock steps back an hour.
  std::vector<DecisionReceiptModel> chain;
  // The clock does not move, so all three receipts share one instant.
  for (int i = 0; i < 3; ++i) chain.push_back(create_receipt(project(), {.receipt_type = "store"}));
  EXPECT_EQ(chain[0].created_at, chain[2].created_at);

  start();  // the resumed head must be the last inserted of the equal instants
  clock_.advance(-3600);
  chain.push_back(create_receipt(project(), {.receipt_type = "query"}));
  // The receipt made after the backward step gets the last time plus one microsecond, not the
  // earlier wall time, so created_at never decreases along the chain. The next receipt gets one
  // more microsecond.
  EXPECT_EQ(chain[3].prev_merkle_hash, chain[2].merkle_hash);
  EXPECT_EQ(chain[3].created_at.micros, chain[2].created_at.micros + 1);
  chain.push_back(create_receipt(project(), {.receipt_type = "query"}));
  EXPECT_EQ(chain[4].created_at.micros, chain[2].created_at.micros + 2);

  EXPECT_EQ(verify_chain(project())["valid"], true);
  auto listed = get_receipts(project());
  ASSERT_EQ(listed.size(), 5u);
  // get_receipts lists newest first, so the listing is the chain reversed, including the equal
  // instants.
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].id, chain[4 - i].id);
}

TEST_F(LedgerTest, FailedInsertLeavesTheHeadWhereItWas) {
  DecisionReceiptModel stored = add("store");
  // This trigger makes any insert of type boom abort. Neither that failure nor the failure inside
  // an open transaction may move the head.
  db().exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON decision_receipts "
      "WHEN NEW.receipt_type = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(add("boom"), SqliteError);
  EXPECT_EQ(get_chain_length(project()), 1);

  {
    // While this transaction is open on the same database, create_receipt throws; leaving the
    // block ends the transaction.
    Transaction open(db());
    EXPECT_THROW(add("store"), Error);
  }

  DecisionReceiptModel next = add("store");
  // The next receipt links to the last stored one, which shows both failed attempts left the head
  // unchanged.
  EXPECT_EQ(next.prev_merkle_hash, stored.merkle_hash);
  EXPECT_EQ(verify_chain(project())["valid"], true);
  EXPECT_EQ(verify_chain(project())["chain_length"], 2);
}

// Receipts of two projects are interleaved. Each chain starts at its own genesis and links only
// its own receipts.
TEST_F(LedgerTest, ProjectsKeepTheirOwnChains) {
  Project& other = engine().project(kOtherProject);
  init_database(other);
  DecisionReceiptModel a1 = add("store");
  DecisionReceiptModel b1 = create_receipt(other, {.receipt_type = "store"});
  DecisionReceiptModel a2 = add("query");
  DecisionReceiptModel b2 = create_receipt(other, {.receipt_type = "query"});
  EXPECT_FALSE(b1.prev_merkle_hash);
  EXPECT_EQ(b2.prev_merkle_hash, b1.merkle_hash);
  EXPECT_EQ(a2.prev_merkle_hash, a1.merkle_hash);
  EXPECT_EQ(b1.project_hash, kOtherProject);
  EXPECT_EQ(verify_chain(project())["valid"], true);
  EXPECT_EQ(verify_chain(other)["valid"], true);
  EXPECT_EQ(verify_chain(other)["chain_length"], 2);
}

TEST_F(LedgerTest, ListingFiltersAndLimits) {
  std::vector<std::string> stores;
  // Four stores, one query, and a cross-agent query with no user but session s-9: six rows, five
  // of them by local.
  for (int i = 0; i < 4; ++i) stores.push_back(add("store").id);
  add("query");
  clock_.advance(1);
  create_receipt(project(), {.receipt_type = "cross_agent_query", .session_id = "s-9"});

  auto ids = [](const std::vector<DecisionReceiptModel>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  };
  // The newest first, so the three latest stores come back in reverse order of creation.
  EXPECT_EQ(ids(get_receipts(project(), {.receipt_type = "store", .limit = 3})),
            (std::vector<std::string>{stores[3], stores[2], stores[1]}));

  struct Case {
    ReceiptQuery query;
    size_t expected;
  };
  // Empty strings count as no filter, giving all six rows. A type containing quotes is matched as
  // one literal value and finds nothing. A limit of 0 and a negative limit both return nothing.
  const Case cases[] = {
      {{}, 6},
      {{.user_id = "local"}, 5},
      {{.user_id = "", .session_id = "", .receipt_type = ""}, 6},
      {{.session_id = "s-9"}, 1},
      {{.user_id = "local", .receipt_type = "query"}, 1},
      {{.receipt_type = "store' OR '1'='1"}, 0},
      {{.limit = 2}, 2},
      {{.limit = 0}, 0},
      {{.limit = -1}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_receipts(project(), c.query).size(), c.expected)
        << c.query.user_id.value_or("-") << "/" << c.query.session_id.value_or("-") << "/"
        << c.query.receipt_type.value_or("-") << "/" << c.query.limit;
  }
}

// auth.json in the engine home is read for each receipt. A user object with an id sets
// cloud_user_id, and a non-empty e-mail adds its SHA-256 hex, hashed with its case kept. A missing
// file, bad JSON, no user, or a user that is not an object leave both fields empty. None of these
// cases may break the chain.
TEST_F(LedgerTest, SignedInAccountAnnotatesReceipts) {
  const std::string auth = (engine().home() / "auth.json").string();
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> cloud_user_id;
    std::optional<std::string> email_hash;
  };
  const Case cases[] = {
      {"signed out", std::nullopt, std::nullopt, std::nullopt},
      {"signed in", R"({"access_token": "t", "user": {"id": "u-1", "email": "Ada@example.com"}})",
       "u-1", sha256_hex("Ada@example.com")},
      {"no e-mail", R"({"user": {"id": "u-2", "email": ""}})", "u-2", std::nullopt},
      {"no user", R"({"access_token": "t"})", std::nullopt, std::nullopt},
      {"not JSON", "{user", std::nullopt, std::nullopt},
      {"user not an object", R"({"user": "u-3"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is removed before each case, so the signed-out case really has no file.
    std::filesystem::remove(auth);
    if (c.file) write_secret_file(auth, *c.file);
    DecisionReceiptModel r = add("store");
    EXPECT_EQ(r.cloud_user_id, c.cloud_user_id);
    EXPECT_EQ(r.cloud_email_hash, c.email_hash);
  }
  EXPECT_EQ(verify_chain(project())["valid"], true);
}

// A database written before the compact encoding: text hashes and JSON lists, as that
// version's insert wrote them, with the indexes it had. Its receipts still read the same,
// the chain continues across the change of form, and the unused indexes are dropped.
TEST_F(LedgerTest, ReceiptsInTheOlderTextFormKeepReadingAndChaining) {
  const std::string a = "0b4c2a1e-5f6d-4e7a-8b9c-0d1e2f3a4b5c";
  const std::string b = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  // Indexes on merkle_hash and user_id as the older schema had them; apply_project_schema must
  // drop both.
  db().exec("CREATE INDEX idx_receipts_merkle ON decision_receipts(merkle_hash)");
  db().exec("CREATE INDEX idx_receipts_user ON decision_receipts(user_id)");
  DecisionReceiptModel old;
  old.id = "11111111-2222-4333-8444-555555555555";
  old.receipt_type = "query";
  old.user_id = "local";
  old.memories_accessed = {a, b};
  old.created_at = *parse_receipt_time("2025-06-01T10:00:00.000001");
  old.merkle_hash = compute_merkle_hash(old, std::nullopt);
  // The row is inserted directly, with a text hash, JSON list text and a NULL link, bypassing
  // create_receipt. Its hash is computed the same way a new receipt's would be.
  db().run(
      "INSERT INTO decision_receipts (id, user_id, receipt_type, memories_accessed, "
      "memories_created, context_hash, merkle_hash, prev_merkle_hash, metadata, created_at) "
      "VALUES (?, 'local', 'query', ?, '[]', ?, ?, NULL, '{}', ?)",
      old.id, py_dumps(Json(old.memories_accessed)), sha256_hex("q"), old.merkle_hash,
      old.created_at_text());
  apply_project_schema(db());
  EXPECT_FALSE(
      db().query_int("SELECT 1 FROM sqlite_schema WHERE name IN "
                     "('idx_receipts_merkle', 'idx_receipts_user')"));
  // Reset after the schema change, so the next receipt resumes from the hand-written row.
  project().reset_extensions();

  DecisionReceiptModel next = create_receipt(project(), {.receipt_type = "store",
                                                         .user_id = "local",
                                                         .memories_accessed = {b, "not-a-uuid"},
                                                         .memories_created = {a},
                                                         .context_hash = sha256_hex("content")});
  DecisionReceiptModel last = add("query");
  EXPECT_EQ(next.prev_merkle_hash, old.merkle_hash);
  Json verified = verify_chain(project());
  EXPECT_EQ(verified["valid"], true);
  EXPECT_EQ(verified["chain_length"], 3);
  EXPECT_EQ(verified["first_hash"], old.merkle_hash.substr(0, 16) + "...");

  // The new rows hold bytes where the forms allow it, text where they do not.
  struct Stored {
    const std::string* id;
    const char* column;
    const char* type;
    int64_t bytes;
  };
  // In the new rows, 64-hex hashes are stored as 32 bytes, and a one-UUID list takes 17 bytes. A
  // list holding a non-UUID stays JSON text with Python's ", " separator: 54 bytes. An empty list
  // is the text []. The old row keeps its 64-character hash and its 80-byte list text.
  const Stored stored[] = {
      {&old.id, "merkle_hash", "text", 64},        {&old.id, "memories_accessed", "text", 80},
      {&next.id, "merkle_hash", "blob", 32},       {&next.id, "prev_merkle_hash", "blob", 32},
      {&next.id, "context_hash", "blob", 32},      {&next.id, "memories_created", "blob", 17},
      {&next.id, "memories_accessed", "text", 54}, {&last.id, "memories_accessed", "text", 2},
  };
  for (const Stored& c : stored) {
    SCOPED_TRACE(std::string(c.column) + " of " + *c.id);
    // typeof separates text from blob, and CAST AS BLOB measures the stored bytes whatever the
    // type.
    auto st = db().prepare(std::string("SELECT typeof(") + c.column + "), length(CAST(" + c.column +
                           " AS BLOB)) FROM decision_receipts WHERE id = ?");
    st.bind_all(*c.id);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), c.type);
    EXPECT_EQ(st.integer(1), c.bytes);
  }

  // Both forms read back as the receipts were made.
  for (const DecisionReceiptModel* r : {&old, &next, &last}) {
    auto back = get_receipt(project(), r->id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->merkle_hash, r->merkle_hash);
    EXPECT_EQ(back->prev_merkle_hash, r->prev_merkle_hash);
    EXPECT_EQ(back->memories_accessed, r->memories_accessed);
    EXPECT_EQ(back->memories_created, r->memories_created);
    EXPECT_EQ(back->created_at, r->created_at);
    // Recomputing each hash from the read-back fields shows that decoding restores exactly what
    // was hashed.
    EXPECT_EQ(compute_merkle_hash(*back, back->prev_merkle_hash), r->merkle_hash);
  }
  EXPECT_EQ(get_receipt(project(), next.id)->context_hash, sha256_hex("content"));

  // A link broken in the compact form is found and repaired in it.
  db().run("UPDATE decision_receipts SET prev_merkle_hash = ? WHERE id = ?",
           Blob{std::string(32, '\x7f')}, last.id);
  // Position 2 is last, counting the hand-written row as position 0.
  EXPECT_EQ(verify_chain(project())["broken_at"], 2);
  EXPECT_EQ(py_dumps(repair_chain(project())), R"({"repaired": 1, "chain_length": 3})");
  EXPECT_EQ(stored_prev(last.id), next.merkle_hash);
}

TEST_F(LedgerTest, StoredReceiptsMatchAnIndependentPythonDigest) {
  // The three receipts vary the user: none, local, and non-ASCII. Memory ids cover escapes,
  // control bytes and an empty list. The clock moves 1, 2 and 3 microseconds, so the times differ
  // only in the fraction.
  const std::vector<std::optional<std::string>> users = {std::nullopt, "local", "\u00fcser"};
  const std::vector<std::vector<std::string>> ids = {
      {"\u00e9\u4e2d\U0001F600", "a\"b\\c/d", "ctl\x01\x1f\x7f"}, {}, {"plain"}};
  for (int i = 0; i < 3; ++i) {
    clock_.advance(0.000001 * (i + 1));
    create_receipt(project(), {.receipt_type = i == 1 ? "query" : "store",
                               .user_id = users[i],
                               .memories_accessed = ids[i],
                               .memories_created = ids[(i + 1) % 3]});
  }
  std::vector<Json> rows;
  std::vector<std::string> stored;
  auto st = db().prepare(
      "SELECT prev_merkle_hash, created_at, id, memories_accessed, memories_created, "
      "receipt_type, user_id, merkle_hash FROM decision_receipts ORDER BY created_at, rowid");
  while (st.step()) {
    Json accessed, created;
    // None of these ids is a UUID, so both lists are stored as JSON text and parse here.
    ASSERT_TRUE(py_loads(st.text(3), accessed));
    ASSERT_TRUE(py_loads(st.text(4), created));
    // read_receipt_hash gives the hex form of either stored encoding, and nullopt for the genesis
    // row.
    const std::optional<std::string> prev = read_receipt_hash(st, 0);
    rows.push_back({{"prev", prev ? Json(*prev) : Json(nullptr)},
                    {"created_at", st.text(1)},
                    {"id", st.text(2)},
                    {"memories_accessed", accessed},
                    {"memories_created", created},
                    {"receipt_type", st.text(5)},
                    {"user_id", st.is_null(6) ? Json(nullptr) : Json(st.text(6))}});
    stored.push_back(read_receipt_hash(st, 7).value_or(""));
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(python_digests(rows), stored);
}

}  // namespace
}  // namespace korvane
