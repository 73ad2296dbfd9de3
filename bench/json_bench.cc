// JSON object parsing against key count: request bodies are parsed with py_loads, so its
// cost must grow linearly with the number of keys (bytes per second stays flat).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_writer.h"

namespace korvane {
namespace {

std::string object_with_keys(int64_t n) {
  std::string body = R"({"query": "anything")";
  for (int64_t i = 0; i < n; ++i) body += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  return body + "}";
}

void BM_JsonObjectParse(benchmark::State& state) {
  std::string text = object_with_keys(state.range(0));
  for (auto _ : state) {
    Json v;
    benchmark::DoNotOptimize(py_loads(text, v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonObjectParse)->Arg(25000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
