// Recall over a long history: does the episodic recall find an old memory that a question
// paraphrases, and how fast does the daemon answer at 10,000 and 100,000 memories?
//
// A generated project in the style of an agent's notes (decisions, fixes, preferences over
// 60 areas, 30 components and 60 tools, in sessions of 40 memories) holds 300 planted facts
// spread over the whole history. Each fact has a question that paraphrases it: other word
// forms, other word order, or a few words only; every fourth fact is answered only by two
// neighbouring memories together (an open question, then the reply that settles it), and
// its question takes words from both. Relevance falls with age, as decay leaves it.
// Everything comes from a seeded generator: the same numbers on every run, no download.
//
// BM_RecallAt10: the share of questions whose fact (for a pair, the reply) is in the top 10
// of episodic::recall_query (what an agent's recall runs), for the plain recall (index
// off), the index, and the index without stemming. BM_FirstRecall: the first recall of a
// new engine, which waits for the index lists to load. BM_DaemonRecall: POST /tools/recall (max_results 10, every tier) through the
// daemon binary, cycling over the questions, p50/p99 of the per-request latencies.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "integration/daemon/local_engine.h"
#include "memory/episodic_store.h"
#include "memory/keyword_index.h"
#include "support/daemon_harness.h"
#include "support/run_sync.h"

namespace korvane {
namespace {

using testing::DaemonHome;
using testing::DaemonProcess;

// --- the generated history ----------------------------------------------------------------

const std::vector<std::string> kAreas = {
    "billing",     "checkout",   "auth",         "login",       "search",      "payments",
    "invoices",    "onboarding", "notification", "analytics",   "reporting",   "session",
    "upload",      "export",     "import",       "webhook",     "scheduler",   "pipeline",
    "ledger",      "inventory",  "shipping",     "pricing",     "catalog",     "profile",
    "settings",    "admin",      "metrics",      "logging",     "tracing",     "alerting",
    "backup",      "storage",    "email",        "sms",         "chat",        "comment",
    "review",      "rating",     "coupon",       "refund",      "subscription", "trial",
    "quota",       "permission", "role",         "team",        "tenant",      "sso",
    "token",       "secret",     "certificate",  "localization", "accessibility", "mobile",
    "desktop",     "firmware",   "telemetry",    "audit",       "compliance",  "sandbox"};
struct Noun {
  const char* one;
  const char* many;
};
const std::vector<Noun> kComponents = {
    {"service", "services"},   {"worker", "workers"},       {"endpoint", "endpoints"},
    {"client", "clients"},     {"job", "jobs"},             {"module", "modules"},
    {"table", "tables"},       {"index", "indexes"},        {"schema", "schemas"},
    {"cache", "caches"},       {"queue", "queues"},         {"consumer", "consumers"},
    {"handler", "handlers"},   {"controller", "controllers"}, {"page", "pages"},
    {"form", "forms"},         {"script", "scripts"},       {"container", "containers"},
    {"cluster", "clusters"},   {"bucket", "buckets"},       {"stream", "streams"},
    {"cronjob", "cronjobs"},   {"config", "configs"},       {"test", "tests"},
    {"gateway", "gateways"},   {"proxy", "proxies"},        {"replica", "replicas"},
    {"dashboard", "dashboards"}, {"report", "reports"},     {"migration", "migrations"}};
const std::vector<std::string> kTools = {
    "postgres",  "mysql",      "redis",      "kafka",     "rabbitmq",  "nginx",
    "envoy",     "grpc",       "graphql",    "protobuf",  "terraform", "ansible",
    "docker",    "kubernetes", "helm",       "prometheus", "grafana",  "sentry",
    "datadog",   "elasticsearch", "opensearch", "clickhouse", "snowflake", "bigquery",
    "minio",     "cloudfront", "fastly",     "varnish",   "memcached", "sqlite",
    "duckdb",    "airflow",    "celery",     "sidekiq",   "resque",    "temporal",
    "vault",     "consul",     "etcd",       "zookeeper", "jaeger",    "zipkin",
    "fluentd",   "logstash",   "kibana",     "pytest",    "jest",      "cypress",
    "playwright", "webpack",   "vite",       "esbuild",   "babel",     "eslint",
    "prettier",  "black",      "mypy",       "ruff",      "poetry",    "bazel"};
// Word families: past tense, gerund, noun, plural noun or third person.
struct Verb {
  const char* past;
  const char* gerund;
  const char* noun;
  const char* plural;
};
const std::vector<Verb> kVerbs = {
    {"deployed", "deploying", "deployment", "deployments"},
    {"migrated", "migrating", "migration", "migrations"},
    {"cached", "caching", "cache", "caches"},
    {"retried", "retrying", "retry", "retries"},
    {"configured", "configuring", "configuration", "configurations"},
    {"upgraded", "upgrading", "upgrade", "upgrades"},
    {"rotated", "rotating", "rotation", "rotations"},
    {"throttled", "throttling", "throttle", "throttles"},
    {"partitioned", "partitioning", "partition", "partitions"},
    {"sharded", "sharding", "shard", "shards"},
    {"encrypted", "encrypting", "encryption", "encrypts"},
    {"compressed", "compressing", "compression", "compresses"},
    {"replicated", "replicating", "replication", "replicas"},
    {"scheduled", "scheduling", "schedule", "schedules"},
    {"validated", "validating", "validation", "validations"},
    {"paginated", "paginating", "pagination", "paginates"},
    {"batched", "batching", "batch", "batches"},
    {"benchmarked", "benchmarking", "benchmark", "benchmarks"},
    {"monitored", "monitoring", "monitor", "monitors"},
    {"archived", "archiving", "archive", "archives"}};
const std::vector<std::string> kReasons = {
    "latency",   "memory",     "cost",       "outages",     "flakiness",  "throughput",
    "licensing", "security",   "compliance", "simplicity",  "durability", "contention",
    "deadlocks", "timeouts",   "backpressure", "fragmentation", "jitter", "leaks",
    "overload",  "drift",      "skew",       "starvation",  "bloat",      "churn",
    "quirks",    "regressions", "vendor",    "portability", "footprint",  "ergonomics"};

struct Fact {
  std::string question;
  std::string answer;  // the content that must come back
};

// The generator's state: fillers and facts from one seed.
class HistoryWriter {
 public:
  explicit HistoryWriter(uint64_t seed) : rng_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }

  std::string filler() {
    const auto& area = pick(kAreas);
    const auto& comp = pick(kComponents);
    const auto& tool = pick(kTools);
    const auto& verb = pick(kVerbs);
    const auto& reason = pick(kReasons);
    switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
      case 0:
        return std::string(verb.past) + " the " + area + " " + comp.one + " with " + tool +
               " yesterday.";
      case 1:
        return "Fixed a bug in the " + area + " " + comp.one + ": " + verb.noun + " broke under " +
               tool + ".";
      case 2:
        return "Preference: keep " + tool + " for every " + area + " " + comp.one + ".";
      case 3:
        return "Reviewed the " + area + " " + comp.many + "; " + reason + " looked fine after the " +
               verb.noun + ".";
      case 4:
        return area + " " + comp.one + ": " + verb.gerund + " " + tool + " is still pending, " +
               reason + " unclear.";
      default:
        return "Note to self: the " + area + " team asked about " + tool + " " + verb.plural +
               " and " + reason + ".";
    }
  }

  // A fact in one memory; its question in one of three paraphrases.
  std::pair<std::string, std::string> single(int k) {
    const auto& area = pick(kAreas);
    const auto& comp = pick(kComponents);
    const auto& tool = pick(kTools);
    const auto& verb = pick(kVerbs);
    const auto& reason = pick(kReasons);
    std::string fact = "Decision: we " + std::string(verb.past) + " the " + area + " " + comp.one +
                       " onto " + tool + " to cut " + reason + ".";
    std::string question;
    switch (k % 3) {
      case 0:
        question = "why are we " + std::string(verb.gerund) + " " + area + " " + comp.many +
                   " on " + tool;
        break;
      case 1:
        question = tool + " " + verb.noun + " for the " + area + " " + comp.many + "?";
        break;
      default:
        question = area + " " + verb.plural + " " + reason;
        break;
    }
    return {fact, question};
  }

  // A fact spread over a question memory and the reply that settles it.
  struct Pair {
    std::string opening, reply, question;
  };
  Pair pair() {
    const auto& area = pick(kAreas);
    const auto& comp = pick(kComponents);
    const auto& tool = pick(kTools);
    const auto& verb = pick(kVerbs);
    const auto& reason = pick(kReasons);
    return Pair{"Open question on the " + area + " " + comp.one + ": should it move to " + tool + "?",
                "Settled: " + std::string(verb.past) + " it, mainly because of " + reason + ".",
                std::string(verb.noun) + " of " + area + " to " + tool + " because of " + reason};
  }

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

constexpr int kFacts = 300;
constexpr int kSessionLength = 40;

// Writes `n` memories into the default project of `home` the way the episodic store does
// (encrypted payloads with persisted keys, topic rows, FOLLOWED_BY and SAME_SESSION edges
// to the previous memory of the session) and returns the planted facts.
std::vector<Fact> build_history(const DaemonHome& home, int64_t n) {
  testing::LocalEngine local(home, /*recall_index=*/false);
  Project& project = local.project();
  EncryptionEngine& enc = get_encryption_engine(project);
  Db& db = project.db();
  HistoryWriter gen(20261216);
  std::vector<Fact> facts;

  std::vector<int64_t> positions;
  for (int k = 0; k < kFacts; ++k) {
    int64_t at = static_cast<int64_t>((k + 0.5) * static_cast<double>(n) / kFacts);
    if (at % kSessionLength == kSessionLength - 1) --at;  // a pair stays in one session
    positions.push_back(at);
  }
  size_t next_fact = 0;
  DateTime created = *parse_iso("2025-01-01T00:00:00");
  std::string previous;
  Transaction tx(db);
  for (const auto& area : kAreas) db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", area);
  auto write = [&](int64_t i, const std::string& content, const std::string& tag) {
    const std::string id = uuid4();
    PendingKey key = enc.create_persisted_key("memory");
    const std::string blob = enc.encrypt(content, key.ref());
    const std::string session = "session-" + std::to_string(i / kSessionLength);
    const double relevance =
        std::min(1.0, 0.35 + 0.6 * static_cast<double>(i) / static_cast<double>(n) +
                          0.05 * gen.uniform());
    created.micros += 60'000'000;
    db.run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
        "relevance_score, session_id, created_at, updated_at) "
        "VALUES (?, 'local', 'local', ?, ?, 'null', ?, '[]', 'general', ?, ?, ?, ?, ?)",
        id, Blob{blob}, key.ref(), sha256_hex(content), py_dumps(Json::array({tag})), relevance,
        session, iso_format(created), iso_format(created));
    db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
    if (!previous.empty() && i % kSessionLength != 0) {
      for (const char* type : {episodic::FOLLOWED_BY, episodic::SAME_SESSION}) {
        db.run(
            "INSERT OR IGNORE INTO memory_relationships (id, source_id, target_id, "
            "relationship_type, strength) VALUES (?, ?, ?, ?, 1.0)",
            uuid4(), previous, id, type);
      }
    }
    previous = id;
    key.keep();
  };
  for (int64_t i = 0; i < n; ++i) {
    const std::string tag = gen.pick(kAreas);
    if (next_fact < positions.size() && positions[next_fact] == i) {
      const int k = static_cast<int>(next_fact++);
      if (k % 4 == 3) {
        auto p = gen.pair();
        write(i, p.opening, tag);
        write(++i, p.reply, tag);
        facts.push_back(Fact{p.question, p.reply});
      } else {
        auto [fact, question] = gen.single(k);
        write(i, fact, tag);
        facts.push_back(Fact{question, fact});
      }
      continue;
    }
    write(i, gen.filler(), tag);
  }
  tx.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return facts;
}

// A home with a generated history, built once per size.
struct History {
  explicit History(int64_t n) : facts(build_history(home, n)) {}
  DaemonHome home;
  std::vector<Fact> facts;
};

History& history(int64_t n) {
  static std::map<int64_t, std::unique_ptr<History>> built;
  auto& slot = built[n];
  if (!slot) slot = std::make_unique<History>(n);
  return *slot;
}

// --- recall@10 ------------------------------------------------------------------------------

// range(0): memories; range(1): 0 plain recall, 1 the index, 2 the index without stemming.
void BM_RecallAt10(benchmark::State& state) {
  History& h = history(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  double found = 0;
  for (auto _ : state) {
    testing::LocalEngine local(h.home, /*recall_index=*/mode != 0);
    Project& project = local.project();
    auto& options = local.engine->ext<keyword::IndexingOptions>();
    options.analysis.stem = mode != 2;
    // HISTORY_BENCH_WEIGHTS="b d s k f" overrides the ranking weights (for sweeps);
    // HISTORY_BENCH_BEGINNINGS="w w ..." runs once per weight of a word's beginnings.
    if (const char* w = std::getenv("HISTORY_BENCH_WEIGHTS")) {
      std::sscanf(w, "%lf %lf %lf %lf %lf", &options.text_base, &options.relevance_weight,
                  &options.neighbour_share, &options.coverage_weight, &options.relative_floor);
    }
    std::vector<double> beginning_weights{options.beginning_weight};
    if (const char* w = std::getenv("HISTORY_BENCH_BEGINNINGS")) {
      beginning_weights.clear();
      for (std::istringstream in(w); in >> options.beginning_weight;) {
        beginning_weights.push_back(options.beginning_weight);
      }
    }
    // Each mode builds its index afresh from the memories (the background indexing path).
    keyword::drop_index(project);
    testing::run_sync(local.io, project.ext<keyword::KeywordIndex>().index_existing());
    for (double weight : beginning_weights) {
      options.beginning_weight = weight;
      int hits = 0;
      for (const auto& f : h.facts) {
        const auto got =
            testing::run_sync(local.io, episodic::recall_query(project, "local", f.question, 10));
        for (const auto& m : got) {
          if (m.memory.content == f.answer) {
            ++hits;
            break;
          }
        }
      }
      found = static_cast<double>(hits) / static_cast<double>(h.facts.size());
      if (beginning_weights.size() > 1) {
        std::printf("beginning weight %.2f: recall@10 %.4f\n", weight, found);
      }
    }
  }
  state.counters["recall_at_10"] = found;
  state.counters["facts"] = static_cast<double>(h.facts.size());
}

BENCHMARK(BM_RecallAt10)
    ->ArgNames({"memories", "mode"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// In-process episodic query latency with the index loaded (no HTTP): where the time of a
// recall goes, without the daemon around it.
void BM_QueryInProcess(benchmark::State& state) {
  History& h = history(state.range(0));
  // One engine per size, indexed once: the benchmark library calls this function several
  // times while it settles the iteration count.
  static std::map<int64_t, std::unique_ptr<testing::LocalEngine>> engines;
  auto& slot = engines[state.range(0)];
  if (!slot) {
    slot = std::make_unique<testing::LocalEngine>(h.home, /*recall_index=*/true);
    keyword::drop_index(slot->project());
    testing::run_sync(slot->io, slot->project().ext<keyword::KeywordIndex>().index_existing());
  }
  testing::LocalEngine& local = *slot;
  Project& project = local.project();
  size_t at = 0;
  for (auto _ : state) {
    const auto& f = h.facts[at++ % h.facts.size()];
    benchmark::DoNotOptimize(
        testing::run_sync(local.io, episodic::recall_query(project, "local", f.question, 10)));
  }
}

BENCHMARK(BM_QueryInProcess)->ArgNames({"memories"})->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first recall of a new process: the engine opens the project (keys ready, outside the
// timing), and the first query waits for the stored index rows to load into the lists.
void BM_FirstRecall(benchmark::State& state) {
  History& h = history(state.range(0));
  static std::map<int64_t, bool> indexed;
  if (!indexed[state.range(0)]) {
    testing::LocalEngine local(h.home, /*recall_index=*/true);
    keyword::drop_index(local.project());
    testing::run_sync(local.io, local.project().ext<keyword::KeywordIndex>().index_existing());
    indexed[state.range(0)] = true;
  }
  size_t at = 0;
  int found = 0;
  int asked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto local = std::make_unique<testing::LocalEngine>(h.home, /*recall_index=*/true);
    const auto& f = h.facts[at++ % h.facts.size()];
    state.ResumeTiming();
    const auto got =
        testing::run_sync(local->io, episodic::recall_query(local->project(), "local", f.question, 10));
    state.PauseTiming();
    ++asked;
    for (const auto& m : got) {
      if (m.memory.content == f.answer) {
        ++found;
        break;
      }
    }
    local.reset();
    state.ResumeTiming();
  }
  state.counters["first_recall_found_at_10"] =
      asked > 0 ? static_cast<double>(found) / static_cast<double>(asked) : 0.0;
}

BENCHMARK(BM_FirstRecall)
    ->ArgNames({"memories"})
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// --- recall through the daemon ------------------------------------------------------------

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<std::pair<std::string, std::string>> prime_cache_env() {
  std::vector<std::pair<std::string, std::string>> env;
  if (const char* v = std::getenv("RECALL_BENCH_PRIME_CACHE")) env.emplace_back("KORVANE_PMP_ENABLED", v);
  return env;
}

void BM_DaemonRecall(benchmark::State& state) {
  History& h = history(state.range(0));
  {
    // The index is built before the start, as the background indexing leaves it; the
    // daemon loads its lists when it starts.
    testing::LocalEngine local(h.home);
    keyword::drop_index(local.project());
    testing::run_sync(local.io, local.project().ext<keyword::KeywordIndex>().index_existing());
  }
  int port = testing::free_port_window();
  DaemonProcess daemon(h.home, DaemonProcess::Options{.args = {"--port", std::to_string(port),
                                                               "--no-tray", "--log-level",
                                                               "WARNING"},
                                                      // RECALL_BENCH_PRIME_CACHE=false: every
                                                      // recall takes the index path.
                                                      .env = prime_cache_env(),
                                                      .close_stderr = false});
  port = daemon.wait_ready(h.home, 60);
  if (port == 0) {
    state.SkipWithError("daemon did not start");
    return;
  }
  std::ifstream in(h.home.file("daemon_token"));
  std::string token;
  std::getline(in, token);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tools/recall";
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string response;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  std::vector<std::string> bodies;
  for (const auto& f : h.facts) {
    bodies.push_back(py_dumps(Json{{"query", f.question},
                                   {"tiers", Json::array({"working", "episodic", "semantic"})},
                                   {"max_results", 10}}));
  }
  auto recall = [&](const std::string& body) {
    response.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    const bool sent = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return sent && status == 200 && response.find("\"episodic\"") != std::string::npos;
  };
  // Until the daemon has loaded the index, its answers miss the facts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    recall(bodies[1]);
    Json answer;
    if (py_loads(response, answer) &&
        py_dumps(answer).find(py_dumps(Json(h.facts[1].answer))) != std::string::npos) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 20; ++i) recall(bodies[static_cast<size_t>(i) % bodies.size()]);
  std::vector<double> latencies;
  int64_t cache_hits = 0;
  size_t at = 0;
  for (auto _ : state) {
    const auto& body = bodies[at++ % bodies.size()];
    auto t0 = std::chrono::steady_clock::now();
    if (!recall(body)) {
      state.SkipWithError("recall failed");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (response.find("\"pmp_cache_hit\": true") != std::string::npos) ++cache_hits;
  }
  state.counters["prime_cache_hits"] = static_cast<double>(cache_hits);
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  daemon.stop(SIGTERM);
}

BENCHMARK(BM_DaemonRecall)
    ->ArgNames({"memories"})
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
