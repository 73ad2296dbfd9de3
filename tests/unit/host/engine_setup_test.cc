// The composition root: fakes given in the setup are the engine's services; without
// platform services an empty slot stays empty; the platform store is found on first use.
#include "host/engine_setup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "foundation/seams.h"
#include "maintenance/telemetry.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/fake_embedder.h"
#include "support/fake_http_client.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeClock;
using testing::TempDir;

EngineSetup setup_in(const TempDir& tmp, Clock* clock) {
  EngineSetup setup;
  setup.options.home = tmp.path() / ".korvane";
  setup.options.default_cwd = (tmp.path() / "workspace").string();
  setup.options.settings = testing::test_settings();
  setup.options.clock = clock;
  return setup;
}

TEST(BuildEngineTest, ServicesComeFromTheSetup) {
  TempDir tmp;
  FakeClock clock;
  boost::asio::io_context io;

  EngineSetup setup = setup_in(tmp, &clock);
  auto http = std::make_unique<testing::FakeHttpClient>();
  HttpClient* http_raw = http.get();
  auto embedder = std::make_unique<testing::FakeEmbedder>();
  Embedder* embedder_raw = embedder.get();
  auto env = std::make_unique<MapEnvironment>();
  const Environment* env_raw = env.get();
  setup.environment = std::move(env);
  setup.http_client = std::move(http);
  setup.embedder = std::move(embedder);
  setup.telemetry_platform = "vscode";
  // Platform services fill only the empty slots.
  setup.platform_services = true;
  std::unique_ptr<Engine> engine = build_engine(std::move(setup), io.get_executor());
  EXPECT_EQ(&engine->service<HttpClient>(), http_raw);
  EXPECT_EQ(&engine->service<Embedder>(), embedder_raw);
  EXPECT_EQ(&engine_env(*engine), env_raw);
  ASSERT_NE(engine->find_service<CredentialStore>(), nullptr);
  EXPECT_TRUE(engine->find_service<CredentialStore>()->usable());  // not looked up yet
  EXPECT_EQ(&engine->clock(), &clock);
  EXPECT_EQ(engine->ext<TelemetryCollector>().platform(), "vscode");

  // Without platform services nothing is installed that the setup did not give.
  EngineSetup bare = setup_in(tmp, &clock);
  bare.platform_services = false;
  bare.credential_store = std::make_unique<testing::FakeCredentialStore>();
  std::unique_ptr<Engine> plain = build_engine(std::move(bare), io.get_executor());
  EXPECT_EQ(plain->find_service<HttpClient>(), nullptr);
  EXPECT_EQ(plain->find_service<Embedder>(), nullptr);
  EXPECT_NE(plain->find_service<CredentialStore>(), nullptr);
  EXPECT_EQ(plain->ext<TelemetryCollector>().platform(), "unknown");
}

}  // namespace
}  // namespace korvane
