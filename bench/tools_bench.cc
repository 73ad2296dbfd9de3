// Tool calls through the real daemon on a project of 10,000 encrypted episodes, each from
// one kept-alive loopback connection: the conversation classifier on a 2 KB and a 20 KB
// text; recall with a warm prime cache (primed once for the user, then answered from the
// cache) against a daemon whose prime cache is off (every recall takes the full path, as
// a cold cache does); a context snapshot and its restore. Reports p50/p99 per request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "daemon_bench_support.h"
#include "conversation_text.h"

namespace korvane {
namespace {

using testing::DaemonHome;

constexpr int64_t kEpisodes = 10'000;

struct Served {
  explicit Served(std::vector<std::pair<std::string, std::string>> env) {
    bench::build_project(home, kEpisodes);
    daemon = std::make_unique<bench::DaemonFixture>(home, std::move(env));
    client = std::make_unique<bench::Client>(daemon->port, daemon->token);
  }
  DaemonHome home;
  std::unique_ptr<bench::DaemonFixture> daemon;
  std::unique_ptr<bench::Client> client;
};

// "on": the default daemon; "off": the prime cache switched off.
Served& served(const std::string& prime_cache) {
  static std::map<std::string, std::unique_ptr<Served>> cache;
  auto& slot = cache[prime_cache];
  if (!slot) {
    std::vector<std::pair<std::string, std::string>> env;
    if (prime_cache == "off") env.emplace_back("KORVANE_PMP_ENABLED", "false");
    slot = std::make_unique<Served>(env);
  }
  return *slot;
}

// Times `call` once per iteration and reports the percentiles in microseconds.
template <typename Call>
void timed(benchmark::State& state, Call&& call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = bench::percentile(us, 0.50);
  state.counters["p99_us"] = bench::percentile(us, 0.99);
  state.counters["load"] = bench::load_average_1min();
}

using bench::conversation;

void BM_ClassifyThroughDaemon(benchmark::State& state) {
  bench::Client& client = *served("on").client;
  const std::string body = py_dumps(Json{{"text", conversation(state.range(0))}});
  client.post("/tools/classify", body);
  timed(state, [&] { benchmark::DoNotOptimize(client.post("/tools/classify", body)); });
}

const std::string kRecall = R"({"query": "fixing the build", "max_results": 10})";

void BM_RecallWarmPrimeCache(benchmark::State& state) {
  bench::Client& client = *served("on").client;
  client.post("/tools/prime", R"({"action": "prime"})");
  const std::string& first = client.post("/tools/recall", kRecall);
  if (first.find("\"pmp_cache_hit\": true") == std::string::npos) {
    state.SkipWithError(("recall did not answer from the prime cache: " + first).c_str());
    return;
  }
  timed(state, [&] { benchmark::DoNotOptimize(client.post("/tools/recall", kRecall)); });
}

void BM_RecallPrimeCacheOff(benchmark::State& state) {
  bench::Client& client = *served("off").client;
  client.post("/tools/recall", kRecall);
  timed(state, [&] { benchmark::DoNotOptimize(client.post("/tools/recall", kRecall)); });
}

void BM_Snapshot(benchmark::State& state) {
  bench::Client& client = *served("on").client;
  const std::string body = py_dumps(Json{
      {"session_summary", "Moved the build to the new runner and fixed the flaky cache test"},
      {"decisions", Json::array({"keep sqlite", "pin the compiler"})},
      {"next_actions", Json::array({"rerun the nightly job"})}});
  timed(state, [&] { benchmark::DoNotOptimize(client.post("/tools/snapshot", body)); });
}

void BM_Restore(benchmark::State& state) {
  bench::Client& client = *served("on").client;
  client.post("/tools/snapshot", R"({"session_summary": "a context to restore"})");
  timed(state, [&] { benchmark::DoNotOptimize(client.post("/tools/restore", "{}")); });
}

BENCHMARK(BM_ClassifyThroughDaemon)->Arg(2'048)->Arg(20'480)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_RecallWarmPrimeCache)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_RecallPrimeCacheOff)->Iterations(500)->UseRealTime();
BENCHMARK(BM_Snapshot)->Iterations(500)->UseRealTime();
BENCHMARK(BM_Restore)->Iterations(500)->UseRealTime();

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
