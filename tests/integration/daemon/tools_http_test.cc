// The inspection tools (status, receipt, inspect, prime, config) and recall's prime cache
// on the wire of the real daemon, each bound to the request's project.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

// A fixture over the shared daemon of DaemonSuiteTest, whose static master token, port and home
// every helper reads. Each test below picks its own project hash, so the counts, receipts and
// caches it checks come only from its own calls.
class ToolsWireTest : public DaemonSuiteTest {
 protected:
  // The envelope's data of a tool call that must answer 200.
  static json data(const std::string& method, const std::string& path, const std::string& project,
                   const json& body = nullptr) {
    HeaderList headers{{"Authorization", "Bearer " + master_}, {"X-Project-Hash", project}};
    // A null body, the default for GET calls, sends no body and no Content-Type header.
    // json::object() is not null and dumps to "{}", so the prime step with empty arguments still
    // sends a JSON object.
    std::string text = body.is_null() ? "" : body.dump();
    if (!text.empty()) headers.push_back({"Content-Type", "application/json"});
    HttpResult r = http_request(method, port_, path, headers, text, true);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    // Parsing without exceptions keeps a malformed body from throwing here. The status check above
    // has already recorded the failure.
    json env = json::parse(r.body, nullptr, false);
    // The envelope fails exactly when the tool did.
    const bool failed =
        env.contains("data") && env["data"].is_object() && env["data"].contains("error");
    // The default passed to value() equals failed, so a missing "success" key compares failed with
    // !failed and fails the check. Example: a data object holding "error" must come with success
    // false.
    EXPECT_EQ(env.value("success", failed), !failed) << r.body;
    return env.contains("data") ? env["data"] : json();
  }
  // Stores one episodic memory at importance 0.8 with the given topic tags. It returns its id, or
  // "" when the answer was not "stored"; that failure is recorded but the test goes on.
  static std::string remember(const std::string& project, const std::string& content,
                              const json& tags = json::array()) {
    json d = data("POST", "/tools/remember", project,
                  {{"content", content}, {"topic_tags", tags}, {"importance", 0.8}});
    EXPECT_EQ(d.value("status", ""), "stored") << d.dump();
    return d.value("memory_id", "");
  }
  // Opens the project's database directly, beside the running daemon, so tests can read rows or
  // force states the tools cannot reach, such as decay, old dates or a broken link.
  static std::unique_ptr<Db> open_db(const std::string& project) {
    return Db::open((home_->home() / "projects" / project / "korvane.db").string(), 5000);
  }
};

TEST_F(ToolsWireTest, StatusDescribesTheRequestsProject) {
  const std::string a = "a1a1a1a1a1a1a1a1", b = "b2b2b2b2b2b2b2b2";
  remember(a, "We run the billing service on PostgreSQL 16 with logical replication");
  remember(a, "The billing exporter writes Parquet files to the archive bucket nightly");
  remember(b, "Frontend builds use Vite with the legacy plugin for older browsers");
  // Marks one of a's two memories decayed; LIMIT 1 takes whichever row the subquery yields first.
  // The expected counts below then read episodic 1 and decayed 1 for a.
  open_db(a)->run(
      "UPDATE episodic_memories SET is_decayed = 1 WHERE content_hash IN "
      "(SELECT content_hash FROM episodic_memories LIMIT 1)");

  struct Case {
    std::string project;
    json memory;
    int chain_length;
  } cases[] = {
      {a, {{"working", 0}, {"episodic", 1}, {"semantic", 0}, {"decayed", 1}}, 2},
      {b, {{"working", 0}, {"episodic", 1}, {"semantic", 0}, {"decayed", 0}}, 1},
  };
  for (const auto& c : cases) {
    json s = data("GET", "/tools/status", c.project);
    EXPECT_EQ(s["engine"], "KORVANE for Code");
    EXPECT_EQ(s["project"]["hash"], c.project) << s.dump();
    EXPECT_EQ(s["memory"], c.memory) << c.project;
    // Each remember wrote one store receipt, so a's chain holds 2 and b's holds 1. The direct
    // UPDATE above wrote no receipt.
    EXPECT_EQ(s["audit"], json({{"chain_length", c.chain_length}, {"chain_valid", true}}));
    EXPECT_EQ(s["encryption"]["mode"], "simulated");
    EXPECT_EQ(s["inheritance"]["enabled"], true);
    EXPECT_TRUE(s["inheritance"].contains("global_pool_count")) << s.dump();
    EXPECT_EQ(s["pmp"]["cache_active"], false);
    std::vector<std::string> hashes;
    // all_projects is not bound to the request's project: both answers must name a and b.
    for (const auto& p : s["all_projects"]) hashes.push_back(p["hash"]);
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), a), hashes.end());
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), b), hashes.end());
  }
}

TEST_F(ToolsWireTest, ReceiptByIdListAndBrokenChain) {
  const std::string p = "c3c3c3c3c3c3c3c3";
  remember(p, "Rate limits for the public API are 100 requests per minute per token");
  // The recall writes a query receipt after the store receipt; its id is used for the lookups
  // below.
  json first_recall = data("POST", "/tools/recall", p, {{"query", "rate limits"}});
  std::string receipt_id = first_recall["receipt_id"];

  // Looked up by id, the receipt carries the full 64-character merkle hash.
  json one = data("GET", "/tools/receipt?id=" + receipt_id, p);
  EXPECT_EQ(one["receipt"]["id"], receipt_id);
  EXPECT_EQ(one["receipt"]["type"], "query");
  EXPECT_EQ(one["receipt"]["merkle_hash"].get<std::string>().size(), 64u);
  // Index 10 is the first character after a 10-character date, so the time is separated by a space
  // rather than 'T'.
  EXPECT_EQ(one["receipt"]["created_at"].get<std::string>()[10], ' ');
  // An unknown id is a tool error inside a 200 envelope, not an HTTP error.
  EXPECT_EQ(data("GET", "/tools/receipt?id=nope", p), json({{"error", "Receipt nope not found."}}));

  json list = data("GET", "/tools/receipt", p);
  // The list holds exactly the store receipt and the query receipt.
  ASSERT_EQ(list["receipts"].size(), 2u) << list.dump();
  EXPECT_EQ(list["receipts"][0]["type"], "query");  // newest first
  EXPECT_EQ(list["receipts"][1]["type"], "store");
  EXPECT_EQ(list["receipts"][1]["memories_created"], 1);
  // The list shows a 19-character merkle hash, where the by-id lookup above showed 64 characters.
  EXPECT_EQ(list["receipts"][0]["merkle_hash"].get<std::string>().size(), 19u);
  EXPECT_EQ(list["chain_length"], 2);
  EXPECT_EQ(list["chain_valid"], true);

  // Overwriting the query receipt's link to its predecessor breaks the chain. The next listing
  // reports it invalid without being told which row changed.
  open_db(p)->run("UPDATE decision_receipts SET prev_merkle_hash = 'forged' WHERE id = ?",
                  receipt_id);
  EXPECT_EQ(data("GET", "/tools/receipt", p)["chain_valid"], false);
}

TEST_F(ToolsWireTest, InspectFreshAndDecayedMemories) {
  const std::string p = "d4d4d4d4d4d4d4d4";
  const std::string long_text =
      "The session cache keeps signed cookies for thirty days and rotates the signing key "
      "every week; the old key stays valid for one more week so sessions survive rotation";
  std::string fresh =
      remember(p, "Sessions are stored in Redis with a sliding expiry", {"sessions"});
  std::string related = remember(p, long_text, {"sessions"});
  std::string faded =
      remember(p, "The staging cluster used to run on three small nodes", {"infra"});
  // Backdates faded, lowers its stored relevance and flags it decayed, all in one write. The tool
  // has no way to age a memory.
  open_db(p)->run(
      "UPDATE episodic_memories SET created_at = '2025-01-01T00:00:00.000Z', "
      "relevance_score = 0.01, is_decayed = 1 WHERE id = ?",
      faded);

  json f = data("POST", "/tools/inspect", p, {{"memory_id", fresh}});
  EXPECT_EQ(f["memory"]["id"], fresh);
  EXPECT_EQ(f["memory"]["tier"], "episodic");
  // Just stored and never decayed, the fresh memory keeps relevance above 0.99.
  EXPECT_GT(f["decay"]["current_relevance"].get<double>(), 0.99) << f.dump();
  EXPECT_EQ(f["decay"]["is_decayed"], false);
  // No recall has run in this project, so nothing has counted an access yet.
  EXPECT_EQ(f["access"], json({{"count", 0}, {"last_accessed", nullptr}}));
  // Only related shares fresh's "sessions" tag; faded carries "infra" and is not expected here.
  ASSERT_EQ(f["related_memories"].size(), 1u) << f.dump();
  EXPECT_EQ(f["related_memories"][0]["id"], related);
  // Related memories are shown cut to their first 80 characters, which is why a long text is
  // stored.
  EXPECT_EQ(f["related_memories"][0]["content"], long_text.substr(0, 80));

  json d = data("POST", "/tools/inspect", p, {{"memory_id", faded}});
  // A decayed memory reports current relevance 0.0 even though 0.01 is still stored.
  EXPECT_EQ(d["decay"]["current_relevance"], 0.0);
  EXPECT_EQ(d["decay"]["stored_relevance"], 0.01);
  EXPECT_EQ(d["decay"]["is_decayed"], true);
  // The stored ISO form with 'T' and 'Z' comes back with a space and a +00:00 offset.
  EXPECT_EQ(d["memory"]["created_at"], "2025-01-01 00:00:00+00:00");

  EXPECT_EQ(data("POST", "/tools/inspect", p, {{"memory_id", "missing"}}),
            json({{"error", "Memory 'missing' not found."},
                  {"hint", "Use korvane_recall first to find memory IDs."}}));
}

TEST_F(ToolsWireTest, PrimeActionsAndWarmRecallPerProject) {
  const std::string p = "e5e5e5e5e5e5e5e5", q = "f6f6f6f6f6f6f6f6";
  remember(p, "Payments are retried three times with exponential backoff", {"payments"});
  remember(q, "Payments in the other project settle through a batch file", {"payments"});

  // Before any prime the cache is inactive; the 300-second TTL is reported either way.
  json status = data("POST", "/tools/prime", p, {{"action", "status"}});
  EXPECT_EQ(status["cache_active"], false);
  EXPECT_EQ(status["cache_ttl_seconds"], 300);

  struct Step {
    json args;
    json expected;  // members the answer must hold
  } steps[] = {
      {json::object(),
       {{"primed", true},
        {"from_cache", false},
        {"trigger", "manual"},
        {"context_hint", nullptr},
        {"episodic_count", 1}}},
      {{{"action", "prime"}}, {{"primed", true}, {"from_cache", true}, {"episodic_count", 0}}},
      {{{"action", "status"}}, {{"cache_active", true}, {"enabled", true}}},
      {{{"action", "patterns"}},
       {{"patterns_detected", true}, {"total_memories_analyzed", 1}, {"user_id", "local"}}},
      {{{"action", "predict"}}, {{"count", 1}}},
      {{{"action", "flush"}},
       {{"error", "Argument 'action' must be one of: prime, status, patterns, predict"}}},
  };
  // The steps run in order and build on each other. The first prime builds the cache, the second
  // is served from it, and status then reports it active. "flush" is outside the allowed actions
  // and comes back as a tool error.
  for (const auto& step : steps) {
    json d = data("POST", "/tools/prime", p, step.args);
    // Only the members listed in expected are compared; other members of the answer are ignored.
    for (const auto& [key, value] : step.expected.items()) {
      EXPECT_EQ(d[key], value) << step.args.dump() << " " << d.dump();
    }
  }

  // The prime answers p's recall; q has none and sees only its own memory.
  json warm = data("POST", "/tools/recall", p, {{"query", "payments retried"}});
  // Served from the cache built by the steps above.
  EXPECT_EQ(warm["pmp_cache_hit"], true) << warm.dump();
  ASSERT_EQ(warm["episodic"].size(), 1u);
  json other = data("POST", "/tools/recall", q, {{"query", "payments retried"}});
  // q was never primed, so its recall searches and finds only q's own memory.
  EXPECT_EQ(other["pmp_cache_hit"], false);
  ASSERT_EQ(other["episodic"].size(), 1u);
  EXPECT_EQ(other["episodic"][0]["content"],
            "Payments in the other project settle through a batch file");

  // A remember drops p's prime: the next recall searches and finds the new memory too.
  std::string added = remember(p, "Payments over the limit need a second approval", {"payments"});
  // The remember just above dropped p's cache, so this recall searches again instead of using the
  // cache.
  json after = data("POST", "/tools/recall", p, {{"query", "payments retried approval"}});
  EXPECT_EQ(after["pmp_cache_hit"], false);
  bool found = false;
  // Scans all episodic results, because their order is not fixed.
  for (const auto& m : after["episodic"]) found = found || m["id"] == added;
  EXPECT_TRUE(found) << after.dump();
}

TEST_F(ToolsWireTest, ConfigShowsSettingsAndChangesNothing) {
  const std::string p = "a7a7a7a7a7a7a7a7";
  json shown = data("GET", "/tools/config", p);
  // The defaults as the tool shows them; they stay the same through every call below.
  EXPECT_EQ(shown["current_config"], json::parse(R"({"decay_rate": 0.15, "working_memory_ttl": 1800,
                            "promotion_min_count": 5, "decay_cycle_interval": 300,
                            "encryption_mode": "simulated", "embedding_model": "keyword",
                            "embedding_model_path": null, "embedding_dimension": null})"));
  EXPECT_EQ(shown["message"], "Current KORVANE configuration. Pass parameters to update.");
  // The answer sorts the arguments into updated and rejected; a key that is no setting is rejected
  // as unknown.
  json asked = data("POST", "/tools/config", p, {{"decay_rate", 0.5}, {"made_up", "x"}});
  EXPECT_EQ(asked["updated"], json({{"decay_rate", 0.5}}));
  EXPECT_EQ(asked["rejected"], json({{"made_up", "unknown setting"}}));
  // 5 lies outside 0.01 to 1, so nothing lands in updated.
  json bad = data("POST", "/tools/config", p, {{"decay_rate", 5}});
  EXPECT_EQ(bad["updated"], json::object());
  EXPECT_EQ(bad["rejected"],
            json({{"decay_rate", "Argument 'decay_rate' must be between 0.01 and 1"}}));
  EXPECT_NE(asked["message"].get<std::string>().find("No setting was changed"), std::string::npos);
  // Despite the "updated" entry, a fresh read still shows 0.15: the tool changes no setting.
  EXPECT_EQ(data("GET", "/tools/config", p)["current_config"]["decay_rate"], 0.15);
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// The maintenance tools on the daemon's wire, each on the request's project: backups, team
// sync, the compliance export with its path rules, and annihilation only after a JSON true.
TEST_F(ToolsWireTest, BackupEnterpriseAndAnnihilateOnTheWire) {
  const std::string project = "9a9a9a9a9a9a9a9a";
  remember(project, "the staging database is rebuilt every night", {"staging"});

  // No backup exists before create, so the list is empty with count 0.
  EXPECT_EQ(data("POST", "/tools/backup", project, {{"action", "list"}}),
            json({{"backups", json::array()}, {"count", 0}}));
  EXPECT_EQ(data("POST", "/tools/backup", project, {{"action", "create"}})["status"], "success");
  json listed = data("POST", "/tools/backup", project, {{"action", "list"}});
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["backups"][0]["exists"], true);
  // purge is outside the allowed actions and is refused as a tool error.
  EXPECT_EQ(data("POST", "/tools/backup", project, {{"action", "purge"}}),
            json({{"error", "Argument 'action' must be one of: create, restore, list"}}));

  EXPECT_EQ(data("POST", "/tools/enterprise", project, {{"action", "team_status"}})["team_id"],
            "default");
  EXPECT_EQ(data("POST", "/tools/enterprise", project, {{"action", "team_push"}})["status"],
            "nothing_to_share");
  // Signed out of a hub: nothing was pulled, and the answer says so.
  EXPECT_EQ(data("POST", "/tools/enterprise", project, {{"action", "team_pull"}})["status"],
            "not_pulled");

  // The export target sits in a temporary directory outside the Korvane home, which the tool
  // accepts.
  TempDir out;
  const std::string target = (out.path() / "gdpr.json").string();
  // No days argument is passed; the answer echoes 30.
  EXPECT_EQ(data("POST", "/tools/enterprise", project,
                 {{"action", "compliance_export"}, {"export_path", target}, {"framework", "gdpr"}}),
            json({{"status", "exported"}, {"path", target}, {"framework", "gdpr"}, {"days", 30}}));
  std::ifstream written(target);
  json report = json::parse(written, nullptr, false);
  EXPECT_EQ(report.value("framework", ""), "gdpr");
  EXPECT_TRUE(report.contains("gdpr"));
  // A path under the project's own directory lies inside the home and is refused; the check at 806
  // shows that no file was written there.
  const std::string inside = (home_->home() / "projects" / project / "export.json").string();
  EXPECT_EQ(data("POST", "/tools/enterprise", project,
                 {{"action", "compliance_export"}, {"export_path", inside}}),
            json({{"error", "Refused export_path: it lies inside the Korvane home"}}));
  EXPECT_FALSE(std::filesystem::exists(inside));

  // Only a JSON true proceeds: a missing or non-boolean confirm is refused by the schema,
  // false by the tool.
  const std::pair<json, const char*> refusals[] = {
      {json(), "Missing required argument 'confirm'"},
      {json(false), "Annihilation requires confirm=true. This action is IRREVERSIBLE."},
      {json("false"), "Argument 'confirm' must be true or false"},
      {json("true"), "Argument 'confirm' must be true or false"},
  };
  // A null confirm means the key is left out entirely, which gives the "missing" error rather than
  // a type error.
  for (const auto& [confirm, error] : refusals) {
    json args = {{"scope", "project"}};
    if (!confirm.is_null()) args["confirm"] = confirm;
    EXPECT_EQ(data("POST", "/tools/annihilate", project, args), json({{"error", error}}))
        << confirm.dump();
  }
  // The single stored memory survives all four refusals, which shows that none of them proceeded.
  EXPECT_EQ(open_db(project)->query_int("SELECT COUNT(*) FROM episodic_memories"), 1);
  json done = data("POST", "/tools/annihilate", project, {{"scope", "project"}, {"confirm", true}});
  EXPECT_EQ(done["status"], "completed") << done.dump();
  // The answer reports the project's one episodic memory as destroyed in the overwrite phase.
  EXPECT_EQ(done["phases"]["2_data_overwrite"]["episodic_destroyed"], 1);
  EXPECT_EQ(open_db(project)->query_int("SELECT COUNT(*) FROM episodic_memories"), 0);
}

}  // namespace
}  // namespace korvane::testing
