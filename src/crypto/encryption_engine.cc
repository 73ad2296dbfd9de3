#include "crypto/encryption_engine.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/ids.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/text.h"

namespace korvane {

KeyNotFoundError::KeyNotFoundError(const std::string& key_ref)
    : Error("Key reference '" + key_ref + "' not found in key store") {}

// --- PendingKey -----------------------------------------------------------------------------

PendingKey::PendingKey(PendingKey&& o) noexcept
    : engine_(std::exchange(o.engine_, nullptr)), ref_(std::move(o.ref_)) {}

PendingKey& PendingKey::operator=(PendingKey&& o) noexcept {
  if (this != &o) {
    if (engine_) engine_->forget_key(ref_);
    engine_ = std::exchange(o.engine_, nullptr);
    ref_ = std::move(o.ref_);
  }
  return *this;
}

PendingKey::~PendingKey() {
  if (engine_) engine_->forget_key(ref_);
}

// --- EncryptionEngine -----------------------------------------------------------------------

EncryptionEngine::EncryptionEngine(Project& project) : project_(project) {
  // Announces the process-wide part once.
  project.engine().ext<MasterKeys>();
}

EncryptionEngine::~EncryptionEngine() {
  for (auto& [ref, entry] : keys_) OPENSSL_cleanse(entry.key.data(), entry.key.size());
}

boost::asio::awaitable<void> EncryptionEngine::ready() {
  if (loaded_) co_return;
  std::weak_ptr<int> alive = alive_;
  Project& project = project_;
  std::optional<std::string> unavailable;
  try {
    co_await project.engine().ext<MasterKeys>().get(project);
  } catch (const EncryptionUnavailableError& e) {
    unavailable = e.what();
  }
  if (alive.expired()) {
    throw EncryptionNotReadyError("project state was reset while its keys were loading");
  }
  if (unavailable) {
    // Reads go on (payloads show the destroyed-key placeholder); key operations refuse
    // with the cause until a later ready() gets the key.
    if (!loaded_) unavailable_ = std::move(unavailable);
    co_return;
  }
  unavailable_.reset();
  // Another caller may have finished loading while this one waited.
  if (loaded_) co_return;
  load_persisted_keys();
  loaded_ = true;
}

void EncryptionEngine::ensure_ready_blocking() {
  if (loaded_) return;
  project_.engine().ext<MasterKeys>().get_blocking(project_);
  load_persisted_keys();
  loaded_ = true;
}

void EncryptionEngine::require_ready() {
  if (loaded_) return;
  if (unavailable_) throw EncryptionUnavailableError(*unavailable_);
  named_logger<"korvane.encryption.simulated_he">()->warn(
      "Encryption keys of project {} loaded synchronously on the engine loop", project_.hash());
  ensure_ready_blocking();
}

namespace {

// One wrapped key from the project's `encryption_keys` table, unwrapped: nullopt when there
// is no row (with `failure` empty) or when it does not unwrap (with `failure` set).
std::optional<std::pair<KeyBytes, std::string>> read_stored_key(Project& project,
                                                                const std::string& key_ref,
                                                                std::string& failure) {
  auto master = project.engine().ext<MasterKeys>().find(project.hash());
  if (!master) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> row;
  try {
    auto st = project.db().prepare(
        "SELECT encrypted_key, purpose FROM encryption_keys WHERE key_ref = ?");
    st.bind_all(key_ref);
    if (st.step()) row.emplace(st.blob(0), st.text(1));
  } catch (const std::exception& e) {
    named_logger<"korvane.encryption.simulated_he">()->warn("Key lookup for {} failed: {}", key_ref,
                                                            e.what());
  }
  std::optional<std::pair<KeyBytes, std::string>> out;
  if (row) {
    try {
      std::string raw = gcm_open(*master, row->first);
      if (raw.size() != KEY_SIZE) throw DecryptError("wrapped key has the wrong length");
      KeyBytes key{};
      std::copy(raw.begin(), raw.end(), key.begin());
      OPENSSL_cleanse(raw.data(), raw.size());
      out.emplace(key, row->second);
      OPENSSL_cleanse(key.data(), key.size());
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  OPENSSL_cleanse(master->data(), master->size());
  return out;
}

}  // namespace

const EncryptionEngine::Entry& EncryptionEngine::entry_for(const std::string& key_ref) {
  require_ready();
  auto it = keys_.find(key_ref);
  if (it == keys_.end() && !unloaded_refs_.count(key_ref)) {
    // Another process (a local MCP server beside the daemon) may have stored the key since
    // the keys were loaded: read it from the table.
    std::string failure;
    if (auto stored = read_stored_key(project_, key_ref, failure)) {
      add_entry(key_ref, stored->first, stored->second);
      OPENSSL_cleanse(stored->first.data(), stored->first.size());
      it = keys_.find(key_ref);
    } else if (!failure.empty()) {
      unloaded_refs_.insert(key_ref);
      named_logger<"korvane.encryption.simulated_he">()->warn("Failed to decrypt key {}: {}",
                                                              key_ref, failure);
    }
  }
  if (it == keys_.end()) throw KeyNotFoundError(key_ref);
  return it->second;
}


void EncryptionEngine::add_entry(const std::string& key_ref, const KeyBytes& key,
                                 const std::string& purpose) {
  auto it = keys_.find(key_ref);
  if (it != keys_.end()) {
    // Keeps its place in the first-met order, as a re-assigned dictionary entry would.
    it->second.key = key;
    it->second.purpose = purpose;
    return;
  }
  keys_.emplace(key_ref, Entry{key, purpose, next_seq_++});
}

void EncryptionEngine::erase_entry(const std::string& key_ref) {
  auto it = keys_.find(key_ref);
  if (it == keys_.end()) return;
  OPENSSL_cleanse(it->second.key.data(), it->second.key.size());
  keys_.erase(it);
}

std::string EncryptionEngine::encrypt(std::string_view plaintext, const std::string& key_ref) {
  return gcm_seal(entry_for(key_ref).key, plaintext);
}

std::string EncryptionEngine::decrypt(std::string_view ciphertext, const std::string& key_ref) {
  std::string plain = gcm_open(entry_for(key_ref).key, ciphertext);
  if (!is_valid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw DecryptError("decrypted payload is not valid UTF-8");
  }
  return plain;
}

std::string EncryptionEngine::generate_key(const std::string& purpose) {
  require_ready();
  // One draw for both: the first 12 hex digits of a UUID4 are 6 plain random bytes (the
  // version nibble comes after them), followed by the 32 key bytes.
  unsigned char draw[6 + KEY_SIZE];
  std::string key_ref;
  for (;;) {
    if (RAND_bytes(draw, sizeof draw) != 1) throw CryptoError("secure random source failed");
    key_ref = "key-" + purpose + "-" + to_hex(draw, 6);
    // A stored row that did not load counts too: reusing its reference would shadow
    // another payload's key. Rows written by another process since the load are caught by
    // the plain INSERT of persist_key.
    if (keys_.count(key_ref) || unloaded_refs_.count(key_ref)) continue;
    break;
  }
  KeyBytes key;
  std::copy(draw + 6, draw + sizeof draw, key.begin());
  OPENSSL_cleanse(draw, sizeof draw);
  add_entry(key_ref, key, purpose);
  OPENSSL_cleanse(key.data(), key.size());
  named_logger<"korvane.encryption.simulated_he">()->debug("Generated key: {} (purpose={})",
                                                           key_ref, purpose);
  return key_ref;
}

bool EncryptionEngine::destroy_key(const std::string& key_ref) {
  require_ready();
  auto it = keys_.find(key_ref);
  if (it == keys_.end()) return false;
  // A destroyed key is overwritten with random bytes before its memory is released.
  RAND_bytes(it->second.key.data(), static_cast<int>(it->second.key.size()));
  erase_entry(key_ref);
  try {
    project_.db().run("DELETE FROM encryption_keys WHERE key_ref = ?", key_ref);
  } catch (const std::exception& e) {
    named_logger<"korvane.encryption.simulated_he">()->warn("Failed to delete persisted key {}: {}",
                                                            key_ref, e.what());
  }
  named_logger<"korvane.encryption.simulated_he">()->info("Key destroyed (annihilated): {}",
                                                          key_ref);
  return true;
}

bool EncryptionEngine::key_exists(const std::string& key_ref) {
  if (!loaded_ && unavailable_) return false;
  require_ready();
  if (keys_.count(key_ref)) return true;
  // A key stored by another process since the load counts once it is read from the table.
  try {
    entry_for(key_ref);
    return true;
  } catch (const KeyNotFoundError&) {
    return false;
  }
}

void EncryptionEngine::persist_key(const std::string& key_ref) {
  const Entry& entry = entry_for(key_ref);
  auto master = project_.engine().ext<MasterKeys>().find(project_.hash());
  if (!master) throw EncryptionNotReadyError("master key of project not derived");
  std::string key_bytes(reinterpret_cast<const char*>(entry.key.data()), entry.key.size());
  std::string wrapped = gcm_seal(*master, key_bytes);
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  OPENSSL_cleanse(master->data(), master->size());
  // A plain INSERT: a stored key with this reference is never silently replaced.
  project_.db().run(
      "INSERT INTO encryption_keys (key_ref, encrypted_key, purpose) VALUES (?, ?, ?)", key_ref,
      Blob{wrapped}, entry.purpose);
}

PendingKey EncryptionEngine::create_persisted_key(const std::string& purpose) {
  for (int attempt = 0;; ++attempt) {
    PendingKey pending(this, generate_key(purpose));
    try {
      persist_key(pending.ref());
      return pending;
    } catch (const SqliteError& e) {
      // The reference is already stored (written by another process since the load): the
      // failed INSERT leaves the caller's transaction intact, so draw again.
      if (!e.is_unique_violation() || attempt >= 3) throw;
      unloaded_refs_.insert(pending.ref());
    }
  }
}

void EncryptionEngine::forget_key(const std::string& key_ref) { erase_entry(key_ref); }

size_t EncryptionEngine::load_persisted_keys() {
  auto master = project_.engine().ext<MasterKeys>().find(project_.hash());
  if (!master) throw EncryptionNotReadyError("master key of project not derived");
  size_t loaded = 0;
  try {
    auto st = project_.db().prepare("SELECT key_ref, encrypted_key, purpose FROM encryption_keys");
    while (st.step()) {
      std::string key_ref = st.text(0);
      try {
        std::string raw = gcm_open(*master, st.blob(1));
        if (raw.size() != KEY_SIZE) throw DecryptError("wrapped key has the wrong length");
        KeyBytes key{};
        std::copy(raw.begin(), raw.end(), key.begin());
        OPENSSL_cleanse(raw.data(), raw.size());
        add_entry(key_ref, key, st.text(2));
        OPENSSL_cleanse(key.data(), key.size());
        ++loaded;
      } catch (const std::exception& e) {
        unloaded_refs_.insert(key_ref);
        named_logger<"korvane.encryption.simulated_he">()->warn("Failed to decrypt key {}: {}",
                                                                key_ref, e.what());
      }
    }
  } catch (const std::exception& e) {
    named_logger<"korvane.encryption.simulated_he">()->warn("Failed to load persisted keys: {}",
                                                            e.what());
  }
  OPENSSL_cleanse(master->data(), master->size());
  if (loaded > 0)
    named_logger<"korvane.encryption.simulated_he">()->info("Loaded {} encryption keys from SQLite",
                                                            loaded);
  return loaded;
}

std::optional<std::string> EncryptionEngine::get_key_purpose(const std::string& key_ref) {
  require_ready();
  auto it = keys_.find(key_ref);
  if (it == keys_.end()) return std::nullopt;
  return it->second.purpose;
}

std::vector<std::string> EncryptionEngine::key_refs() {
  require_ready();
  std::vector<std::pair<uint64_t, const std::string*>> order;
  order.reserve(keys_.size());
  for (const auto& [ref, entry] : keys_) order.emplace_back(entry.seq, &ref);
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& [seq, ref] : order) out.push_back(*ref);
  return out;
}

Json EncryptionEngine::get_stats() {
  require_ready();
  Json by_purpose = Json::object();
  for (const std::string& ref : key_refs()) {
    const std::string& purpose = keys_.at(ref).purpose;
    if (by_purpose.contains(purpose)) {
      by_purpose[purpose] = by_purpose[purpose].get<int64_t>() + 1;
    } else {
      by_purpose[purpose] = int64_t{1};
    }
  }
  Json out = Json::object();
  out["total_keys"] = static_cast<int64_t>(keys_.size());
  out["by_purpose"] = std::move(by_purpose);
  return out;
}

std::string EncryptionEngine::read_payload(std::string_view ciphertext, const std::string& key_ref,
                                           std::string* failure) {
  // key_exists reads a key that is not cached from the table: another process may have
  // stored it since the keys were loaded.
  if (!key_exists(key_ref)) return KEY_DESTROYED_PLACEHOLDER;
  try {
    return decrypt(ciphertext, key_ref);
  } catch (const KeyNotFoundError&) {
    return KEY_DESTROYED_PLACEHOLDER;
  } catch (const std::exception& e) {
    // The stored bytes are never handed back: after a failed authentication they are
    // ciphertext or tampered data, not the user's text.
    if (failure) *failure = e.what();
    return DECRYPT_FAILED_PLACEHOLDER;
  }
}

// --- free functions -------------------------------------------------------------------------

EncryptionEngine& get_encryption_engine(Project& project) {
  return project.ext<EncryptionEngine>();
}

boost::asio::awaitable<void> ensure_ready(Project& project) {
  // A reset of the project's state while waiting (restore, annihilation) replaces the
  // engine object; the fresh one is made ready instead.
  for (int attempt = 0;; ++attempt) {
    bool reset = false;
    try {
      co_await get_encryption_engine(project).ready();
    } catch (const EncryptionNotReadyError&) {
      if (attempt >= 3) throw;
      reset = true;
    }
    if (!reset) co_return;
  }
}

}  // namespace korvane
