// Cost of the pure admission stages on a typical remembered note (about 600 characters of
// mixed English and Turkish with two pieces of personal data): every remember call runs
// classification and compression, and the remember tool runs detection on what is kept.
#include <string>

#include <benchmark/benchmark.h>

#include "admission/compressor.h"
#include "admission/pii_airlock.h"
#include "admission/triviality_classifier.h"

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

}  // namespace

BENCHMARK_MAIN();
