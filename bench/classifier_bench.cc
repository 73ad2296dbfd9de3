// The conversation classifier in-process on a 2 KB and a 20 KB conversation text (the
// classify_text call the /tools/classify route makes). Reports the median as p50_us.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/classifier.h"
#include "latencies.h"

namespace korvane {
namespace {

// About `bytes` of ordinary English conversation with a project trigger at the end, so
// every pattern scans the whole text before the decision.
std::string conversation(size_t bytes) {
  const std::string sentence =
      "We went through the failing job again and looked at the logs from the night run. ";
  std::string text;
  while (text.size() + sentence.size() < bytes - 40) text += sentence;
  text += "In the end we decided to use sqlite.";
  return text;
}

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
