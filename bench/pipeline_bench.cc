// The admission pipeline end to end with the local depth decision (no provider call, no
// model): classification, the hash duplicate check against a project of 10,000 encrypted
// episodes, the local decision and compression. The pipeline does not store; the caller's
// store is measured in episodic_bench.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "admission/pipeline.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;
using testing::TestEngine;

constexpr size_t kTextLength = 500;

// A remembered note of exactly 500 characters, different for every `n` so that the
// duplicate check never finds it.
std::string note(int64_t n) {
  static const std::string body =
      ": we moved the session store from Redis to PostgreSQL 16 because the team already "
      "runs it in production. The root cause of the outage was a connection leak in the "
      "retry loop of the worker; the fix closes the cursor in a finally block and caps the "
      "pool at twenty connections. The migration lives in db/migrations/0042_sessions.sql "
      "and must run before the next deploy. Latency at p95 dropped from 120 ms to 45 ms "
      "after the change. Always run the integration suite against a fresh database before "
      "merging anything that touches the schema or the pool settings.";
  std::string text = "Note " + std::to_string(n) + body;
  text.resize(kTextLength, '.');
  return text;
}

// A project with `rows` episodes written the way the store writes them (encrypted payload,
// persisted key, one of 200 topics), without the relationship graph.
struct Fixture {
  explicit Fixture(int64_t rows) {
    LogConfig quiet;
    quiet.level = LogLevel::kError;
    configure_logging(quiet);  // the pipeline logs its outcome on every run
    te = std::make_unique<TestEngine>();
    te->engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    project = &te->default_project();
    auto& enc = get_encryption_engine(*project);
    enc.ensure_ready_blocking();
    Db& db = project->db();
    Transaction tx(db);
    DateTime created = *parse_iso("2025-01-01T00:00:00");
    for (int64_t i = 0; i < rows; ++i) {
      const std::string id = uuid4();
      const std::string content = note(-1 - i);
      PendingKey key = enc.create_persisted_key("memory");
      const std::string blob = enc.encrypt(content, key.ref());
      const std::string tag = "topic" + std::to_string(i % 200);
      db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", tag);
      created.micros += 1'000'000;
      db.run(
          "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
          "encryption_key_ref, embedding, content_hash, pii_tags, classification, topic_tags, "
          "relevance_score, session_id, created_at, updated_at) "
          "VALUES (?, 'local', 'local', ?, ?, 'null', ?, '[]', 'general', ?, 1.0, ?, ?, ?)",
          id, Blob{blob}, key.ref(), sha256_hex(content), py_dumps(Json::array({tag})),
          "session-" + std::to_string(i / 50), iso_format(created), iso_format(created));
      db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, tag);
      key.keep();
    }
    tx.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  std::unique_ptr<TestEngine> te;
  Project* project = nullptr;
};

void BM_PipelineRunLocal(benchmark::State& state) {
  Fixture f(state.range(0));
  int64_t n = 0;
  std::string action;
  for (auto _ : state) {
    // Building the text costs well under a microsecond; pausing the timer would cost more.
    auto result = run_sync(f.te->io, admission::run(*f.project, note(n++), std::nullopt,
                                                    0.5, "local", /*skip_ai=*/true));
    action = to_string(result.action);
    benchmark::DoNotOptimize(result);
  }
  if (action != "store") state.SkipWithError(("pipeline answered " + action).c_str());
}
BENCHMARK(BM_PipelineRunLocal)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
