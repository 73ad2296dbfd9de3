// The global pool at scale: a recall's pool supplement (query_global_pool) against a pool of
// 10,000 inherited memories from 20 projects, on the keyword path (no model) and on the
// embedding path (every pooled row carries a 384-value vector).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/sqlite.h"
#include "foundation/database.h"
#include "inheritance/global_pool.h"
#include "memory/embedder.h"
#include "support/fake_embedder.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;
using testing::TestEngine;

constexpr int kRows = 10000;
constexpr int kProjects = 20;
constexpr const char* kQuery = "postgres connection pooling with pgbouncer";

const std::vector<std::string> kWords = {
    "postgres", "connection", "pooling", "pgbouncer", "python",  "pytest",  "fixtures",
    "docker",   "compose",    "rust",    "cargo",     "webpack", "vite",    "react",
    "hooks",    "typescript", "strict",  "lint",      "format",  "ci",      "cache",
    "redis",    "migrations", "alembic", "retry",     "backoff", "logging", "tracing"};

std::string project_hash(int p) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", 0xa0000000u + static_cast<unsigned>(p));
  return buf;
}

// One engine whose global database holds the pool; pooled rows are written the way
// promotion writes them (ciphertext and key reference copied, vector as JSON text, two
// topics each).
struct Pool {
  explicit Pool(bool with_model) {
    te = std::make_unique<TestEngine>();
    auto model = std::make_unique<testing::FakeEmbedder>();
    embedder = model.get();
    // Without a model installed the engine takes the keyword path; the fake still makes the
    // stored vectors, as an earlier run with a model would have left them.
    if (with_model) {
      te->engine->set_service<Embedder>(std::move(model));
    } else {
      spare = std::move(model);
    }
    Engine& engine = *te->engine;
    init_global_database(engine);
    Db& db = engine.get_global_db();
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> word(0, kWords.size() - 1);
    std::uniform_real_distribution<double> confidence(0.6, 0.9);
    Transaction tx(db);
    for (int i = 0; i < kRows; ++i) {
      std::string description;
      for (int w = 0; w < 6; ++w) description += (w ? " " : "") + kWords[word(rng)];
      Json v = Json::array();
      for (double x : embedder->vector_for(description)) v.push_back(x);
      const std::string gid = "g" + std::to_string(i);
      db.run(
          "INSERT INTO global_semantic_memories (id, source_project_hash, "
          "source_project_name, source_memory_id, org_id, user_id, encrypted_content, "
          "encryption_key_ref, embedding, pattern_description, confidence_score, "
          "original_confidence, source_episodic_count, pii_verified_clean, inheritance_depth, "
          "inherited_at, created_at) VALUES (?, ?, ?, ?, 'local', 'local', ?, "
          "'key-memory-0123456789ab', ?, ?, ?, ?, 5, 1, 1, '2026-01-01T00:00:00+00:00', "
          "'2025-12-31T00:00:00+00:00')",
          gid, project_hash(i % kProjects), "project" + std::to_string(i % kProjects),
          "s" + std::to_string(i), Blob{std::string(120, 'x')}, py_dumps(v), description,
          confidence(rng) - 0.1, confidence(rng));
      for (int t = 0; t < 2; ++t) {
        db.run(
            "INSERT OR IGNORE INTO global_memory_topics (memory_id, topic_name) "
            "VALUES (?, ?)",
            gid, kWords[word(rng)]);
      }
    }
    tx.commit();
    query_vector = embedder->vector_for(kQuery);
  }

  std::unique_ptr<TestEngine> te;
  std::unique_ptr<testing::FakeEmbedder> spare;
  testing::FakeEmbedder* embedder = nullptr;
  Embedding query_vector;
};

Pool& pool() {
  static Pool p(true);
  return p;
}

Pool& pool_without_model() {
  static Pool p(false);
  return p;
}

// Ranking alone, keyword path.
void BM_RankGlobalPool_Keyword(benchmark::State& state) {
  Pool& p = pool();
  const std::string own = project_hash(0);
  for (auto _ : state) {
    auto got = rank_global_pool(*p.te->engine, kQuery, std::nullopt, own, 5);
    benchmark::DoNotOptimize(got);
    state.counters["entries"] = static_cast<double>(got.size());
  }
}
BENCHMARK(BM_RankGlobalPool_Keyword)->Unit(benchmark::kMicrosecond);

// Ranking alone, embedding path: 50 stored vectors decoded and compared.
void BM_RankGlobalPool_Embedding(benchmark::State& state) {
  Pool& p = pool();
  const std::string own = project_hash(0);
  for (auto _ : state) {
    auto got = rank_global_pool(*p.te->engine, kQuery, p.query_vector, own, 5);
    benchmark::DoNotOptimize(got);
    state.counters["entries"] = static_cast<double>(got.size());
  }
}
BENCHMARK(BM_RankGlobalPool_Embedding)->Unit(benchmark::kMicrosecond);

// The whole operation as the recall tool awaits it: the query embedded by the (fake) model
// on the worker pool, then the embedding path.
void BM_QueryGlobalPool_Embedding(benchmark::State& state) {
  Pool& p = pool();
  const std::string own = project_hash(0);
  for (auto _ : state) {
    auto got = run_sync(p.te->io, query_global_pool(*p.te->engine, kQuery, own, 5));
    benchmark::DoNotOptimize(got);
    state.counters["entries"] = static_cast<double>(got.size());
  }
}
BENCHMARK(BM_QueryGlobalPool_Embedding)->Unit(benchmark::kMicrosecond);

// The whole operation in an engine without a model: the keyword path.
void BM_QueryGlobalPool_Keyword(benchmark::State& state) {
  Pool& p = pool_without_model();
  const std::string own = project_hash(0);
  for (auto _ : state) {
    auto got = run_sync(p.te->io, query_global_pool(*p.te->engine, kQuery, own, 5));
    benchmark::DoNotOptimize(got);
    state.counters["entries"] = static_cast<double>(got.size());
  }
}
BENCHMARK(BM_QueryGlobalPool_Keyword)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
