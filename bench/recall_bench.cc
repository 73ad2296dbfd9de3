// End-to-end recall through the daemon: POST /tools/recall (limit 10, every tier, no model)
// from a loopback client on one kept-alive connection, against the real daemon binary
// serving a project of 1,000, 10,000 or 100,000 encrypted episodes. Reports the median and
// 99th percentile of the per-request latencies next to the mean.
//
// The projects are written straight into a temporary home the way the episodic store
// writes rows (encrypted payload, persisted key, topics), then the daemon is started on it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/credential_store.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/engine.h"
#include "integration/daemon/local_engine.h"
#include "support/daemon_harness.h"

namespace korvane {
namespace {

using testing::DaemonHome;
using testing::DaemonProcess;

constexpr int kTopics = 200;

// Writes `rows` episodes into the default project of `home` (the daemon's default project:
// <tmp>/workspace) with the real master-key derivation, so the daemon can read them.
void build_project(const DaemonHome& home, int64_t rows) {
  testing::LocalEngine local(home);
  Project& project = local.project();
  EncryptionEngine& enc = get_encryption_engine(project);
  Db& db = project.db();
  Transaction tx(db);
  for (int t = 0; t < kTopics; ++t) {
    db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", "topic" + std::to_string(t));
  }
  db.run("INSERT OR IGNORE INTO topics (name) VALUES ('postgres')");
  DateTime created = *parse_iso("2025-01-01T00:00:00");
  for (int64_t i = 0; i < rows; ++i) {
    const std::string id = uuid4();
    const std::string content =
        "episode " + std::to_string(i) + " about a decision taken while fixing the build";
    PendingKey key = enc.create_persisted_key("memory");
    const std::string blob = enc.encrypt(content, key.ref());
    const std::string tag = "topic" + std::to_string(i % kTopics);
    const bool postgres = i % 100 == 7;
    Json tags = Json::array({tag});
    if (postgres) tags.push_back("postgres");
    created.micros += 1'000'000;
    db.run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
        "relevance_score, session_id, created_at, updated_at) "
        "VALUES (?, 'local', 'local', ?, ?, 'null', ?, '[]', 'general', ?, ?, ?, ?, ?)",
        id, Blob{blob}, key.ref(), sha256_hex(content), py_dumps(tags),
        0.2 + 0.8 * static_cast<double>((i * 7919) % 1000) / 1000.0,
        "session-" + std::to_string(i / 50), iso_format(created), iso_format(created));
    db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
    if (postgres) {
      db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, 'postgres')", id);
    }
    key.keep();
  }
  tx.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A daemon serving one project of `rows` episodes, and a client connection to it.
struct Fixture {
  explicit Fixture(int64_t rows) {
    build_project(home, rows);
    int port = testing::free_port_window();
    daemon = std::make_unique<DaemonProcess>(
        home, DaemonProcess::Options{
                  .args = {"--port", std::to_string(port), "--no-tray", "--log-level", "WARNING"},
                  .env = {},
                  .close_stderr = false});
    port = daemon->wait_ready(home, 60);
    if (port == 0) throw std::runtime_error("daemon did not start: " + daemon->stderr_text());
    std::ifstream in(home.file("daemon_token"));
    std::string token;
    std::getline(in, token);
    url = "http://127.0.0.1:" + std::to_string(port) + "/tools/recall";
    curl = curl_easy_init();
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  }
  ~Fixture() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    daemon->stop(SIGTERM);
  }

  // One recall; returns the answer's body (throws on a transport failure or a non-200).
  const std::string& recall(const std::string& body) {
    response.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      throw std::runtime_error("recall failed: " + std::string(curl_easy_strerror(rc)) + " " +
                               std::to_string(status) + " " + response);
    }
    return response;
  }

  DaemonHome home;
  std::unique_ptr<DaemonProcess> daemon;
  std::string url;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string response;
};

Fixture& fixture(int64_t rows) {
  // One daemon at a time: the previous size's daemon stops before the next one starts.
  static std::pair<int64_t, std::unique_ptr<Fixture>> current{-1, nullptr};
  if (current.first != rows) {
    current.second.reset();
    current.second = std::make_unique<Fixture>(rows);
    current.first = rows;
  }
  return *current.second;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void recall_bench(benchmark::State& state, const char* query) {
  Fixture& f = fixture(state.range(0));
  const std::string body =
      py_dumps(Json{{"query", query},
                    {"tiers", Json::array({"working", "episodic", "semantic"})},
                    {"max_results", 10}});
  for (int i = 0; i < 20; ++i) f.recall(body);  // warm the connection and the caches
  std::vector<double> latencies;
  int64_t results = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string& answer = f.recall(body);
    auto t1 = std::chrono::steady_clock::now();
    latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.PauseTiming();
    Json j;
    if (py_loads(answer, j)) results = j["data"].value("total_results", int64_t{-1});
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["results"] = static_cast<double>(results);
}

// range(0): the number of episodes; range(1): the query. Query 0 has a word that names a
// topic held by 1% of the rows; query 1 names no topic, so the newest rows are scored.
void BM_Recall(benchmark::State& state) {
  static const char* queries[] = {"which postgres version do we use", "how did we fix the build"};
  recall_bench(state, queries[state.range(1)]);
}

BENCHMARK(BM_Recall)
    ->ArgNames({"episodes", "query"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
