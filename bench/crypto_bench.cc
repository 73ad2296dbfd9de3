// Encryption engine figures: the per-payload cost (fresh data key, encrypt, decrypt) and the
// one-off master-key derivation.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "support/temp_home.h"

namespace {

using namespace korvane;

struct Fixture {
  Fixture() {
    EngineOptions opts;
    opts.home = tmp.path() / ".korvane";
    opts.default_cwd = (tmp.path() / "workspace").string();
    opts.settings = testing::test_settings();
    opts.settings.project_cwd = opts.default_cwd;
    engine = std::make_unique<Engine>(std::move(opts), io.get_executor());
    project = &engine->default_project();
    init_database(*project);
    eng = &get_encryption_engine(*project);
    eng->ensure_ready_blocking();
  }
  ~Fixture() { engine.reset(); }

  testing::TempDir tmp;
  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
  Project* project = nullptr;
  EncryptionEngine* eng = nullptr;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string& payload_1k() {
  static const std::string p = [] {
    std::string s;
    while (s.size() < 1024) s += "prefer explicit error types over exceptions in parsers; ";
    s.resize(1024);
    return s;
  }();
  return p;
}

// Key generation + encrypt + decrypt of 1 KiB; the key is then forgotten so the cache stays
// small (forget_key is a map erase and a wipe).
void BM_KeyEncryptDecrypt1KiB(benchmark::State& state) {
  auto& f = fixture();
  const std::string& text = payload_1k();
  for (auto _ : state) {
    std::string ref = f.eng->generate_key("memory");
    std::string blob = f.eng->encrypt(text, ref);
    std::string back = f.eng->decrypt(blob, ref);
    benchmark::DoNotOptimize(back);
    f.eng->forget_key(ref);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_KeyEncryptDecrypt1KiB);

// Encrypt + decrypt alone under an existing key.
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  auto& f = fixture();
  const std::string& text = payload_1k();
  std::string ref = f.eng->generate_key("memory");
  for (auto _ : state) {
    std::string blob = f.eng->encrypt(text, ref);
    benchmark::DoNotOptimize(f.eng->decrypt(blob, ref));
  }
  f.eng->forget_key(ref);
}
BENCHMARK(BM_EncryptDecrypt1KiB);

// The store path: key generated, wrapped and inserted in the caller's transaction with the
// payload encrypted, committed.
void BM_PersistedKeyStore1KiB(benchmark::State& state) {
  auto& f = fixture();
  const std::string& text = payload_1k();
  for (auto _ : state) {
    Transaction tx(f.project->db());
    PendingKey key = f.eng->create_persisted_key("memory");
    std::string blob = f.eng->encrypt(text, key.ref());
    benchmark::DoNotOptimize(blob);
    tx.commit();
    key.keep();
  }
}
BENCHMARK(BM_PersistedKeyStore1KiB);

// The one-off derivation per project per process (480000 PBKDF2-HMAC-SHA256 iterations).
void BM_DeriveMasterKey(benchmark::State& state) {
  const std::string salt(SALT_SIZE, 's');
  for (auto _ : state) {
    benchmark::DoNotOptimize(derive_master_key("3285175894017-alice", "0123456789abcdef", salt));
  }
}
BENCHMARK(BM_DeriveMasterKey)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
