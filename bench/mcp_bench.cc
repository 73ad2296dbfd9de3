// MCP serving figures: one tools/list answer (fourteen definitions written as one line),
// one tools/call round trip through the catalogue's call path (lookup, timing, telemetry,
// result wrapping) for a tool that answers at once, and the caller's cost of one telemetry
// event.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "maintenance/telemetry.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_registration.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"

namespace {

using namespace korvane;
namespace asio = boost::asio;

struct Fixture {
  explicit Fixture(bool telemetry) : server("korvane-memory", "0.8.0") {
    Settings settings = testing::test_settings();
    settings.telemetry_enabled = telemetry;  // no HttpClient: batches are dropped
    te = std::make_unique<testing::TestEngine>(settings);
    register_all_tools(server, *te->engine, te->engine->default_project());
    // A handler that answers at once, so the figure is the serving path alone.
    te->engine->ext<ToolCatalogue>().set_handler(
        "korvane_status", [](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
          co_return json_result(Json{{"status", "ok"}, {"memories", 3}});
        });
  }
  std::unique_ptr<testing::TestEngine> te;
  mcp::McpServer server;
};

void BM_ToolsListMessage(benchmark::State& state) {
  Fixture f(false);
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = testing::run_sync(f.te->io, f.server.handle_line(line));
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolsListMessage);

void BM_ToolsCallRoundTrip(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  const std::string line =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"korvane_status","arguments":{}}})";
  for (auto _ : state) {
    auto answer = testing::run_sync(f.te->io, f.server.handle_line(line));
    benchmark::DoNotOptimize(answer);
  }
  // Let the background flushes started by the last events end.
  f.te->io.restart();
  f.te->io.run();
}
BENCHMARK(BM_ToolsCallRoundTrip)->Arg(0)->Arg(1)->ArgName("telemetry");

void BM_TelemetryTrack(benchmark::State& state) {
  Settings settings = testing::test_settings();
  settings.telemetry_enabled = true;
  testing::TestEngine te(settings);
  TelemetryCollector& telemetry = te.engine->ext<TelemetryCollector>();
  for (auto _ : state) {
    telemetry.track("tool_called", "tool_usage",
                    Json{{"tool", "korvane_recall"}, {"duration_ms", 12.3}, {"status", "success"}});
    if (telemetry.get_buffer_size() >= TelemetryCollector::MAX_BUFFER_SIZE) {
      state.PauseTiming();
      te.io.restart();
      te.io.run();  // the background flush takes the batch (and drops it: no HttpClient)
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_TelemetryTrack);

}  // namespace

BENCHMARK_MAIN();
