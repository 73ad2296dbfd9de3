// Episodic memory at scale: query (the episodic part of a recall, reinforcement included)
// and store against projects holding 1,000 to 100,000 encrypted episodes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "latencies.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "memory/keyword_index.h"
#include "support/fake_embedder.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;
using testing::TestEngine;

constexpr int kTopics = 200;
// Topic held by one episode in ten (10,000 of 100,000): the widest topic.
constexpr const char* kWideTopic = "shared";

// A project with `rows` episodes written the way the store writes them (encrypted payload,
// persisted key, topics), without the relationship graph, which queries do not read.
struct Fixture {
  explicit Fixture(int64_t rows, bool with_model) {
    // KORVANE_RECALL_INDEX=false measures the store and query without the keyword index.
    Settings settings = testing::test_settings();
    const char* index = std::getenv("KORVANE_RECALL_INDEX");
    settings.recall_index = !(index && std::string_view(index) == "false");
    te = std::make_unique<TestEngine>(settings);
    te->engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    if (with_model) {
      auto model = std::make_unique<testing::FakeEmbedder>();
      embedder = model.get();
      te->engine->set_service<Embedder>(std::move(model));
    }
    project = &te->default_project();
    auto& enc = get_encryption_engine(*project);
    enc.ensure_ready_blocking();
    Db& db = project->db();
    Transaction tx(db);
    for (int t = 0; t < kTopics; ++t) {
      db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", "topic" + std::to_string(t));
    }
    db.run("INSERT OR IGNORE INTO topics (name) VALUES ('postgres')");
    db.run("INSERT OR IGNORE INTO topics (name) VALUES ('redis')");
    db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", kWideTopic);
    DateTime created = *parse_iso("2025-01-01T00:00:00");
    for (int64_t i = 0; i < rows; ++i) {
      const std::string id = uuid4();
      const std::string content =
          "episode " + std::to_string(i) + " about a decision taken while fixing the build";
      PendingKey key = enc.create_persisted_key("memory");
      const std::string blob = enc.encrypt(content, key.ref());
      std::string tag = "topic" + std::to_string(i % kTopics);
      const bool postgres = i % 100 == 7;
      const bool redis = i % 1000 == 3;
      const bool wide = i % 10 == 5;
      Json tags = Json::array({tag});
      if (postgres) tags.push_back("postgres");
      if (redis) tags.push_back("redis");
      if (wide) tags.push_back(kWideTopic);
      std::string embedding = "null";
      if (embedder) {
        Json v = Json::array();
        for (double x : embedder->vector_for(content)) v.push_back(x);
        embedding = py_dumps(v);
      }
      created.micros += 1'000'000;
      db.run(
          "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
          "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
          "relevance_score, session_id, created_at, updated_at) "
          "VALUES (?, 'local', 'local', ?, ?, ?, ?, '[]', 'general', ?, ?, ?, ?, ?)",
          id, Blob{blob}, key.ref(), embedding, sha256_hex(content), py_dumps(tags),
          0.2 + 0.8 * static_cast<double>((i * 7919) % 1000) / 1000.0,
          "session-" + std::to_string(i / 50), iso_format(created), iso_format(created));
      db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
      if (postgres) {
        db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, 'postgres')", id);
      }
      if (redis) {
        db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, 'redis')", id);
      }
      if (wide) {
        db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, kWideTopic);
      }
      key.keep();
    }
    tx.commit();
    // Index the fixture before measuring, so no background indexing runs beside a store.
    auto& keywords = project->ext<keyword::KeywordIndex>();
    if (keywords.enabled()) run_sync(te->io, keywords.index_existing());
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  std::unique_ptr<TestEngine> te;
  Project* project = nullptr;
  testing::FakeEmbedder* embedder = nullptr;
};

Fixture& fixture(int64_t rows, bool with_model) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{rows, with_model}];
  if (!slot) slot = std::make_unique<Fixture>(rows, with_model);
  return *slot;
}

void query_bench(benchmark::State& state, const std::string& text, bool with_model) {
  Fixture& f = fixture(state.range(0), with_model);
  size_t results = 0;
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    auto got = run_sync(f.te->io, episodic::query(*f.project, "local", text));
    latencies.stop();
    results = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["results"] = static_cast<double>(results);
  latencies.report(state);
}

// Keyword path (the shipped build): a query word that names a topic held by 1% of rows.
void BM_QueryTopicHit(benchmark::State& state) {
  query_bench(state, "which postgres version do we use", false);
}
// A topic held by 0.1% of rows (read through the topic index).
void BM_QueryRareTopic(benchmark::State& state) { query_bench(state, "redis cache", false); }
// A topic held by 0.5% of rows, and words that name no topic.
void BM_QueryCommonTopic(benchmark::State& state) { query_bench(state, "topic42 setup", false); }
void BM_QueryNoTopic(benchmark::State& state) {
  query_bench(state, "how did we fix the build", false);
}
// With a model: 40 recent vectors decoded and compared per query.
void BM_QueryWithModel(benchmark::State& state) {
  query_bench(state, "which postgres version do we use", true);
}

void BM_Store(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), false);
  int64_t n = 0;
  Latencies latencies;
  for (auto _ : state) {
    // A tag shared with 1 in 200 stored memories (topic neighbours are not stored).
    EpisodicMemory m(korvane::testing::fresh_stamp(), "local", "local",
                     "stored during the benchmark " + std::to_string(n), "bench-session");
    m.topic_tags = {"topic" + std::to_string(n++ % kTopics)};
    latencies.start();
    benchmark::DoNotOptimize(run_sync(f.te->io, episodic::store(*f.project, std::move(m))));
    latencies.stop();
  }
  latencies.report(state);
}

// No tag: the row, its key and the session edges only.
void BM_StoreUntagged(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), false);
  int64_t n = 0;
  Latencies latencies;
  for (auto _ : state) {
    EpisodicMemory m(korvane::testing::fresh_stamp(), "local", "local",
                     "untagged benchmark memory " + std::to_string(n++), "bench-session-2");
    latencies.start();
    benchmark::DoNotOptimize(run_sync(f.te->io, episodic::store(*f.project, std::move(m))));
    latencies.stop();
  }
  latencies.report(state);
}

// A tag no stored memory has, so the figure shows how the rest of a store grows with the
// number of episodes.
void BM_StoreNewTopic(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), false);
  int64_t n = 0;
  Latencies latencies;
  for (auto _ : state) {
    EpisodicMemory m(korvane::testing::fresh_stamp(), "local", "local",
                     "memory on a topic of its own " + std::to_string(n), "bench-session-3");
    m.topic_tags = {"fresh-topic-" + std::to_string(n++)};
    latencies.start();
    benchmark::DoNotOptimize(run_sync(f.te->io, episodic::store(*f.project, std::move(m))));
    latencies.stop();
  }
  latencies.report(state);
}

// A tag already held by range(1) of the 100,000 episodes (no edge is stored for them).
void BM_StoreSharedTopic(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), false);
  const std::string tag = state.range(1) == 10000 ? kWideTopic : "postgres";
  int64_t n = 0;
  Latencies latencies;
  for (auto _ : state) {
    EpisodicMemory m(korvane::testing::fresh_stamp(), "local", "local",
                     "memory on a shared topic " + std::to_string(n++), "bench-session-4");
    m.topic_tags = {tag};
    latencies.start();
    benchmark::DoNotOptimize(run_sync(f.te->io, episodic::store(*f.project, std::move(m))));
    latencies.stop();
  }
  latencies.report(state);
}

BENCHMARK(BM_QueryTopicHit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryRareTopic)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryCommonTopic)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryNoTopic)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryWithModel)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Store)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_Store)->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_StoreUntagged)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_StoreNewTopic)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);
// Unlimited fan-out: each store writes 1,000 or 10,000 edges, so few iterations.
BENCHMARK(BM_StoreSharedTopic)->Args({100000, 1000})->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_StoreSharedTopic)->Args({100000, 10000})->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
