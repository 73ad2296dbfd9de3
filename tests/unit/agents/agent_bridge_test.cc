#include "agents/agent_bridge.h"

#include <gtest/gtest.h>

#include "agents/discovery.h"
#include "agents/peer_protocol.h"
#include "base/async.h"
#include "base/http_client.h"
#include "base/ids.h"
#include "base/process_identity.h"
#include "base/sqlite.h"
#include "foundation/event_bus.h"
#include "foundation/events.h"
#include "ledger/ledger.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "unit/agents/agents_fixture.h"

namespace korvane::agents {
namespace {

namespace asio = boost::asio;
using testing::run_sync;

// Agent A serves its project through a bridge whose recall is a recording stand-in; B is a
// peer of the same project, C an agent of another project; B and C call with libcurl.
class AgentBridgeTest : public ::testing::Test {
 protected:
  AgentBridgeTest() : b_(testing::sibling_engine(t_)), c_(testing::sibling_engine(t_, "other")) {
    Project& project = t_.default_project();
    AgentBridgeOptions options;
    options.body_limit = 16 * 1024;
    bridge_ = std::make_unique<AgentBridge>(
        *t_.engine, t_.io, project,
        [this](const Json& arguments) -> asio::awaitable<Json> {
          recalls_.push_back(arguments);
          co_return Json{
              {"query", arguments["query"]},
              {"episodic", Json::array({Json{{"id", "m1"}, {"content", "ship on fridays"}}})},
              {"semantic", Json::array()},
              {"total_results", 1},
              {"receipt_id", "own-query-receipt"}};
        },
        options);
    port_ = bridge_->start_bridge();
    a_id_ = start(*t_.engine, "vscode", port_, t_.engine->default_project_hash());
    b_->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
    b_id_ = start(*b_, "desktop", 0, b_->default_project_hash());
    start(*c_, "browser", 0, c_->default_project_hash());
    t_.engine->ext<EventBus>().subscribe(CROSS_AGENT_CHANNEL, this, [this](const std::string& m) {
      notifications_.push_back(Json::parse(m));
    });
  }
  ~AgentBridgeTest() override {
    t_.engine->ext<EventBus>().unsubscribe(CROSS_AGENT_CHANNEL, this);
    run_sync(t_.io, bridge_->stop());
  }

  std::string start(Engine& engine, const char* product, int port, const std::string& hash) {
    run_sync(t_.io, engine.ext<Discovery>().start_discovery(product, port, hash));
    return *engine.ext<Discovery>().get_current_agent_id();
  }
  Json credentials(Engine& engine) {
    Discovery& d = engine.ext<Discovery>();
    return Json{{"source_agent_id", *d.get_current_agent_id()},
                {"auth_token", *d.get_current_auth_token()}};
  }
  // A raw request to A's bridge, made from the worker pool while the loop serves it.
  HttpResponse send(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest request;
    request.method = method;
    request.url = peer_base_url(port_) + path;
    request.body = body;
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/json");
    request.timeout_seconds = 5;
    CurlHttpClient client;
    auto job = [&client, &request] { return client.perform(request); };
    return run_sync(t_.io, run_on_pool(t_.engine->pool(), job));
  }
  Json answer(const HttpResponse& r) { return Json::parse(r.body); }
  int64_t cross_receipts() {
    return *t_.default_project().db().query_int(
        "SELECT COUNT(*) FROM decision_receipts WHERE receipt_type = 'cross_agent_query'");
  }

  testing::TestEngine t_;
  std::unique_ptr<Engine> b_, c_;
  std::unique_ptr<AgentBridge> bridge_;
  uint16_t port_ = 0;
  std::string a_id_, b_id_;
  std::vector<Json> recalls_;
  std::vector<Json> notifications_;
};

TEST_F(AgentBridgeTest, CrossRecallCarriesProvenanceAndTheServingSidesReceipt) {
  std::vector<Json> answers =
      run_sync(t_.io, b_->ext<PeerProtocol>().query_all_peers("fridays deploy"));
  ASSERT_EQ(answers.size(), 1u);
  const Json& got = answers[0];
  ASSERT_EQ(recalls_.size(), 1u);
  EXPECT_EQ(
      recalls_[0],
      (Json{{"query", "fridays deploy"}, {"tiers", {"episodic", "semantic"}}, {"max_results", 5}}));
  EXPECT_EQ(got["episodic"][0]["id"], "m1");
  EXPECT_EQ(got["provenance"]["source_agent_id"], a_id_);
  EXPECT_EQ(got["provenance"]["source_product"], "vscode");
  EXPECT_TRUE(got["provenance"]["served_at"].is_string());
  EXPECT_EQ(got["source_product"], "vscode");
  EXPECT_EQ(got["source_agent_id"], a_id_);

  std::string receipt_id = got["receipt_id"];
  ASSERT_NE(receipt_id, "own-query-receipt");
  auto receipt = get_receipt(t_.default_project(), receipt_id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "cross_agent_query");
  EXPECT_EQ(receipt->source_agent_id, b_id_);
  EXPECT_EQ(receipt->target_agent_id, a_id_);
  EXPECT_EQ(receipt->context_hash, sha256_hex("fridays deploy").substr(0, 16));
  EXPECT_EQ(receipt->metadata, (Json{{"querying_agent", b_id_},
                                     {"serving_agent", a_id_},
                                     {"query_length", 14},
                                     {"results_count", 1}}));

  // The agent's own endpoints.
  Json health = answer(send("GET", "/health", ""));
  EXPECT_EQ(health["data"], (Json{{"status", "ok"}, {"product", "vscode"}, {"protocol", "cap"}}));
  Json info = answer(send("GET", "/agent/info", ""));
  EXPECT_EQ(info["data"]["agent_id"], a_id_);
  EXPECT_FALSE(info["data"].contains("auth_token"));
  Json peers = answer(send("GET", "/agent/peers", ""));
  EXPECT_EQ(peers["data"].size(), 2u);  // B and C, every project, not A itself
  EXPECT_EQ(peers.dump().find(*b_->ext<Discovery>().get_current_auth_token()), std::string::npos);
}

TEST_F(AgentBridgeTest, RefusedCallersRunNothingAndLeaveNoTrace) {
  // An agent that has deregistered keeps its old token, which no longer opens anything.
  auto gone = testing::sibling_engine(t_);
  start(*gone, "vscode", 0, gone->default_project_hash());
  Json gone_credentials = credentials(*gone);
  run_sync(t_.io, gone->ext<Discovery>().stop_discovery());

  Json wrong_token = credentials(*b_);
  wrong_token["auth_token"] = std::string(43, 'x');
  Json other_project = credentials(*c_);  // valid credentials, registered for another project
  Json stolen_id = credentials(*c_);
  stolen_id["source_agent_id"] = b_id_;  // C's token presented under B's id

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::vector<std::pair<std::string, std::string>> headers = {};
  } cases[] = {
      {"wrong token", "/agent/recall", wrong_token.dump(), 403},
      {"other project", "/agent/recall", other_project.dump(), 403},
      {"another agent's token", "/agent/recall", stolen_id.dump(), 403},
      {"deregistered", "/agent/recall", gone_credentials.dump(), 403},
      {"no credentials", "/agent/recall", R"({"query": "x"})", 403},
      {"notify, other project", "/agent/notify", other_project.dump(), 403},
      {"not JSON", "/agent/recall", "{not json", 400},
      {"not an object", "/agent/notify", "[1, 2]", 400},
      {"oversized", "/agent/recall", std::string(64 * 1024, ' '), 413},
      {"foreign host",
       "/agent/recall",
       credentials(*b_).dump(),
       403,
       {{"Host", "evil.example:" + std::to_string(port_)}}},
  };
  for (const Case& c : cases) {
    HttpResponse r = send("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403 && c.headers.empty()) {
      EXPECT_EQ(answer(r), (Json{{"success", false}, {"error", AUTH_FAILED}})) << c.name;
    }
  }
  HttpResponse preflight = send("OPTIONS", "/agent/recall", "", {{"Origin", "https://x.example"}});
  EXPECT_EQ(preflight.status, 405);

  EXPECT_TRUE(recalls_.empty());
  EXPECT_EQ(cross_receipts(), 0);
  run_sync(t_.io, [&]() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(notifications_.empty());
}

TEST_F(AgentBridgeTest, NotificationsNameTheSenderFromTheRegistry) {
  // A same-project peer without a bridge is neither called nor counted.
  b_->ext<Discovery>().registry().register_agent("vscode-noport00", "vscode", current_pid(), 0,
                                                 b_->default_project_hash());
  EXPECT_EQ(run_sync(t_.io, b_->ext<PeerProtocol>().notify_peers("memory_stored",
                                                                 Json{{"memory_id", "m9"}})),
            1);
  Json forged = credentials(*b_);
  forged["from_product"] = "browser";
  forged["notification_type"] = "hello";
  EXPECT_EQ(send("POST", "/agent/notify", forged.dump()).status, 200);
  run_sync(t_.io, [&]() -> asio::awaitable<void> { co_return; }());

  ASSERT_EQ(notifications_.size(), 2u);
  const Json& first = notifications_[0];
  EXPECT_EQ(first["type"], "peer_notification");
  EXPECT_EQ(first["from_agent"], b_id_);
  EXPECT_EQ(first["from_product"], "desktop");
  EXPECT_EQ(first["notification_type"], "memory_stored");
  EXPECT_EQ(first["data"], (Json{{"memory_id", "m9"}}));
  EXPECT_TRUE(first["received_at"].is_string());
  EXPECT_EQ(notifications_[1]["from_product"], "desktop");  // not what the body claimed
  EXPECT_EQ(notifications_[1]["data"], Json::object());
}

TEST(PeerProtocolTest, OnlyLiveSameProjectPeersOfTheWantedProductAreCalled) {
  testing::TestEngine t;
  auto fake = std::make_unique<testing::FakeHttpClient>();
  testing::FakeHttpClient* http = fake.get();
  http->set_response(HttpResponse{200, R"({"success": true, "data": {"total_results": 0}})", ""});
  t.engine->set_service<HttpClient>(std::move(fake));
  Discovery& discovery = t.engine->ext<Discovery>();
  PeerProtocol& protocol = t.engine->ext<PeerProtocol>();
  const std::string hash = t.engine->default_project_hash();

  // Without an identity nothing is sent.
  AgentRegistry& registry = discovery.registry();
  registry.register_agent("vscode-live0000", "vscode", current_pid(), 5001, hash);
  EXPECT_TRUE(run_sync(t.io, protocol.query_all_peers("q")).empty());
  EXPECT_EQ(run_sync(t.io, protocol.notify_peers("x", Json::object())), 0);
  EXPECT_EQ(http->calls(), 0u);

  run_sync(t.io, discovery.start_discovery("vscode", 0, hash));
  registry.register_agent("vscode-dead0000", "vscode", testing::dead_pid(), 5002, hash);
  registry.register_agent("vscode-silent00", "vscode", current_pid(), 5003, hash);
  registry.register_agent("vscode-otherprj", "vscode", current_pid(), 5004, "0123456789abcdef");
  auto db = Db::open(registry.path().string(), 5000);
  db->run("UPDATE agents SET last_heartbeat = '2020-01-01T00:00:00+00:00' WHERE agent_id = ?",
          "vscode-silent00");

  EXPECT_TRUE(run_sync(t.io, protocol.query_all_peers("q", std::nullopt, 5, "desktop")).empty());
  EXPECT_EQ(http->calls(), 0u);
  EXPECT_EQ(run_sync(t.io, protocol.query_all_peers("q", std::nullopt, 5, "all")).size(), 1u);
  EXPECT_EQ(run_sync(t.io, protocol.notify_peers("x", Json::object())), 1);
  for (const HttpRequest& r : http->requests()) {
    EXPECT_EQ(r.url.rfind("http://127.0.0.1:5001/", 0), 0u) << r.url;
  }
  EXPECT_EQ(http->calls(), 2u);

  // A peer that fails or refuses gives nothing, and the others still answer.
  http->set_response(HttpResponse{403, R"({"success": false, "error": "no"})", ""});
  EXPECT_TRUE(run_sync(t.io, protocol.query_all_peers("q")).empty());
  http->set_response(HttpResponse{0, "", "Connection refused"});
  EXPECT_TRUE(run_sync(t.io, protocol.query_all_peers("q")).empty());
  AgentRecord no_port;
  no_port.agent_id = "x";
  EXPECT_EQ(run_sync(t.io, protocol.query_peer(no_port, "q")),
            (Json{{"error", "Peer has no HTTP port"}}));
  run_sync(t.io, discovery.stop_discovery());
}

TEST(AgentBridgeStandaloneTest, InfoWithoutARegistrationIs503) {
  testing::TestEngine t;
  AgentBridge bridge(*t.engine, t.io, t.default_project(),
                     [](const Json&) -> asio::awaitable<Json> { co_return Json::object(); });
  bridge.start_bridge();
  http::Request request;
  request.method = "GET";
  request.path = "/agent/info";
  request.headers = {{"Host", "127.0.0.1:" + std::to_string(bridge.port())}};
  http::Response r = run_sync(t.io, bridge.handle(request));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"error", NOT_REGISTERED}}));
  request.path = "/health";
  EXPECT_EQ(Json::parse(run_sync(t.io, bridge.handle(request)).body)["data"]["product"], "vscode");
  run_sync(t.io, bridge.stop());
}

}  // namespace
}  // namespace korvane::agents
