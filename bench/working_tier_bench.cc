// Recall from a full working tier: 1,000 working memories of about 32 KiB each (the tier's
// byte cap), recalled by a few words. The tier keeps each entry's word index, so a recall
// scores entries without reparsing their texts.
#include <benchmark/benchmark.h>

#include <string>

#include "memory/working_memory.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/recall.h"

namespace korvane {
namespace {

std::string filler(int i) {
  std::string text = "note " + std::to_string(i) + " about the build cache and deploy keys ";
  while (text.size() < 32 * 1024 - 64) text += "lorem ipsum dolor sit amet consectetur word" +
                                              std::to_string(i % 97) + " ";
  return text;
}

void BM_RecallFullWorkingTier(benchmark::State& state) {
  testing::TestEngine t(testing::test_settings());
  Project& project = t.default_project();
  const int entries = static_cast<int>(state.range(0));
  for (int i = 0; i < entries; ++i) {
    WorkingMemory memory(korvane::testing::fresh_stamp(), "local", "local", filler(i), "current");
    wm_store(project, "current", memory);
  }
  state.counters["entries"] = static_cast<double>(wm_count(project, "current"));
  const Json args = {{"query", "deploy keys cache"}, {"tiers", {"working"}}};
  for (auto _ : state) {
    ToolResult r = testing::run_sync(t.io, handle_recall(*t.engine, project, args));
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_RecallFullWorkingTier)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
