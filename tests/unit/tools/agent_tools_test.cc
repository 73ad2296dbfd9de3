// korvane_crossagent and korvane_inherit on an engine of their own, with the peers' answers
// given by a fake HTTP client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "agents/discovery.h"
#include "base/http_client.h"
#include "base/process_identity.h"
#include "base/sqlite.h"
#include "foundation/database.h"
#include "ledger/ledger.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "support/tool_test.h"
#include "tools/crossagent.h"
#include "tools/inherit.h"
#include "tools/tool_runner.h"

namespace korvane {
namespace {

using agents::Discovery;
using testing::run_sync;

// Fixture: a TestEngine whose HttpClient service is replaced by a FakeHttpClient, so every request
// crossagent sends to a peer gets the answer the test sets and is recorded. It also keeps the
// default project and its hash, which the peers registered here share or differ from.
class AgentToolsTest : public ::testing::Test {
 protected:
  // http_ is read before the std::move because fake is empty after it. The engine then holds the
  // only owner, and the test reaches the fake's calls and requests through the raw pointer.
  AgentToolsTest() {
    auto fake = std::make_unique<testing::FakeHttpClient>();
    http_ = fake.get();
    t_.engine->set_service<HttpClient>(std::move(fake));
    project_ = &t_.default_project();
    hash_ = t_.engine->default_project_hash();
  }

  using Handler = boost::asio::awaitable<ToolResult> (*)(Engine&, Project&, const Json&);
  // Runs the coroutine handler to completion on the fixture's io context, always against the
  // default project, and parses the ToolResult text into Json.
  Json call(Handler handler, const Json& args) {
    return testing::tool_answer(run_sync(t_.io, handler(*t_.engine, *project_, args)));
  }
  Json crossagent(const Json& args) { return call(handle_crossagent, args); }
  // Every peer here is added straight into the Discovery extension's registry under this test's
  // own pid, with the project name "peer project" that later shows up in the peers listing.
  agents::AgentRegistry& registry() { return t_.engine->ext<Discovery>().registry(); }
  void add_peer(const std::string& id, const std::string& product, int port,
                const std::string& hash) {
    registry().register_agent(id, product, current_pid(), port, hash, "peer project");
  }
  // COUNT(*) always returns one row, so the optional is dereferenced directly. Used to show that a
  // refused recall writes no cross_agent_query receipt.
  int64_t cross_receipts() {
    return *project_->db().query_int(
        "SELECT COUNT(*) FROM decision_receipts WHERE receipt_type = 'cross_agent_query'");
  }

  testing::TestEngine t_;
  testing::FakeHttpClient* http_ = nullptr;
  Project* project_ = nullptr;
  std::string hash_;
};

// start_discovery is never called here, so this process has no agent id. The peers are registered
// all the same and are counted under network.
TEST_F(AgentToolsTest, ProcessWithoutAnIdentityReportsItselfInactiveButSeesTheNetwork) {
  add_peer("vscode-aaaaaaaa", "vscode", 5001, hash_);
  add_peer("tool-bbbbbbbb", "", 5002, "0123456789abcdef");
  Json status = crossagent(Json::object());  // "status" by default
  EXPECT_EQ(status["status"], "inactive");
  // The project hash is cut to 8 characters plus "...". For example, a hash "0123456789abcdef"
  // would show as "01234567...".
  EXPECT_EQ(status["this_agent"], (Json{{"agent_id", nullptr},
                                        {"product", ""},
                                        {"port", 0},
                                        {"project_hash", hash_.substr(0, 8) + "..."},
                                        {"version", t_.engine->get_settings().app_version}}));
  EXPECT_EQ(status["network"]["total_agents"], 2);
  // The vscode peer shares hash_, yet the expected count is 0 while this process is unregistered.
  EXPECT_EQ(status["network"]["same_project_peers"], 0);
  // An empty product is grouped as "unknown", and "vscode" appears under its display label.
  EXPECT_EQ(status["network"]["by_product"],
            (Json{{"unknown", Json::array({"tool-bbbbbbbb"})},
                  {"VS Code Extension", Json::array({"vscode-aaaaaaaa"})}}));
  EXPECT_EQ(status["cross_agent_recall"], true);

  Json peers = crossagent(Json{{"action", "peers"}});
  // The peers action names an unregistered agent "not registered", where status gives null.
  EXPECT_EQ(peers["this_agent"], (Json{{"agent_id", "not registered"}, {"product", ""}}));
  EXPECT_EQ(peers["peer_count"], 2);

  // Its recall queries no one and still writes its receipt, without an agent id.
  Json recall = crossagent(Json{{"action", "recall"}, {"query", "anything"}});
  // With no identity, no peer is asked, so the fake client sees no call. A receipt is still
  // written.
  EXPECT_EQ(recall["peers_queried"], 0);
  EXPECT_EQ(http_->calls(), 0u);
  auto receipt = get_receipt(*project_, recall["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->source_agent_id);
  EXPECT_FALSE(receipt->user_id);
}

// start_discovery registers this process as "desktop", which makes status "active". Two peers are
// added: one on another project and one on hash_.
TEST_F(AgentToolsTest, PeersAreLabelledAndFilteredByProduct) {
  run_sync(t_.io, t_.engine->ext<Discovery>().start_discovery("desktop", 0, hash_));
  add_peer("vscode-aaaaaaaa", "vscode", 5001, "0123456789abcdef");
  add_peer("custom-cccccccc", "custom", 5003, hash_);
  Json all = crossagent(Json{{"action", "peers"}});
  EXPECT_EQ(all["this_agent"]["product"], "Desktop App");
  ASSERT_EQ(all["peer_count"], 2);
  // A product with no label, here "custom", keeps its raw name both as product and as
  // product_type. last_heartbeat depends on the clock, so the expected value is copied from the
  // answer itself.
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
  // target_product filters the peers by their product: no browser peer gives 0, and the vscode
  // peer gives 1.
  EXPECT_EQ(crossagent(Json{{"action", "peers"}, {"target_product", "browser"}})["peer_count"], 0);
  EXPECT_EQ(crossagent(Json{{"action", "peers"}, {"target_product", "vscode"}})["peer_count"], 1);

  Json status = crossagent(Json{{"action", "status"}});
  EXPECT_EQ(status["status"], "active");
  // total_agents counts this process too, so 2 peers + self = 3. Only the custom peer shares
  // hash_, so same_project_peers is 1.
  EXPECT_EQ(status["network"]["total_agents"], 3);
  EXPECT_EQ(status["network"]["same_project_peers"], 1);
  EXPECT_EQ(crossagent(Json{{"action", "dance"}}),
            (Json{{"error", "Unknown action: dance. Use 'peers', 'recall', or 'status'."}}));
  // Stopping discovery undoes the registration made at the start of the test.
  run_sync(t_.io, t_.engine->ext<Discovery>().stop_discovery());
}

// Every request gets the one response set here. The peer answers 2 episodic, 1 semantic and 1
// inherited item, with its own receipt id.
TEST_F(AgentToolsTest, RecallCountsEachPeersMemoriesAndChainsItsReceipt) {
  run_sync(t_.io, t_.engine->ext<Discovery>().start_discovery("vscode", 0, hash_));
  add_peer("desktop-dddddddd", "desktop", 5004, hash_);
  http_->set_response(
      HttpResponse{200,
                   R"({"success": true, "data": {"episodic": [{"id": "e1"}, {"id": "e2"}],
          "semantic": [{"id": "s1"}], "inherited": [{"id": "g1"}], "receipt_id": "peer-r1"}})",
                   ""});

  // An empty query is refused before anything is sent or written, so no receipt exists yet.
  EXPECT_EQ(crossagent(Json{{"action", "recall"}, {"query", ""}}),
            (Json{{"error", "Query is required for cross-agent recall."}}));
  EXPECT_EQ(cross_receipts(), 0);

  // max_results 1 cuts each tier to its first item: e1 and s1. total_results is 3, which is
  // episodic 2 + semantic 1. The inherited g1 is neither counted nor passed on, and the missing
  // working tier becomes an empty array.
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
  // The request asks the peer only for the episodic and semantic tiers, and forwards max_results.
  EXPECT_EQ(sent["tiers"], (Json{"episodic", "semantic"}));
  EXPECT_EQ(sent["max_results"], 1);

  auto receipt = get_receipt(*project_, out["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "cross_agent_query");
  // The local receipt chains to the peer's answer through its receipt_id.
  EXPECT_EQ(receipt->cross_agent_ref, "peer-r1");
  EXPECT_EQ(receipt->source_agent_id, t_.engine->ext<Discovery>().get_current_agent_id());
  // The query's length, not its text: the ledger outlives an annihilation.
  EXPECT_EQ(receipt->metadata, (Json{{"action", "recall"},
                                     {"query_length", 13},
                                     {"peers_queried", 1},
                                     {"total_memories", 3},
                                     {"target_product", "all"}}));
  run_sync(t_.io, t_.engine->ext<Discovery>().stop_discovery());
}

// Each of the two peers reports the total_results given by the case. Every value is brought into
// [0, INT64_MAX] and the two are added with saturation. For example, "18446744073709551615" is
// above int64 and counts as INT64_MAX, and INT64_MAX + INT64_MAX stays INT64_MAX. A negative total
// counts as 0, and 4 + 4 = 8.
TEST_F(AgentToolsTest, PeerCountsAreAddedWithoutOverflow) {
  run_sync(t_.io, t_.engine->ext<Discovery>().start_discovery("vscode", 0, hash_));
  add_peer("desktop-11111111", "desktop", 5011, hash_);
  add_peer("desktop-22222222", "desktop", 5012, hash_);
  struct Case {
    const char* total_results;  // each of the two peers answers this
    int64_t each;
    int64_t total;
  } cases[] = {
      {"4", 4, 8},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"18446744073709551615", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", 0, 0},
      {"-3", 0, 0},
  };
  for (const Case& c : cases) {
    // Episodic is empty, so only the peer's explicit total_results field feeds the counts.
    http_->set_response(HttpResponse{
        200,
        std::string(R"({"success": true, "data": {"episodic": [], "total_results": )") +
            c.total_results + "}}",
        ""});
    Json out = crossagent(Json{{"action", "recall"}, {"query", "release train"}});
    SCOPED_TRACE(c.total_results);
    ASSERT_EQ(out["peers_queried"], 2);
    EXPECT_EQ(out["results"][0]["total_results"], c.each);
    EXPECT_EQ(out["total_memories_found"], c.total);
  }
  run_sync(t_.io, t_.engine->ext<Discovery>().stop_discovery());
}

// A loopback port that takes connections into its backlog and never answers.
class SilentPeer {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back.
  // listen() with a backlog of 8 lets clients connect and send without accept() ever being called,
  // so each request waits for an answer that never comes.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the listening socket ends the connections still waiting in its backlog.
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a connection waits in the backlog (a request was sent to it).
  bool called() const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 makes poll return at once. POLLIN on a listening socket means a connection is
    // pending.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A real CurlHttpClient is used so requests reach the two silent ports. The recall runs detached
// while the test checks that korvane_remember, a writing tool, finishes before the recall gives up
// on the peers. If the recall held the write lock during its requests, the remember would wait and
// remembered_while_waiting would be false.
TEST_F(AgentToolsTest, SilentPeersHoldUpNoWriter) {
  t_.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
  run_sync(t_.io, t_.engine->ext<Discovery>().start_discovery("vscode", 0, hash_));
  SilentPeer first, second;
  add_peer("vscode-silent001", "vscode", first.port(), hash_);
  add_peer("vscode-silent002", "vscode", second.port(), hash_);
  ToolRunner& runner = t_.engine->ext<ToolRunner>();

  bool cross_done = false;
  bool remembered_while_waiting = false;
  Json cross;
  // Named beforehand: GCC 12 mishandles literals turned into temporaries inside coroutines.
  const std::string cross_tool = "korvane_crossagent", remember_tool = "korvane_remember";
  const Json cross_args{{"action", "recall"}, {"query", "deploys"}};
  const Json remember_args{
      {"content", "The staging cluster is rebuilt from scratch every Sunday night."}};
  const std::string text_key = "text", id_key = "memory_id";
  // The detached coroutine captures locals by reference. They stay alive because the outer
  // coroutine returns only once cross_done is set, and run_sync returns only after that.
  run_sync(t_.io, [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [&]() -> boost::asio::awaitable<void> {
          ToolResult r = co_await runner.call(*project_, cross_tool, cross_args);
          cross = testing::tool_answer(r);
          cross_done = true;
        },
        boost::asio::detached);
    // Both peers are asked (at once) before the writer comes.
    boost::asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Polls every 10 ms, for at most 4 seconds, until both peers hold a pending connection. Timer
    // waits yield to the executor, so the recall coroutine keeps running between polls.
    while (!(first.called() && second.called()) && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_TRUE(first.called() && second.called());
    ToolResult stored = co_await runner.call(*project_, remember_tool, remember_args);
    // A stored memory is shown by "memory_id" in the remember's answer text.
    EXPECT_NE(stored.at(0)[text_key].get<std::string>().find(id_key), std::string::npos);
    // This is true only if the remember came back while the recall was still waiting on the peers.
    remembered_while_waiting = !cross_done;
    while (!cross_done) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(remembered_while_waiting) << "the remember waited for the silent peers";
  // Neither peer answered, so none counts as queried, yet the recall still ends with a receipt.
  EXPECT_EQ(cross["peers_queried"], 0);
  EXPECT_FALSE(cross["receipt_id"].is_null());  // written under the lock afterwards
  run_sync(t_.io, t_.engine->ext<Discovery>().stop_discovery());
}

// Two rows are written into the global pool. g-low has the name "alpha" and confidence 0.5; g-high
// has an empty name, confidence 0.9 and the topic "deploy". original_confidence is each confidence
// + 0.05.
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

  // The expected order is g-high (0.9) before g-low (0.5). The empty source name is replaced by
  // the first 8 characters of the hash plus "...".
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
    // An unknown hash and a string with SQL syntax both match nothing, because the filter is
    // compared as a value.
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
  // lineage looks up by source memory id: src-g-low leads back to the global row g-low.
  EXPECT_EQ(
      call(handle_inherit, Json{{"action", "lineage"}, {"memory_id", "src-g-low"}})["global_id"],
      "g-low");
  EXPECT_TRUE(call(handle_inherit, Json{{"action", "sync"}}).contains("total_evaluated"));
  EXPECT_EQ(call(handle_inherit, Json{{"action", "x"}}), (Json{{"error", "Unknown action: x"}}));
}

}  // namespace
}  // namespace korvane
