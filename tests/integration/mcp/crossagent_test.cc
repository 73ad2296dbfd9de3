// Two local servers (two korvane-mcp processes without a daemon) on one workspace find each
// other through the agent registry and recall from each other through their agent bridges;
// this test process joins as a third agent to notify them and to try the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "agents/agent_bridge.h"
#include "agents/discovery.h"
#include "agents/peer_protocol.h"
#include "base/async.h"
#include "base/http_client.h"
#include "base/process_identity.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeBackend;
using testing::ServerProcess;

// An engine of this test process on the servers' home, for `workspace`.
struct Agent {
  Agent(const std::filesystem::path& home, const std::filesystem::path& workspace) {
    EngineOptions options;
    options.home = home;
    options.default_cwd = workspace.string();
    options.settings.project_cwd = workspace.string();
    options.settings.telemetry_enabled = false;
    engine = std::make_unique<Engine>(std::move(options), io.get_executor());
    engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
  }
  ~Agent() { engine.reset(); }
  agents::Discovery& discovery() { return engine->ext<agents::Discovery>(); }
  std::string join(const char* product) {
    testing::run_sync(io, discovery().start_discovery(product, 0, engine->default_project_hash()));
    return *discovery().get_current_agent_id();
  }
  HttpResponse post(int64_t port, const Json& body) {
    CurlHttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = agents::peer_base_url(port) + "/agent/recall";
    request.body = body.dump();
    request.timeout_seconds = 5;
    return client.perform(request);
  }

  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
};

Json tool_json(ServerProcess& server, int id, const char* tool, const Json& args) {
  Json result = server.call_tool(id, tool, args);
  Json out;
  EXPECT_TRUE(py_loads(result["content"][0]["text"].get<std::string>(), out)) << result.dump();
  return out;
}

// Calls a cheap tool until `text` shows in the server's log (its standard error).
bool log_shows(ServerProcess& server, const std::string& text, int first_id) {
  for (int i = 0; i < 20; ++i) {
    if (server.err.find(text) != std::string::npos) return true;
    server.call_tool(first_id + i, "korvane_crossagent", Json{{"action", "status"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server.err.find(text) != std::string::npos;
}

TEST(CrossAgentProcessTest, TwoLocalServersRecallFromAndHearFromEachOther) {
  testing::TempDir tmp;
  const std::filesystem::path home = tmp.path() / ".korvane";
  const std::filesystem::path workspace = tmp.path() / "workspace";
  std::filesystem::create_directories(workspace);
  const auto env = testing::server_env(tmp.path());
  ServerProcess a(env), b(env);

  // Each lists the other as its one peer.
  Json a_peers = tool_json(a, 1, "korvane_crossagent", Json{{"action", "peers"}});
  Json b_peers = tool_json(b, 1, "korvane_crossagent", Json{{"action", "peers"}});
  for (int i = 0; i < 100 && (a_peers["peer_count"] != 1 || b_peers["peer_count"] != 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a_peers = tool_json(a, 2, "korvane_crossagent", Json{{"action", "peers"}});
    b_peers = tool_json(b, 2, "korvane_crossagent", Json{{"action", "peers"}});
  }
  ASSERT_EQ(a_peers["peer_count"], 1) << a_peers.dump() << a.err;
  ASSERT_EQ(b_peers["peer_count"], 1) << b_peers.dump() << b.err;
  const std::string a_id = a_peers["this_agent"]["agent_id"];
  const std::string b_id = b_peers["this_agent"]["agent_id"];
  EXPECT_EQ(a_peers["peers"][0]["agent_id"], b_id);
  EXPECT_EQ(b_peers["peers"][0]["agent_id"], a_id);
  EXPECT_EQ(a_peers["this_agent"]["product"], "VS Code Extension");
  const int64_t a_port = b_peers["peers"][0]["port"];
  ASSERT_GT(a_port, 0);

  // The registry holds live tokens: it and its companions are the owner's alone.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    std::string path = (home / "agent_registry.db").string() + suffix;
    if (::stat(path.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
  }

  // A dead instance's row with a fresh heartbeat, pointing at a port that now belongs to
  // someone else: it must never be sent a request (and so never a token).
  FakeBackend squatter;
  Agent me(home, workspace);
  const long gone = [] {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<long>(child);
  }();
  me.discovery().registry().register_agent("vscode-deadbeef", "vscode", gone, squatter.port(),
                                           me.engine->default_project_hash());

  // A memory remembered in A is recalled from B through the cross-agent tool.
  Json stored = tool_json(a, 10, "korvane_remember",
                          Json{{"content",
                                "The payments team pinned the Kafka client to 3.6 after incident "
                                "412 broke consumer rebalancing in production."}});
  ASSERT_EQ(stored["status"], "stored") << stored.dump();
  Json recall = tool_json(b, 11, "korvane_crossagent",
                          Json{{"action", "recall"}, {"query", "Kafka client incident"}});
  ASSERT_EQ(recall["peers_queried"], 1) << recall.dump() << b.err;
  const Json& from_a = recall["results"][0];
  EXPECT_EQ(from_a["source"], "VS Code Extension");
  EXPECT_EQ(from_a["source_agent_id"], a_id);
  EXPECT_GE(recall["total_memories_found"], 1);
  EXPECT_NE(from_a["episodic"].dump().find("Kafka client to 3.6"), std::string::npos)
      << from_a.dump();
  EXPECT_FALSE(from_a["receipt_id"].get<std::string>().empty());
  EXPECT_TRUE(recall["receipt_id"].is_string());
  EXPECT_TRUE(squatter.requests().empty());

  // A notification from this process arrives at both servers; the dead row is skipped.
  const std::string me_id = me.join("desktop");
  EXPECT_EQ(testing::run_sync(me.io, me.engine->ext<agents::PeerProtocol>().notify_peers(
                                         "memory_stored", Json{{"memory_id", "m-1"}})),
            2);
  EXPECT_TRUE(log_shows(a, "Peer notification from " + me_id + " (desktop): memory_stored", 20))
      << a.err;
  EXPECT_TRUE(log_shows(b, "Peer notification from " + me_id + " (desktop): memory_stored", 20))
      << b.err;
  EXPECT_TRUE(squatter.requests().empty());

  // A wrong token, and valid credentials of another project, are refused.
  Json wrong{{"source_agent_id", me_id}, {"auth_token", std::string(43, 'A')}, {"query", "Kafka"}};
  HttpResponse refused = me.post(a_port, wrong);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"], agents::AUTH_FAILED);
  std::filesystem::create_directories(tmp.path() / "other");
  Agent stranger(home, tmp.path() / "other");
  const std::string stranger_id = stranger.join("vscode");
  Json foreign{{"source_agent_id", stranger_id},
               {"auth_token", *stranger.discovery().get_current_auth_token()},
               {"query", "Kafka"}};
  HttpResponse foreign_answer = me.post(a_port, foreign);
  EXPECT_EQ(foreign_answer.status, 403) << foreign_answer.body;
  EXPECT_EQ(foreign_answer.body.find("Kafka client"), std::string::npos);
  Json mine{{"source_agent_id", me_id},
            {"auth_token", *me.discovery().get_current_auth_token()},
            {"query", "Kafka"}};
  EXPECT_EQ(me.post(a_port, mine).status, 200);

  testing::run_sync(me.io, me.discovery().stop_discovery());
  testing::run_sync(stranger.io, stranger.discovery().stop_discovery());
  for (ServerProcess* server : {&a, &b}) {
    server->close_stdin();
    EXPECT_EQ(server->finish(), 0) << server->err;
  }
  // Both servers deregistered on their way out; only the dead row remains.
  auto left = me.discovery().registry().get_peers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].agent_id, "vscode-deadbeef");
}

}  // namespace
}  // namespace korvane
