// The operating system's credential store, as the encryption engine sees it: read and write
// one text under a service and an entry name. The engine keeps each project's master-key
// salt there ("korvane-daemon", "salt:<project hash>") when a store is usable.
//
// main() installs one with engine.set_service<CredentialStore>(make_platform_credential_store());
// with none installed, or one whose usable() is false, the engine keeps the salt in the
// project's `master.salt` file instead. Implementations are called from worker-pool threads
// (the salt is resolved next to the slow key derivation), so they must be thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/environment.h"
#include "base/errors.h"

namespace korvane {

// A read or write that the store refused or could not carry out. Its text never holds the
// secret value.
class CredentialStoreError : public Error {
 public:
  using Error::Error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // False when the facility cannot be used in this process at all (the "unusable" store):
  // the engine then never calls read() or write().
  virtual bool usable() const = 0;
  // The text stored under (service, entry); nullopt when there is none.
  // Throws CredentialStoreError when the store cannot be read.
  virtual std::optional<std::string> read(const std::string& service, const std::string& entry) = 0;
  // Stores `value` under (service, entry), replacing any previous value.
  // Throws CredentialStoreError when the store refuses or fails.
  virtual void write(const std::string& service, const std::string& entry,
                     const std::string& value) = 0;
};

// The store of a machine without a usable credential facility: usable() is false.
class AbsentCredentialStore : public CredentialStore {
 public:
  bool usable() const override { return false; }
  std::optional<std::string> read(const std::string&, const std::string&) override;
  void write(const std::string&, const std::string&, const std::string&) override;
};

// The Linux Secret Service (GNOME Keyring, KWallet, ...) reached through libsecret.
// Secrets are stored in the default collection with the attributes "service" and
// "username" (the entry name) under the generic secret schema.
class LibsecretStore : public CredentialStore {
 public:
  LibsecretStore() = default;
  bool usable() const override { return true; }
  std::optional<std::string> read(const std::string& service, const std::string& entry) override;
  void write(const std::string& service, const std::string& entry,
             const std::string& value) override;
};

// A Secret Service on the session bus: answering, known to be absent, or not answering in
// time (a bus that hangs, a keyring still starting).
enum class SecretServiceProbe { kAvailable, kAbsent, kNoAnswer };

// The environment variable that names the session bus.
inline constexpr const char* SESSION_BUS_VARIABLE = "DBUS_SESSION_BUS_ADDRESS";

// The session bus address of `env` (SESSION_BUS_VARIABLE); nullopt when unset or empty.
std::optional<std::string> session_bus_address(const Environment& env);

// Asks the session bus at `bus_address` within `timeout_ms`. Never starts a bus and never
// waits longer than the time-out: with no address, or an address nobody listens on, it
// answers kAbsent at once.
SecretServiceProbe probe_secret_service(const std::optional<std::string>& bus_address,
                                        int timeout_ms = 1500);
// probe_secret_service(...) == kAvailable.
bool secret_service_available(const std::optional<std::string>& bus_address, int timeout_ms = 1500);

// The store of a machine whose Secret Service did not answer the start-up probe in time.
// It may hold project salts, so it is never treated as absent: each read or write probes
// again and, while no answer comes, throws CredentialStoreError (the engine then keeps
// such projects' encryption unavailable instead of drawing new salts). Once the service
// answers it behaves as a LibsecretStore.
class ProbingSecretStore : public CredentialStore {
 public:
  ProbingSecretStore(std::optional<std::string> bus_address, int timeout_ms)
      : bus_address_(std::move(bus_address)), timeout_ms_(timeout_ms) {}
  bool usable() const override { return true; }
  std::optional<std::string> read(const std::string& service, const std::string& entry) override;
  void write(const std::string& service, const std::string& entry,
             const std::string& value) override;

 private:
  CredentialStore& connected();
  std::optional<std::string> bus_address_;
  int timeout_ms_;
  std::mutex mu_;
  std::unique_ptr<LibsecretStore> store_;
};

// The credential store for this process: a LibsecretStore when a Secret Service answers, a
// ProbingSecretStore when the probe gets no answer in time, otherwise an
// AbsentCredentialStore. The session bus is the one `env` names (main() hands the process
// environment down, tests a fake). Blocks for at most about `timeout_ms`.
std::unique_ptr<CredentialStore> make_platform_credential_store(const Environment& env,
                                                                int timeout_ms = 1500);

}  // namespace korvane
