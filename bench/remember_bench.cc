// End-to-end remember through the daemon: POST /tools/remember (episodic tier, local depth
// decision since no provider key is set, 300-character texts on distinct topics) from
// loopback clients on 1 or 8 kept-alive connections, each its own thread and libcurl
// handle, against the real daemon binary serving a project that starts with 10,000
// encrypted episodes. Reports the median and 99th percentile of the per-request
// latencies, stored memories per second, the daemon's resident set after the run and the
// machine's load average (the host is shared). REMEMBER_BENCH_SYNC=1 runs the same with a
// signed-in user and a loopback fake cloud backend, counting the pushes it received.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/credential_store.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "foundation/project_identity.h"
#include "daemon_bench_support.h"
#include "support/loopback_backend.h"

namespace korvane {
namespace {

using testing::DaemonHome;
using testing::DaemonProcess;

constexpr int64_t kEpisodes = 10000;
constexpr int kTopics = 200;

// Note number `n`: exactly 300 characters of words drawn by a generator seeded with `n`,
// so no two notes share more than scattered words, on the topic "area<n>".
std::string note_text(uint64_t n) {
  static const char* words[] = {
      "cache",    "schema",  "replica", "rollout",   "queue",    "latency", "timeout", "index",
      "shard",    "webhook", "token",   "migration", "retry",    "backoff", "cursor",  "snapshot",
      "compiler", "linker",  "profile", "vendor",    "bucket",   "lease",   "quorum",  "checksum",
      "parser",   "router",  "gateway", "worker",    "pipeline", "fixture", "mutex",   "arena",
      "ticket",   "budget",  "tenant",  "locale",    "sandbox",  "daemon",  "socket",  "payload"};
  static const char* verbs[] = {"keeps", "drops",  "moves",  "splits", "renames",
                                "pins",  "limits", "checks", "wraps",  "caches"};
  uint64_t s = n * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  auto next = [&s] {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  };
  std::string text = "Note " + std::to_string(n) + ": the";
  while (text.size() < 300) {
    text += " ";
    text += words[next() % 40];
    text += " ";
    text += verbs[next() % 10];
    text += " the ";
    text += words[next() % 40];
    text += " after " + std::to_string(next() % 10000) + " requests;";
  }
  text.resize(300);
  return text;
}

// Stores note `n` through `client`; true when the daemon answered "stored".
bool remember(bench::Client& client, uint64_t n) {
  const std::string body = py_dumps(
      Json{{"content", note_text(n)}, {"topic_tags", Json::array({"area" + std::to_string(n)})}});
  return client.post("/tools/remember", body).find("\"status\": \"stored\"") !=
         std::string::npos;
}

// A daemon serving the default project, which starts with kEpisodes episodes.
// REMEMBER_BENCH_RECALL_INDEX=false measures with the keyword index off.
struct Fixture {
  Fixture() {
    bench::build_project(home, kEpisodes, kTopics);
    std::vector<std::pair<std::string, std::string>> env;
    if (const char* index = std::getenv("REMEMBER_BENCH_RECALL_INDEX")) {
      env.emplace_back("KORVANE_RECALL_INDEX", index);
    }
    // REMEMBER_BENCH_SYNC=1 signs the user in against a loopback fake cloud backend, so
    // every stored memory is also pushed (with its receipt) in the background.
    if (const char* sync = std::getenv("REMEMBER_BENCH_SYNC"); sync && std::string(sync) == "1") {
      backend = std::make_unique<testing::LoopbackBackend>([](const auto&) {
        return testing::LoopbackBackend::Answer{200, R"({"success": true})"};
      });
      std::ofstream(home.file("auth.json"))
          << R"({"access_token": "bench", "refresh_token": "bench", "user": {"id": "bench"}})";
      env.emplace_back("KORVANE_CLOUD_SYNC_URL", backend->url());
    }
    served = std::make_unique<bench::DaemonFixture>(home, env);
  }
  DaemonHome home;
  std::unique_ptr<testing::LoopbackBackend> backend;  // outlives the daemon
  std::unique_ptr<bench::DaemonFixture> served;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using bench::load_average_1min;
using bench::percentile;
using bench::rss_mib;

// Every note number is used once in the process, so no request repeats an earlier text.
std::atomic<uint64_t> g_next_note{0};

// range(0): concurrent connections; range(1): requests per connection. One iteration sends
// them all; throughput is stored memories over the wall time of the iteration.
void BM_Remember(benchmark::State& state) {
  Fixture& f = fixture();
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<bench::Client>> clients;
  for (int c = 0; c < connections; ++c) {
    clients.push_back(std::make_unique<bench::Client>(f.served->port, f.served->token));
    for (int i = 0; i < 10; ++i) remember(*clients.back(), g_next_note++);  // warm up
  }
  const double load_before = load_average_1min();
  std::vector<double> latencies;
  int64_t stored = 0, sent = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(connections);
    std::vector<int64_t> ok(connections, 0);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        per[c].reserve(per_connection);
        for (int i = 0; i < per_connection; ++i) {
          const uint64_t n = g_next_note++;
          auto t0 = std::chrono::steady_clock::now();
          const bool was_stored = remember(*clients[c], n);
          auto t1 = std::chrono::steady_clock::now();
          per[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          if (was_stored) ++ok[c];
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int c = 0; c < connections; ++c) {
      latencies.insert(latencies.end(), per[c].begin(), per[c].end());
      stored += ok[c];
      sent += per_connection;
    }
  }
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["stored_per_s"] = seconds > 0 ? static_cast<double>(stored) / seconds : 0;
  state.counters["not_stored"] = static_cast<double>(sent - stored);
  state.counters["daemon_rss_MiB"] = rss_mib(f.served->daemon->pid());
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average_1min();
  if (f.backend) {
    // Pushes wait for the quiet moment after the run: every one must still arrive.
    const auto drained_from = std::chrono::steady_clock::now();
    const auto limit = drained_from + std::chrono::seconds(120);
    size_t received = 0;
    for (;;) {
      received = f.backend->requests().size();
      if (received >= static_cast<size_t>(2 * stored) || std::chrono::steady_clock::now() > limit) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["pushes_received"] = static_cast<double>(received);
    state.counters["pushes_drained_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - drained_from).count();
  }
  // The project's write-ahead log right after the run and after one idle second and a half
  // (the log is emptied once a project has had no commit for a second).
  const std::filesystem::path wal = f.home.home() / "projects" /
                                    project_hash_of((f.home.tmp.path() / "workspace").string()) /
                                    "korvane.db-wal";
  std::error_code ec;
  state.counters["wal_MiB_after_run"] =
      static_cast<double>(std::filesystem::file_size(wal, ec)) / (1024.0 * 1024.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  state.counters["wal_MiB_after_idle"] =
      static_cast<double>(std::filesystem::file_size(wal, ec)) / (1024.0 * 1024.0);
}

BENCHMARK(BM_Remember)
    ->ArgNames({"connections", "requests"})
    ->Args({1, 3000})
    ->Args({8, 500})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
