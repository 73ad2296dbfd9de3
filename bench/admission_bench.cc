// Cost of the admission stages on a typical remembered note (about 600 characters of mixed
// English and Turkish with two pieces of personal data): every remember call runs
// classification, the duplicate check and compression, and the remember tool runs detection
// on what is kept. The duplicate check compares against 30 stored 384-value embeddings
// (the deterministic test embedder stands in for the model).
#include <benchmark/benchmark.h>

#include <string>

#include "admission/compressor.h"
#include "admission/dedup.h"
#include "admission/pii_airlock.h"
#include "admission/triviality_classifier.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/master_keys.h"
#include "memory/episodic_store.h"
#include "support/fake_embedder.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace {

using namespace korvane::admission;

const std::string& note() {
  static const std::string text =
      "We decided to switch the session store from Redis to PostgreSQL 16 because the team "
      "already runs it in production. Bağlantı havuzu 20 olarak ayarlandı; Dr Ayşe Yılmaz "
      "onayladı. The migration script lives in db/migrations/0042_sessions.sql and must run "
      "before the deploy on 2024-03-15.\n"
      "- root cause of the crash: connection leak in the retry loop\n"
      "- fix: close the cursor in a finally block\n"
      "Contact ops at ops-team@example.com for access to the replica at 10.0.4.17. "
      "Performans ölçümleri p95 gecikmenin 120 ms'den 45 ms'ye düştüğünü gösterdi. "
      "Always run the integration suite against a fresh database before merging.";
  return text;
}

void BM_DetectPii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(detect_pii(note()));
}
BENCHMARK(BM_DetectPii);

void BM_StripPii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(strip_pii(note()));
}
BENCHMARK(BM_StripPii);

void BM_ClassifyContent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(classify_content(note()));
}
BENCHMARK(BM_ClassifyContent);

void BM_TrivialityClassify(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(classify(note()));
}
BENCHMARK(BM_TrivialityClassify);

void BM_CompressSummary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(compress(note(), "summary"));
}
BENCHMARK(BM_CompressSummary);

void BM_CompressKeyOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(compress(note(), "key_only"));
}
BENCHMARK(BM_CompressKeyOnly);

void BM_CheckDuplicateEmbedding(benchmark::State& state) {
  korvane::LogConfig quiet;
  quiet.level = korvane::LogLevel::kError;
  korvane::configure_logging(quiet);  // the SKIP line would be logged on every iteration
  korvane::testing::TestEngine te(korvane::testing::test_settings());
  te.engine->ext<korvane::MasterKeys>().set_iterations_for_testing(1);
  te.engine->set_service<korvane::Embedder>(std::make_unique<korvane::testing::FakeEmbedder>());
  korvane::Project& project = te.default_project();
  for (int i = 0; i < MAX_CANDIDATES; ++i) {
    korvane::EpisodicMemory m(korvane::testing::fresh_stamp(), "local", "local",
                              "stored note " + std::to_string(i) + " " + note(), "bench");
    korvane::testing::run_sync(te.io, korvane::episodic::store(project, std::move(m)));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        korvane::testing::run_sync(te.io, check_duplicate(project, note(), "local")));
  }
}
BENCHMARK(BM_CheckDuplicateEmbedding)->Unit(benchmark::kMicrosecond);

// Mixed English and Turkish text of exactly `chars` code points. Every paragraph of about
// 200 characters carries an e-mail address and a phone number, so the long text has about a
// hundred of each, as a pasted log or chat transcript would.
std::string sized_text(size_t chars) {
  static const char* const kParagraphs[] = {
      "Deploy notu: Şükrü Öztürk ile görüştük, yeni cache katmanı çarşamba açılıyor. "
      "Sorular için sukru.ozturk@example.com adresine yazın ya da +90 532 123 45 67 "
      "numarasını arayın. Rollback planı hazır. ",
      "The retry loop leaked a connection on every timeout; we close the cursor in a finally "
      "block now. Ping dev-oncall@example.org or call (555) 201-3344 if the graph climbs "
      "again after İstanbul gece yükü. ",
      "Gözden geçirme: ağ gecikmesi p99 değeri düştü, ölçüm ekibi memnun. Ayrıntılar "
      "raporda; iletişim için qa.ekip@example.net, telefon 0212 555 01 99. Next step is "
      "the load test on Friday. ",
  };
  std::string out;
  for (size_t i = 0; korvane::cp_len(out) < chars; ++i) out += kParagraphs[i % 3];
  return korvane::cp_cut(out, chars);
}

// The three text-only admission checks run on every remembered text, together.
void BM_DetectStripClassify(benchmark::State& state) {
  const std::string text = sized_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(detect_pii(text));
    benchmark::DoNotOptimize(strip_pii(text));
    benchmark::DoNotOptimize(classify(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DetectStripClassify)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_DetectPiiSized(benchmark::State& state) {
  const std::string text = sized_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detect_pii(text));
}
BENCHMARK(BM_DetectPiiSized)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_StripPiiSized(benchmark::State& state) {
  const std::string text = sized_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(strip_pii(text));
}
BENCHMARK(BM_StripPiiSized)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_TrivialityClassifySized(benchmark::State& state) {
  const std::string text = sized_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(classify(text));
}
BENCHMARK(BM_TrivialityClassifySized)->Arg(200)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
