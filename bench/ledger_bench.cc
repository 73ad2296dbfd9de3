// Decision ledger figures: the cost of one receipt (hash, insert, commit), of the bare hash,
// and of verifying a stored chain of a given length.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "foundation/database.h"
#include "latencies.h"
#include "ledger/ledger.h"
#include "support/temp_home.h"

namespace {

using namespace korvane;

// Engine rooted in a fresh temporary directory with test settings; project_cwd matches default_cwd
// so the default project is the workspace.
struct Fixture {
  Fixture() {
    EngineOptions opts;
    opts.home = tmp.path() / ".korvane";
    opts.default_cwd = (tmp.path() / "workspace").string();
    opts.settings = testing::test_settings();
    opts.settings.project_cwd = opts.default_cwd;
    engine = std::make_unique<Engine>(std::move(opts), io.get_executor());
    project = &engine->default_project();
    // Prepares the default project's database before any benchmark writes receipts to it.
    init_database(*project);
  }
  // The engine goes first, while the io_context whose executor it holds and the temporary home are
  // still alive.
  ~Fixture() { engine.reset(); }

  testing::TempDir tmp;
  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
  Project* project = nullptr;
};

ReceiptArgs store_args() {
  return {.receipt_type = "store",
          .user_id = "local",
          .memories_created = {"5f0c2a8e-1b7d-4c3a-9e6f-2d8b7a1c4e90"},
          .context_hash = std::string(64, 'a'),
          .metadata = {{"tier", "episodic"}, {"classification", "general"}, {"pii_types", {}}}};
}

// The bare hash of a query receipt naming ten memory ids, chained to a 64-character previous hash,
// with no database work.
void BM_ComputeMerkleHash(benchmark::State& state) {
  DecisionReceiptModel r;
  r.receipt_type = "query";
  r.user_id = "local";
  r.memories_accessed = std::vector<std::string>(10, "5f0c2a8e-1b7d-4c3a-9e6f-2d8b7a1c4e90");
  std::optional<std::string> prev = std::string(64, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(compute_merkle_hash(r, prev));
}
BENCHMARK(BM_ComputeMerkleHash);

void BM_CreateReceipt(benchmark::State& state) {
  // One fixture serves every iteration, so each receipt lands in the same project database.
  Fixture f;
  Latencies latencies;
  for (auto _ : state) {
    latencies.start();
    benchmark::DoNotOptimize(create_receipt(*f.project, store_args()));
    latencies.stop();
  }
  latencies.report(state);
}
BENCHMARK(BM_CreateReceipt)->Unit(benchmark::kMicrosecond);

void BM_VerifyChain(benchmark::State& state) {
  Fixture f;
  for (int64_t i = 0; i < state.range(0); ++i) create_receipt(*f.project, store_args());
  for (auto _ : state) benchmark::DoNotOptimize(verify_chain(*f.project));
  // Counts receipts checked, e.g. Arg(1000) over 20 iterations reports 20,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
