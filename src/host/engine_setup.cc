/*
 * Builds an Engine and fills its service slots from an EngineSetup. When platform services are on,
 * it supplies libcurl and a lazily created platform credential store; when a model path is set, it
 * supplies a model embedder. The deferred store waits until its first read or write to build the
 * platform store, and a mutex guards that step.
 */
#include "host/engine_setup.h"

#include <mutex>
#include <utility>

#include "foundation/seams.h"
#include "maintenance/telemetry.h"
#include "memory/model_embedder.h"

namespace korvane {

namespace {

class DeferredCredentialStore : public CredentialStore {
 public:
  // Keeps only the session bus address, copied into its own map, so the caller's Environment need
  // not outlive the store.
  explicit DeferredCredentialStore(const Environment& env) {
    if (auto address = session_bus_address(env)) bus_.values()[SESSION_BUS_VARIABLE] = *address;
  }
  bool usable() const override {
    std::lock_guard lock(mutex_);
    return !store_ || store_->usable();
  }
  std::optional<std::string> read(const std::string& service, const std::string& entry) override {
    return resolved().read(service, entry);
  }
  void write(const std::string& service, const std::string& entry,
             const std::string& value) override {
    resolved().write(service, entry, value);
  }

 private:
  // The lock makes concurrent first uses build a single store; once set, store_ is never replaced,
  // so the returned reference stays valid.
  CredentialStore& resolved() {
    std::lock_guard lock(mutex_);
    if (!store_) store_ = make_platform_credential_store(bus_);
    return *store_;
  }

  MapEnvironment bus_;  // the session bus address only, taken when the engine was built
  mutable std::mutex mutex_;
  std::unique_ptr<CredentialStore> store_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_deferred_platform_credential_store(const Environment& env) {
  return std::make_unique<DeferredCredentialStore>(env);
}

EngineSetup EngineSetup::from_environment() {
  EngineSetup setup;
  setup.options = Engine::options_from_environment();
  return setup;
}

std::unique_ptr<Engine> build_engine(EngineSetup setup, boost::asio::any_io_executor loop) {
  auto engine = std::make_unique<Engine>(std::move(setup.options), std::move(loop));
  // Installed before the credential store is made, so engine_env reads the bus address from the
  // setup's environment.
  if (setup.environment) engine->set_service<Environment>(std::move(setup.environment));
  if (setup.platform_services) {
    if (!setup.http_client) setup.http_client = std::make_unique<CurlHttpClient>();
    // Installed before any master key can be derived: a salt resolved without the store
    // would land in the salt file and never be found in the store again.
    if (!setup.credential_store) {
      setup.credential_store = make_deferred_platform_credential_store(engine_env(*engine));
    }
  }
  if (setup.http_client) engine->set_service<HttpClient>(std::move(setup.http_client));
  if (setup.credential_store) {
    engine->set_service<CredentialStore>(std::move(setup.credential_store));
  }
  // An embedder supplied by the setup wins over the setting; an empty path leaves the slot empty.
  if (!setup.embedder && !engine->get_settings().embedding_model_path.empty()) {
    setup.embedder = std::make_unique<ModelEmbedder>(engine->get_settings().embedding_model_path);
  }
  if (setup.embedder) engine->set_service<Embedder>(std::move(setup.embedder));
  if (!setup.telemetry_platform.empty()) {
    engine->ext<TelemetryCollector>().set_platform(std::move(setup.telemetry_platform));
  }
  return engine;
}

}  // namespace korvane
