// Cross-agent figures. Recall: a korvane-mcp local server (started from this build, with a
// few hundred memories) serves the recall through its agent bridge; this process is the
// second agent of the same workspace and runs (a) the cross-agent tool's recall, as an
// agent calls it (registry read, loopback request, the peer's recall and receipt, our own
// receipt), and (b) one peer query alone. Heartbeat: one heartbeat cycle (the heartbeat
// write and the stale clean-up, each opening the registry) with 20 registered agents.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agents/discovery.h"
#include "agents/peer_protocol.h"
#include "base/http_client.h"
#include "base/process_identity.h"
#include "foundation/database.h"
#include "integration/mcp/mcp_process.h"
#include "latencies.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/crossagent.h"

namespace {

using namespace korvane;

// Notes the server remembers before any benchmark runs; their subjects cycle through six values
// and their services through 17.
constexpr int kMemories = 200;

// Two agents sharing one workspace: a korvane-mcp server child process that holds the memories,
// and an in-process Engine whose discovery registers it as a second agent. Members are destroyed
// in reverse order, so engine goes before the io_context whose executor it was given.
struct TwoAgents {
  TwoAgents() {
    workspace = tmp.path() / "workspace";
    std::filesystem::create_directories(workspace);
    // The server's HOME is the temp directory and this engine's home is .korvane inside it, and
    // both take workspace as the project cwd.
    server =
        std::make_unique<korvane::testing::ServerProcess>(std::vector<std::pair<std::string, std::string>>{
            {"HOME", tmp.path().string()},
            {"KORVANE_PROJECT_CWD", workspace.string()},
            {"KORVANE_TELEMETRY_ENABLED", "false"},
            {"KORVANE_BRIDGE_LOG", "WARNING"}});
    static const char* subjects[] = {"replication slot", "eviction policy", "partition rebalance",
                                     "remote state",     "retry budget",    "connection pool"};
    // Every remember call is written first and only then awaited by its id, 1000 to 1199. For i =
    // 7 the note reads "Deployment note 7: the team tuned the eviction policy after incident 3007
    // in service 7."
    for (int i = 0; i < kMemories; ++i) {
      server->send(korvane::testing::ServerProcess::tool_call_line(
          1000 + i, "korvane_remember",
          Json{{"content", "Deployment note " + std::to_string(i) + ": the team tuned the " +
                               subjects[i % 6] + " after incident " + std::to_string(3000 + i) +
                               " in service " + std::to_string(i % 17) + "."}}));
    }
    // Each reply gets up to 300 seconds.
    for (int i = 0; i < kMemories; ++i) server->wait_for(1000 + i, std::chrono::seconds(300));

    EngineOptions options;
    options.home = tmp.path() / ".korvane";
    options.default_cwd = workspace.string();
    options.settings.project_cwd = workspace.string();
    options.settings.telemetry_enabled = false;
    engine = std::make_unique<Engine>(std::move(options), io.get_executor());
    engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
    init_database(engine->default_project());
    korvane::testing::run_sync(io, engine->ext<agents::Discovery>().start_discovery(
                              "desktop", 0, engine->default_project_hash()));
    // Polls up to 100 times at 100 ms, about 10 seconds, for the server to appear as a peer. If it
    // never does, the constructor still returns and the benchmarks report the missing peer.
    for (int i = 0; i < 100 && peer_port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Discovery is stopped and the engine destroyed before the server's stdin is closed and the
  // process awaited.
  ~TwoAgents() {
    korvane::testing::run_sync(io, engine->ext<agents::Discovery>().stop_discovery());
    engine.reset();
    server->close_stdin();
    server->finish();
  }
  // Port of the first listed peer, or 0 while none is registered.
  int64_t peer_port() {
    auto peers = korvane::testing::run_sync(io, engine->ext<agents::Discovery>().get_peer_agents());
    return peers.empty() ? 0 : peers[0].port;
  }

  korvane::testing::TempDir tmp;
  std::filesystem::path workspace;
  std::unique_ptr<korvane::testing::ServerProcess> server;
  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
};

// Built on first use and shared by both recall benchmarks, so the 200 remembers and the peer wait
// happen once per process.
TwoAgents& agents_fixture() {
  static TwoAgents* fixture = new TwoAgents();
  return *fixture;
}

void BM_CrossAgentRecallTool(benchmark::State& state) {
  TwoAgents& f = agents_fixture();
  Project& project = f.engine->default_project();
  const Json args{{"action", "recall"}, {"query", "partition rebalance incident"}};
  Latencies latencies;
  int64_t found = 0;
  for (auto _ : state) {
    latencies.start();
    ToolResult r = korvane::testing::run_sync(f.io, handle_crossagent(*f.engine, project, args));
    latencies.stop();
    // The tool's first content item carries a JSON text; found keeps the count from the last
    // iteration only.
    Json out = Json::parse(r.at(0)["text"].get<std::string>());
    found = out.value("total_memories_found", 0);
    // Exactly one peer, the server, must have been queried, or the run is marked failed.
    if (out.value("peers_queried", 0) != 1) state.SkipWithError("the peer did not answer");
  }
  latencies.report(state);
  state.counters["memories_found"] = static_cast<double>(found);
}
// Real time is used because most of each call is spent waiting on the other process, which this
// thread's CPU time would not show.
BENCHMARK(BM_CrossAgentRecallTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerQuery(benchmark::State& state) {
  TwoAgents& f = agents_fixture();
  auto peers = korvane::testing::run_sync(f.io, f.engine->ext<agents::Discovery>().get_peer_agents());
  if (peers.empty()) {
    state.SkipWithError("no peer registered");
    return;
  }
  agents::PeerProtocol& protocol = f.engine->ext<agents::PeerProtocol>();
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    // Queries the first peer directly, without the registry read and the receipts that the tool
    // adds.
    Json answer = korvane::testing::run_sync(f.io, protocol.query_peer(peers[0], "retry budget incident"));
    latencies.stop();
    if (answer.empty() || answer.contains("error")) state.SkipWithError("the peer did not answer");
  }
  latencies.report(state);
}
BENCHMARK(BM_PeerQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeartbeatCycle(benchmark::State& state) {
  korvane::testing::TestEngine t;
  agents::Discovery& discovery = t.engine->ext<agents::Discovery>();
  // Registers 19 extra agents with this process's pid, ports 4000 to 4018 and the same project
  // hash; start_discovery then adds this engine's own entry, for 20 in all.
  for (int i = 0; i < 19; ++i) {
    discovery.registry().register_agent("vscode-" + std::to_string(10000000 + i), "vscode",
                                        current_pid(), 4000 + i, t.engine->default_project_hash());
  }
  korvane::testing::run_sync(t.io, discovery.start_discovery("vscode", 0, t.engine->default_project_hash()));
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    // Each cycle is awaited through the io_context before the next one starts, so timed cycles
    // never overlap.
    korvane::testing::run_sync(t.io, discovery.heartbeat_once());
    latencies.stop();
  }
  latencies.report(state);
  korvane::testing::run_sync(t.io, discovery.stop_discovery());
}
BENCHMARK(BM_HeartbeatCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
