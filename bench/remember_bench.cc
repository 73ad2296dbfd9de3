// End-to-end remember through the daemon: POST /tools/remember (episodic tier, local depth
// decision since no provider key is set, 300-character texts on distinct topics) from
// loopback clients on 1 or 8 kept-alive connections, each its own thread and libcurl
// handle, against the real daemon binary serving a project that starts with 10,000
// encrypted episodes. Reports the median and 99th percentile of the per-request
// latencies, stored memories per second, the daemon's resident set after the run and the
// machine's load average (the host is shared).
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
#include "integration/daemon/daemon_harness.h"
#include "integration/daemon/local_engine.h"

namespace korvane {
namespace {

using testing::DaemonHome;
using testing::DaemonProcess;

constexpr int64_t kEpisodes = 10000;
constexpr int kTopics = 200;

// Writes `rows` episodes into the default project of `home` with the real master-key
// derivation, the way the episodic store writes them, so the daemon can read them.
void build_project(const DaemonHome& home, int64_t rows) {
  testing::LocalEngine local(home);
  Project& project = local.project();
  EncryptionEngine& enc = get_encryption_engine(project);
  Db& db = project.db();
  Transaction tx(db);
  for (int t = 0; t < kTopics; ++t) {
    db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", "topic" + std::to_string(t));
  }
  DateTime created = *parse_iso("2025-01-01T00:00:00");
  for (int64_t i = 0; i < rows; ++i) {
    const std::string id = uuid4();
    const std::string content =
        "episode " + std::to_string(i) + " about a decision taken while fixing the build";
    PendingKey key = enc.create_persisted_key("memory");
    const std::string blob = enc.encrypt(content, key.ref());
    const std::string tag = "topic" + std::to_string(i % kTopics);
    created.micros += 1'000'000;
    db.run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
        "relevance_score, session_id, created_at, updated_at) "
        "VALUES (?, 'local', 'local', ?, ?, 'null', ?, '[]', 'general', ?, 0.5, ?, ?, ?)",
        id, Blob{blob}, key.ref(), sha256_hex(content), py_dumps(Json::array({tag})),
        "session-" + std::to_string(i / 50), iso_format(created), iso_format(created));
    db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
    key.keep();
  }
  tx.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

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

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One kept-alive loopback connection to the daemon.
class Client {
 public:
  Client(int port, const std::string& token) {
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/tools/remember";
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores note `n`; true when the daemon answered "stored" (throws on a transport failure
  // or a non-200).
  bool remember(uint64_t n) {
    const std::string body = py_dumps(
        Json{{"content", note_text(n)}, {"topic_tags", Json::array({"area" + std::to_string(n)})}});
    response_.clear();
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      throw std::runtime_error("remember failed: " + std::string(curl_easy_strerror(rc)) + " " +
                               std::to_string(status) + " " + response_);
    }
    return response_.find("\"status\": \"stored\"") != std::string::npos;
  }

 private:
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string response_;
};

// A daemon serving the default project, which starts with kEpisodes episodes.
struct Fixture {
  Fixture() {
    build_project(home, kEpisodes);
    // REMEMBER_BENCH_RECALL_INDEX=false measures with the keyword index off.
    std::vector<std::pair<std::string, std::string>> env;
    if (const char* index = std::getenv("REMEMBER_BENCH_RECALL_INDEX")) {
      env.emplace_back("KORVANE_RECALL_INDEX", index);
    }
    daemon = std::make_unique<DaemonProcess>(
        home, DaemonProcess::Options{.args = {"--port", std::to_string(testing::free_port_window()),
                                              "--no-tray", "--log-level", "WARNING"},
                                     .env = env,
                                     .close_stderr = false});
    port = daemon->wait_ready(home, 60);
    if (port == 0) throw std::runtime_error("daemon did not start: " + daemon->stderr_text());
    // Start-up work in the background (key loading, indexing the seeded episodes) ends
    // before the measured requests begin.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::ifstream in(home.file("daemon_token"));
    std::getline(in, token);
  }
  ~Fixture() { daemon->stop(SIGTERM); }

  DaemonHome home;
  std::unique_ptr<DaemonProcess> daemon;
  int port = 0;
  std::string token;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double load_average_1min() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Every note number is used once in the process, so no request repeats an earlier text.
std::atomic<uint64_t> g_next_note{0};

// range(0): concurrent connections; range(1): requests per connection. One iteration sends
// them all; throughput is stored memories over the wall time of the iteration.
void BM_Remember(benchmark::State& state) {
  Fixture& f = fixture();
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < connections; ++c) {
    clients.push_back(std::make_unique<Client>(f.port, f.token));
    for (int i = 0; i < 10; ++i) clients.back()->remember(g_next_note++);  // warm up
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
          const bool was_stored = clients[c]->remember(n);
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
  state.counters["daemon_rss_MiB"] = rss_mib(f.daemon->pid());
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = load_average_1min();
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
