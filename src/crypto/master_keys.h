// Per-project master keys: derived once per process from the machine identifier, the
// project hash and the project's salt (credential store first, then the project's
// `master.salt` file), and kept until the process ends. The master key is never stored.
// Engine loop only, except resolve_project_salt (any thread).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "crypto/credential_store.h"
#include "crypto/gcm.h"
#include "foundation/engine.h"

namespace korvane {

inline constexpr size_t SALT_SIZE = 32;
// Credential-store service; the entry is "salt:" + project hash.
inline constexpr const char* KEYRING_SERVICE = "korvane-daemon";
inline constexpr const char* SALT_FILE_NAME = "master.salt";

// The project's master key cannot be had now without risking its stored keys: its salt
// could not be read (the credential store failed, was locked or did not answer) while the
// project has wrapped keys, or no salt it has unwraps them. No new salt is drawn then.
// The text names the cause; the next use tries again.
class EncryptionUnavailableError : public Error {
 public:
  using Error::Error;
};

// Process-wide master keys, one per project hash, kept until the process ends (they
// outlive a project's reset_extensions()). engine.ext<MasterKeys>(). Engine loop only.
class MasterKeys {
 public:
  explicit MasterKeys(Engine& engine);
  ~MasterKeys();
  // The project's master key, deriving it on the pool the first time; concurrent callers
  // wait for the same derivation. When the project has wrapped keys, the key is checked
  // against a few of them (unwrapping one is enough): with each salt the project has
  // (credential store, then file) under the current machine identifier, then under the
  // previous one, in which case every wrapped key is re-wrapped under the current key in
  // one transaction. Throws
  // EncryptionUnavailableError (logged once per cause) when none fits or the salt cannot be
  // read; nothing is cached then, so the next call tries again.
  boost::asio::awaitable<KeyBytes> get(Project& project);
  // The same on the calling thread.
  KeyBytes get_blocking(Project& project);
  // The cached key, or nullopt.
  std::optional<KeyBytes> find(const std::string& project_hash) const;
  // How many derivations ran in this process (tests check that concurrent first uses
  // derive once).
  int derivations() const { return derivations_; }

  // What a derivation found: the master key under the current machine identifier and,
  // when the stored keys were wrapped under the previous identifier, the key that unwraps
  // them.
  struct Derived {
    KeyBytes key;
    std::optional<KeyBytes> previous;
  };
  // Lowers the iteration count so tests do not spend seconds per project. Never used by
  // the engine itself.
  void set_iterations_for_testing(int iterations) { iterations_ = iterations; }
  // Replaces get_machine_id() / get_previous_machine_id() (tests of a changed identifier).
  void set_machine_ids_for_testing(std::string current, std::string previous) {
    machine_ids_ = {std::move(current), std::move(previous)};
  }

 private:
  struct Inflight;
  // On the engine loop: re-wraps keys found under the previous identifier, caches the key.
  void finish_derivation(Project& project, const Derived& derived);
  void note_unavailable(const std::string& project_hash, const std::string& cause);
  Engine& engine_;
  std::map<std::string, KeyBytes> keys_;
  std::map<std::string, std::shared_ptr<Inflight>> inflight_;
  int derivations_ = 0;
  int iterations_ = PBKDF2_ITERATIONS;
  std::optional<std::pair<std::string, std::string>> machine_ids_;
  // The cause last logged per project while its key is unavailable (logged once).
  std::map<std::string, std::string> unavailable_logged_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The project salt with the precedence of the credential store over the file, creating one
// when neither has it. Only for a project without wrapped keys: a new salt is drawn only
// then. A store that fails to read is never written (it may hold the real salt): the file
// is used, or a new salt is created as the file. `store` may be null (unusable). Runs on
// any thread; logs the outcome without the salt. Throws IoError when the salt file exists
// but cannot be read or a new salt cannot be written anywhere.
std::string resolve_project_salt(const std::filesystem::path& project_dir,
                                 const std::string& project_hash, CredentialStore* store);

}  // namespace korvane
