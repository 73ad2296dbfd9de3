// The conversation classifier in-process on a 2 KB and a 20 KB conversation text (the
// classify_text call the /tools/classify route makes). Reports the median as p50_us.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/classifier.h"
#include "conversation_text.h"
#include "latencies.h"

namespace korvane {
namespace {

using bench::conversation;

void BM_ClassifyInProcess(benchmark::State& state) {
  const std::string text = conversation(static_cast<size_t>(state.range(0)));
  daemon::classify_text(text);  // compiles the patterns once, as the first request does
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    benchmark::DoNotOptimize(daemon::classify_text(text));
    latencies.stop();
  }
  latencies.report(state);
}

BENCHMARK(BM_ClassifyInProcess)->Arg(2'048)->Arg(20'480)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
