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
#include <optional>
#include <string>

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

// Whether a Secret Service answers on the session bus within `timeout_ms`. Never starts a
// bus and never waits longer than the time-out: with no DBUS_SESSION_BUS_ADDRESS, or an
// address nobody listens on, it answers false at once.
bool secret_service_available(int timeout_ms = 1500);

// The credential store for this process: a LibsecretStore when a Secret Service answers,
// otherwise an AbsentCredentialStore. Blocks for at most about `timeout_ms`.
std::unique_ptr<CredentialStore> make_platform_credential_store(int timeout_ms = 1500);

}  // namespace korvane
