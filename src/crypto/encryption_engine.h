// Content encryption at rest. Every stored payload gets its own random AES-256 data key;
// data keys are kept in the project's `encryption_keys` table wrapped (AES-256-GCM) under a
// per-project master key. The master key is never stored: it is derived with
// PBKDF2-HMAC-SHA256 (480000 iterations) from the machine identifier, the project hash and a
// per-project random salt kept in the credential store or, failing that, in the project's
// `master.salt` file. Destroying a data key makes its payloads unreadable for good.
//
// This header also brings in the pieces the engine is built from, each with its own
// header: crypto/gcm.h (the cipher and the derivation), crypto/machine_id.h and
// crypto/master_keys.h (per-project master keys and salts); include those directly where
// only they are needed.
//
// One EncryptionEngine per project: project.ext<EncryptionEngine>() or
// get_encryption_engine(project). Engine-loop thread only (the slow derivation is moved to
// the worker pool by ready()).
//
// Readiness. Before any key operation the project's master key must be derived and its
// persisted keys loaded, once per process:
//     co_await ensure_ready(project);           // or co_await eng.ready();
// Concurrent first calls share one derivation on the worker pool. A key operation on an
// engine that is not ready still works: it derives and loads synchronously on the calling
// thread (stalling the loop for a few hundred milliseconds) and logs a warning naming the
// project, so a forgotten ready() never makes payloads read as destroyed.
// ensure_ready_blocking() does that on purpose (tests, benchmarks, one-shot commands).
//
// Storing a payload: the data key is written in the same transaction as the payload, so a
// write either stores both or neither:
//     Transaction tx(project.db());
//     PendingKey key = eng.create_persisted_key("memory");   // cached + INSERT, no commit
//     std::string blob = eng.encrypt(text, key.ref());
//     project.db().run("INSERT INTO episodic_memories (..., encrypted_content, "
//                      "encryption_key_ref) VALUES (..., ?, ?)", ..., Blob{blob}, key.ref());
//     tx.commit();
//     key.keep();          // only after the commit succeeded
// If anything throws before keep(), PendingKey's destructor forgets the key from the cache
// (the transaction's rollback removes the row), so no key is left pretending to be stored.
// The pieces are also available one by one: generate_key() (cache only),
// persist_key(key_ref) (INSERT with the caller's transaction), forget_key(key_ref).
//
// Reading a payload: read_payload(blob, key_ref) gives the plaintext or one of the
// placeholder texts, and never throws for bad content; decrypt() throws.
//
// Stored formats (must not change): payload = nonce (12) || ciphertext || tag (16), no
// associated data; wrapped key = the same layout with the master key and the 32 raw key
// bytes (60 bytes); key reference = "key-" + purpose + "-" + 12 lower-case hex digits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/json_writer.h"
#include "crypto/gcm.h"
#include "crypto/machine_id.h"
#include "crypto/master_keys.h"
#include "foundation/engine.h"

namespace korvane {

// Placeholder texts of payloads that cannot be read (stored in answers; must not change).
inline constexpr const char* KEY_DESTROYED_PLACEHOLDER = "[encrypted: key destroyed]";
inline constexpr const char* DECRYPT_FAILED_PLACEHOLDER = "[decrypt failed]";

// encrypt/decrypt with a reference the project's key cache does not hold (the
// invalid-argument error): "Key reference '<key_ref>' not found in key store".
class KeyNotFoundError : public Error {
 public:
  explicit KeyNotFoundError(const std::string& key_ref);
};

// The project's per-project state was reset (restore, annihilation) while ready() waited.
class EncryptionNotReadyError : public Error {
 public:
  using Error::Error;
};

// The abstract scheme; EncryptionEngine is its one implementation.
class EncryptionInterface {
 public:
  virtual ~EncryptionInterface() = default;
  virtual std::string encrypt(std::string_view plaintext, const std::string& key_ref) = 0;
  virtual std::string decrypt(std::string_view ciphertext, const std::string& key_ref) = 0;
  virtual std::string generate_key(const std::string& purpose) = 0;
  virtual bool destroy_key(const std::string& key_ref) = 0;
  virtual bool key_exists(const std::string& key_ref) = 0;
};

class EncryptionEngine;

// A data key written with the caller's open transaction, forgotten from the cache unless
// keep() is called after the commit. Move-only.
class PendingKey {
 public:
  PendingKey() = default;
  PendingKey(EncryptionEngine* engine, std::string key_ref)
      : engine_(engine), ref_(std::move(key_ref)) {}
  PendingKey(PendingKey&& o) noexcept;
  PendingKey& operator=(PendingKey&& o) noexcept;
  ~PendingKey();
  const std::string& ref() const { return ref_; }
  // The transaction committed: the key stays.
  void keep() { engine_ = nullptr; }

 private:
  EncryptionEngine* engine_ = nullptr;
  std::string ref_;
};

class EncryptionEngine : public EncryptionInterface {
 public:
  explicit EncryptionEngine(Project& project);
  ~EncryptionEngine() override;
  EncryptionEngine(const EncryptionEngine&) = delete;
  EncryptionEngine& operator=(const EncryptionEngine&) = delete;

  // --- readiness -------------------------------------------------------------------------
  // Derives the master key on engine.pool() (once per project per process; concurrent
  // callers share it), then loads the persisted keys (load_persisted_keys) once. Throws
  // when the master key cannot be had (salt file unreadable, salt not writable); a later
  // call tries again. When the key is unavailable (EncryptionUnavailableError) it returns
  // normally but the engine stays unavailable: payloads read as the destroyed-key
  // placeholder and key operations throw EncryptionUnavailableError naming the cause,
  // until a later ready() succeeds. Must be awaited on the engine loop.
  boost::asio::awaitable<void> ready();
  // The same, synchronously on the calling thread (tests, benchmarks, one-shot commands).
  void ensure_ready_blocking();
  bool is_ready() const { return loaded_; }
  // Why the last ready() could not get the master key; nullopt when it could.
  const std::optional<std::string>& unavailable_cause() const { return unavailable_; }

  // --- the scheme --------------------------------------------------------------------------
  // AES-256-GCM with a fresh nonce; returns nonce || ciphertext || tag (raw bytes).
  // Throws KeyNotFoundError for an unknown reference.
  std::string encrypt(std::string_view plaintext, const std::string& key_ref) override;
  // The UTF-8 plaintext. Throws KeyNotFoundError for an unknown reference and DecryptError
  // when authentication fails or the result is not UTF-8.
  std::string decrypt(std::string_view ciphertext, const std::string& key_ref) override;
  // A fresh data key in the cache (not persisted); returns its reference, never key
  // material. A reference that collides with a cached one, or a stored one that did not
  // load, is drawn again (create_persisted_key also redraws on a stored one it meets).
  std::string generate_key(const std::string& purpose) override;
  // Overwrites and drops the cached key and deletes its row (with the caller's transaction
  // when one is open, else at once). False when the reference is not cached (nothing
  // happens). A failed row deletion is logged and does not change the answer.
  bool destroy_key(const std::string& key_ref) override;
  // Whether the reference is in this project's key cache (the table does not count).
  bool key_exists(const std::string& key_ref) override;

  // --- persistence -------------------------------------------------------------------------
  // Writes the cached key, wrapped, into `encryption_keys` on project.db() within the
  // caller's transaction (no commit of its own; with no transaction open the INSERT commits
  // by itself). Throws KeyNotFoundError when not cached, SqliteError on failure (a stored
  // row with the same reference is a unique violation, never replaced).
  void persist_key(const std::string& key_ref);
  // generate_key + persist_key, with the forget-on-rollback guard described above.
  PendingKey create_persisted_key(const std::string& purpose);
  // Drops a key from the cache without touching the table (after a rolled-back write).
  void forget_key(const std::string& key_ref);
  // Fills the cache from the project's `encryption_keys` table. A row that does not unwrap
  // is skipped with a warning; any other failure is logged and swallowed. Returns the number
  // of keys loaded. Requires the master key (ready() calls this itself).
  size_t load_persisted_keys();

  // --- inspection --------------------------------------------------------------------------
  std::optional<std::string> get_key_purpose(const std::string& key_ref);
  // {"total_keys": n, "by_purpose": {purpose: count, ...}}, purposes in the order first met.
  Json get_stats();
  // Cached key references in the order they were added (annihilation enumerates these).
  std::vector<std::string> key_refs();

  // Plaintext of a stored payload, or a placeholder; never throws for bad content:
  // "[encrypted: key destroyed]" when the key is not cached, "[decrypt failed]" when
  // decryption fails (tampered or truncated blob, wrong key, not UTF-8). Never returns the
  // stored bytes themselves. When `failure` is given it receives the reason of a
  // "[decrypt failed]" (a text without key material or plaintext), so callers can log it
  // in their own words; it is left untouched otherwise.
  std::string read_payload(std::string_view ciphertext, const std::string& key_ref,
                           std::string* failure = nullptr);

  // A copy of the key, for work that runs off the loop with it (a backup streamed through
  // the cipher on the pool). The caller cleanses it when done. Throws KeyNotFoundError.
  KeyBytes copy_key(const std::string& key_ref) { return entry_for(key_ref).key; }

  Project& project() { return project_; }

 private:
  friend class PendingKey;
  struct Entry {
    KeyBytes key;
    std::string purpose;
    uint64_t seq;
  };
  void require_ready();
  const Entry& entry_for(const std::string& key_ref);
  void add_entry(const std::string& key_ref, const KeyBytes& key, const std::string& purpose);
  void erase_entry(const std::string& key_ref);

  Project& project_;
  std::unordered_map<std::string, Entry> keys_;
  // Stored references whose keys did not unwrap: never handed out again.
  std::unordered_set<std::string> unloaded_refs_;
  uint64_t next_seq_ = 0;
  bool loaded_ = false;
  std::optional<std::string> unavailable_;
  // Expires when this object dies, so a derivation finishing late never touches it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The project's engine (project.ext<EncryptionEngine>()).
EncryptionEngine& get_encryption_engine(Project& project);
// co_await get_encryption_engine(project).ready(), robust to the project's state being
// reset while waiting.
boost::asio::awaitable<void> ensure_ready(Project& project);

}  // namespace korvane
