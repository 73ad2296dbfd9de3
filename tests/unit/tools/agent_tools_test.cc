// korvane_crossagent and korvane_inherit on an engine of their own, with the peers' answers
// given by a fake HTTP client.
#include <gtest/gtest.h>

#include "agents/discovery.h"
#include "base/process_identity.h"
#include "base/sqlite.h"
#include "foundation/database.h"
#include "ledger/ledger.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/crossagent.h"
#include "tools/inherit.h"

namespace korvane {
namespace {

using agents::Discovery;
using testing::run_sync;

class AgentToolsTest : public ::testing::Test {
 protected:
  AgentToolsTest() {
    auto fake = std::make_unique<testing::FakeHttpClient>();
    http_ = fake.get();
    t_.engine->set_service<HttpClient>(std::move(fake));
    project_ = &t_.default_project();
    hash_ = t_.engine->default_project_hash();
  }

  using Handler = boost::asio::awaitable<ToolResult> (*)(Engine&, Project&, const Json&);
  Json call(Handler handler, const Json& args) {
    ToolResult r = run_sync(t_.io, handler(*t_.engine, *project_, args));
    Json out;
    EXPECT_TRUE(py_loads(r.at(0)["text"].get<std::string>(), out));
    return out;
  }
  Json crossagent(const Json& args) { return call(handle_crossagent, args); }
  agents::AgentRegistry& registry() { return t_.engine->ext<Discovery>().registry(); }
  void add_peer(const std::string& id, const std::string& product, int port,
                const std::string& hash) {
    registry().register_agent(id, product, current_pid(), port, hash, "peer project");
  }
  int64_t cross_receipts() {
    return *project_->db().query_int(
        "SELECT COUNT(*) FROM decision_receipts WHERE receipt_type = 'cross_agent_query'");
  }

  testing::TestEngine t_;
  testing::FakeHttpClient* http_ = nullptr;
  Project* project_ = nullptr;
  std::string hash_;
};

TEST_F(AgentToolsTest, ProcessWithoutAnIdentityReportsItselfInactiveButSeesTheNetwork) {
  add_peer("vscode-aaaaaaaa", "vscode", 5001, hash_);
  add_peer("tool-bbbbbbbb", "", 5002, "0123456789abcdef");
  Json status = crossagent(Json::object());  // "status" by default
  EXPECT_EQ(status["status"], "inactive");
  EXPECT_EQ(status["this_agent"], (Json{{"agent_id", nullptr},
                                        {"product", ""},
                                        {"port", 0},
                                        {"project_hash", hash_.substr(0, 8) + "..."},
                                        {"version", t_.engine->get_settings().app_version}}));
  EXPECT_EQ(status["network"]["total_agents"], 2);
  EXPECT_EQ(status["network"]["same_project_peers"], 0);
  EXPECT_EQ(status["network"]["by_product"],
            (Json{{"unknown", Json::array({"tool-bbbbbbbb"})},
                  {"VS Code Extension", Json::array({"vscode-aaaaaaaa"})}}));
  EXPECT_EQ(status["cross_agent_recall"], true);

  Json peers = crossagent(Json{{"action", "peers"}});
  EXPECT_EQ(peers["this_agent"], (Json{{"agent_id", "not registered"}, {"product", ""}}));
  EXPECT_EQ(peers["peer_count"], 2);

  // Its recall queries no one and still writes its receipt, without an agent id.
  Json recall = crossagent(Json{{"action", "recall"}, {"query", "anything"}});
  EXPECT_EQ(recall["peers_queried"], 0);
  EXPECT_EQ(http_->calls(), 0u);
  auto receipt = get_receipt(*project_, recall["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->source_agent_id);
  EXPECT_FALSE(receipt->user_id);
}

TEST_F(AgentToolsTest, PeersAreLabelledAndFilteredByProduct) {
  run_sync(t_.io, t_.engine->ext<Discovery>().start_discovery("desktop", 0, hash_));
  add_peer("vscode-aaaaaaaa", "vscode", 5001, "0123456789abcdef");
  add_peer("custom-cccccccc", "custom", 5003, hash_);
  Json all = crossagent(Json{{"action", "peers"}});
  EXPECT_EQ(all["this_agent"]["product"], "Desktop App");
  ASSERT_EQ(all["peer_count"], 2);
  EXPECT_EQ(all["peers"][0], (Json{{"agent_id", "custom-cccccccc"},
                                   {"product", "custom"},
                                   {"product_type", "custom"},
                                   {"project_name", "peer project"},
                                   {"project_hash", hash_.substr(0, 8) + "..."},
                                   {"port", 5003},
                                   {"capabilities", agents::DEFAULT_CAPABILITIES},
                                   {"version", ""},
                                   {"last_heartbeat", all["peers"][0]["last_heartbeat"]}}));
  EXPECT_EQ(all["peers"][1]["product"], "VS Code Extension");
  EXPECT_EQ(crossagent(Json{{"action", "peers"}, {"target_product", "browser"}})["peer_count"], 0);
  EXPECT_EQ(crossagent(Json{{"action", "peers"}, {"target_product", "vscode"}})["peer_count"], 1);

  Json status = crossagent(Json{{"action", "status"}});
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["network"]["total_agents"], 3);
  EXPECT_EQ(status["network"]["same_project_peers"], 1);
  EXPECT_EQ(crossagent(Json{{"action", "dance"}}),
            (Json{{"error", "Unknown action: dance. Use 'peers', 'recall', or 'status'."}}));
  run_sync(t_.io, t_.engine->ext<Discovery>().stop_discovery());
}

TEST_F(AgentToolsTest, RecallCountsEachPeersMemoriesAndChainsItsReceipt) {
  run_sync(t_.io, t_.engine->ext<Discovery>().start_discovery("vscode", 0, hash_));
  add_peer("desktop-dddddddd", "desktop", 5004, hash_);
  http_->set_response(
      HttpResponse{200,
                   R"({"success": true, "data": {"episodic": [{"id": "e1"}, {"id": "e2"}],
          "semantic": [{"id": "s1"}], "inherited": [{"id": "g1"}], "receipt_id": "peer-r1"}})",
                   ""});

  EXPECT_EQ(crossagent(Json{{"action", "recall"}, {"query", ""}}),
            (Json{{"error", "Query is required for cross-agent recall."}}));
  EXPECT_EQ(cross_receipts(), 0);

  Json out = crossagent(Json{{"action", "recall"}, {"query", "release train"}, {"max_results", 1}});
  EXPECT_EQ(out["peers_queried"], 1);
  EXPECT_EQ(out["total_memories_found"], 3);
  const Json& r = out["results"][0];
  EXPECT_EQ(r, (Json{{"source", "Desktop App"},
                     {"source_agent_id", "desktop-dddddddd"},
                     {"total_results", 3},
                     {"working", Json::array()},
                     {"episodic", Json::array({Json{{"id", "e1"}}})},
                     {"semantic", Json::array({Json{{"id", "s1"}}})},
                     {"receipt_id", "peer-r1"}}));
  Json sent = Json::parse(http_->requests().at(0).body);
  EXPECT_EQ(sent["tiers"], (Json{"episodic", "semantic"}));
  EXPECT_EQ(sent["max_results"], 1);

  auto receipt = get_receipt(*project_, out["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "cross_agent_query");
  EXPECT_EQ(receipt->cross_agent_ref, "peer-r1");
  EXPECT_EQ(receipt->source_agent_id, t_.engine->ext<Discovery>().get_current_agent_id());
  EXPECT_EQ(receipt->metadata, (Json{{"action", "recall"},
                                     {"query", "release train"},
                                     {"peers_queried", 1},
                                     {"total_memories", 3},
                                     {"target_product", "all"}}));
  run_sync(t_.io, t_.engine->ext<Discovery>().stop_discovery());
}

TEST_F(AgentToolsTest, InheritShowsTheGlobalPool) {
  init_global_database(*t_.engine);
  Db& global = t_.engine->get_global_db();
  struct Row {
    const char* id;
    const char* hash;
    const char* name;
    double confidence;
  } rows[] = {{"g-low", "aaaaaaaaaaaaaaaa", "alpha", 0.5}, {"g-high", "bbbbbbbbbbbbbbbb", "", 0.9}};
  for (const Row& r : rows) {
    global.run(
        "INSERT INTO global_semantic_memories (id, source_project_hash, source_project_name, "
        "source_memory_id, encrypted_content, encryption_key_ref, pattern_description, "
        "confidence_score, original_confidence, inheritance_depth, inherited_at) "
        "VALUES (?, ?, ?, ?, X'00', 'key-x', ?, ?, ?, 1, '2026-01-01T00:00:00Z')",
        r.id, r.hash, r.name, std::string("src-") + r.id, std::string("pattern ") + r.id,
        r.confidence, r.confidence + 0.05);
  }
  global.run("INSERT INTO global_memory_topics (memory_id, topic_name) VALUES (?, ?)", "g-high",
             "deploy");

  Json list = call(handle_inherit, Json{{"action", "list"}});
  ASSERT_EQ(list["count"], 2);
  EXPECT_EQ(list["memories"][0], (Json{{"id", "g-high"},
                                       {"source_project_hash", "bbbbbbbbbbbbbbbb"},
                                       {"source_project_name", "bbbbbbbb..."},
                                       {"pattern", "pattern g-high"},
                                       {"confidence", 0.9},
                                       {"original_confidence", 0.9 + 0.05},
                                       {"depth", 1},
                                       {"inherited_at", "2026-01-01T00:00:00Z"},
                                       {"topics", Json::array({"deploy"})}}));
  EXPECT_EQ(list["memories"][1]["source_project_name"], "alpha");
  EXPECT_EQ(call(handle_inherit, Json{{"action", "list"}, {"limit", 1}})["count"], 1);
  // A hostile filter is a value, never SQL.
  for (const char* filter : {"cccccccccccccccc", "' OR 1=1 --"}) {
    EXPECT_EQ(call(handle_inherit, Json{{"action", "list"}, {"source_project", filter}})["count"],
              0);
  }
  EXPECT_EQ(call(handle_inherit,
                 Json{{"action", "list"}, {"source_project", "aaaaaaaaaaaaaaaa"}})["count"],
            1);

  Json status = call(handle_inherit, Json::object());
  EXPECT_EQ(status["enabled"], t_.engine->get_settings().inheritance_enabled);
  EXPECT_EQ(status["global_pool"]["total"], 2);
  EXPECT_EQ(call(handle_inherit, Json{{"action", "lineage"}}),
            (Json{{"error", "memory_id is required for lineage action."}}));
  EXPECT_EQ(
      call(handle_inherit, Json{{"action", "lineage"}, {"memory_id", "src-g-low"}})["global_id"],
      "g-low");
  EXPECT_TRUE(call(handle_inherit, Json{{"action", "sync"}}).contains("total_evaluated"));
  EXPECT_EQ(call(handle_inherit, Json{{"action", "x"}}), (Json{{"error", "Unknown action: x"}}));
}

}  // namespace
}  // namespace korvane
