#include "crypto/master_keys.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/async.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/log.h"
#include "crypto/machine_id.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

// Creates the salt file only when none exists: a salt written by a concurrent process is
// read back instead of replaced, since replacing it would orphan every key wrapped under it.
std::string create_salt_file(const fs::path& path, const std::string& salt) {
  fs::path tmp = path;
  tmp += ".new-" + random_hex(6);
  write_secret_file(tmp, salt);
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return salt;
  }
  int err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) {
    auto existing = read_file(path);
    if (existing && !existing->empty()) return *existing;
  }
  throw IoError("cannot create salt file " + path.string() + ": " + std::strerror(err));
}

// Serialises salt resolution inside the process, so two first uses of one project (an
// awaited derivation and a blocking one) agree on the salt instead of each creating one.
std::mutex& salt_mutex() {
  static std::mutex m;
  return m;
}

CredentialStore* usable_store(Engine& engine) {
  CredentialStore* store = engine.find_service<CredentialStore>();
  return store && store->usable() ? store : nullptr;
}

// The salts a project has. `store_failure` receives why the store could not be read (empty
// when it answered, with or without an entry).
struct SaltSources {
  std::optional<std::string> store_salt;  // absent: no entry, not hex, or a failed read
  std::optional<std::string> file_salt;
  std::string store_failure;
  ~SaltSources() {
    if (store_salt) OPENSSL_cleanse(store_salt->data(), store_salt->size());
    if (file_salt) OPENSSL_cleanse(file_salt->data(), file_salt->size());
  }
};

void read_salts(const fs::path& project_dir, const std::string& ph, CredentialStore* store,
                SaltSources& out) {
  const std::string entry = "salt:" + ph;
  if (store) {
    try {
      auto stored = store->read(KEYRING_SERVICE, entry);
      if (stored && !stored->empty()) {
        out.store_salt = from_hex(*stored);
        if (!out.store_salt)
          named_logger<"korvane.encryption.simulated_he">()->debug(
              "Keyring entry {} is not hexadecimal text", entry);
      }
    } catch (const std::exception& e) {
      out.store_failure = e.what();
      named_logger<"korvane.encryption.simulated_he">()->debug("Keyring read failed for {}: {}",
                                                               entry, e.what());
    }
  }
  const fs::path salt_path = project_dir / SALT_FILE_NAME;
  std::error_code ec;
  if (fs::exists(salt_path, ec)) {
    // A salt file that exists but cannot be read is never replaced: a new salt would make
    // every stored key of the project unreadable.
    auto salt = read_file(salt_path);
    if (!salt) throw IoError("cannot read salt file " + salt_path.string());
    if (salt->empty()) throw IoError("salt file is empty: " + salt_path.string());
    out.file_salt = std::move(*salt);
  }
}

// Copies a file salt into a store that answered and holds no usable entry.
void migrate_to_store(CredentialStore* store, const SaltSources& s, const std::string& ph,
                      const std::string& salt) {
  if (!store || !s.store_failure.empty() || s.store_salt) return;
  try {
    store->write(KEYRING_SERVICE, "salt:" + ph, to_hex(salt));
    named_logger<"korvane.encryption.simulated_he">()->info("Migrated salt for {} to OS keyring",
                                                            ph);
  } catch (const std::exception& e) {
    named_logger<"korvane.encryption.simulated_he">()->debug("Keyring migrate failed: {}",
                                                             e.what());
  }
}

std::string resolve_salt_locked(const fs::path& project_dir, const std::string& ph,
                                CredentialStore* store) {
  ensure_private_dir(project_dir);
  SaltSources s;
  read_salts(project_dir, ph, store, s);
  if (s.store_salt) return *s.store_salt;
  if (s.file_salt) {
    migrate_to_store(store, s, ph, *s.file_salt);
    return *s.file_salt;
  }
  auto bytes = random_bytes(SALT_SIZE);
  std::string salt(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // A store that failed to read is not written: it may hold the salt this read missed.
  if (store && s.store_failure.empty()) {
    try {
      store->write(KEYRING_SERVICE, "salt:" + ph, to_hex(salt));
      named_logger<"korvane.encryption.simulated_he">()->info(
          "Generated new master key salt in OS keyring for {}", ph);
      return salt;
    } catch (const std::exception& e) {
      named_logger<"korvane.encryption.simulated_he">()->warn(
          "Keyring unavailable ({}); falling back to on-disk salt", e.what());
    }
  }
  const fs::path salt_path = project_dir / SALT_FILE_NAME;
  salt = create_salt_file(salt_path, salt);
  named_logger<"korvane.encryption.simulated_he">()->info(
      "Generated new master key salt (file): {}", salt_path.string());
  return salt;
}

// What a derivation found: the master key under the current machine identifier and, when
// the stored keys were wrapped under the previous identifier, the key that unwraps them.

// Whether `key` unwraps one of `wrapped` (a damaged row alone does not disqualify a key).
bool unwraps_any(const KeyBytes& key, const std::vector<std::string>& wrapped) {
  for (const auto& w : wrapped) {
    try {
      std::string raw = gcm_open(key, w);
      OPENSSL_cleanse(raw.data(), raw.size());
      return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

std::pair<std::string, std::string> machine_ids(
    const std::optional<std::pair<std::string, std::string>>& overridden) {
  if (overridden) return *overridden;
  return {get_machine_id(), get_previous_machine_id()};
}

// `samples` are some wrapped keys of the project; without any (the project has no wrapped
// keys) and only then may a new salt be drawn.
MasterKeys::Derived resolve_and_derive(const fs::path& dir, const std::string& ph,
                                       CredentialStore* store, int iterations,
                                       const std::pair<std::string, std::string>& ids,
                                       const std::vector<std::string>& samples) {
  std::lock_guard lock(salt_mutex());
  if (samples.empty()) {
    std::string salt = resolve_salt_locked(dir, ph, store);
    MasterKeys::Derived d{derive_master_key(ids.first, ph, salt, iterations), std::nullopt};
    OPENSSL_cleanse(salt.data(), salt.size());
    return d;
  }
  SaltSources s;
  read_salts(dir, ph, store, s);
  std::vector<const std::string*> salts;
  if (s.store_salt) salts.push_back(&*s.store_salt);
  if (s.file_salt && s.file_salt != s.store_salt) salts.push_back(&*s.file_salt);
  for (int previous = 0; previous < 2; ++previous) {
    if (previous && ids.second == ids.first) break;
    for (const std::string* salt : salts) {
      KeyBytes key = derive_master_key(previous ? ids.second : ids.first, ph, *salt, iterations);
      if (!unwraps_any(key, samples)) continue;
      if (s.file_salt && salt == &*s.file_salt) migrate_to_store(store, s, ph, *salt);
      if (!previous) return MasterKeys::Derived{key, std::nullopt};
      return MasterKeys::Derived{derive_master_key(ids.first, ph, *salt, iterations), key};
    }
  }
  const std::string prefix = "encryption is unavailable for this project: ";
  if (!s.store_failure.empty()) {
    throw EncryptionUnavailableError(
        prefix + "its salt could not be read from the credential store (" + s.store_failure + ")");
  }
  if (salts.empty()) {
    throw EncryptionUnavailableError(prefix + "it has stored keys but no salt (credential store " +
                                     (store ? "has no entry" : "not available") + ", no " +
                                     SALT_FILE_NAME + ")");
  }
  throw EncryptionUnavailableError(
      prefix + "no salt it has unwraps its stored keys on this machine and account");
}

// A few wrapped keys of the project, read on the engine loop; none when it has no keys (or
// its schema is not made yet).
std::vector<std::string> sample_wrapped_keys(Project& project) {
  std::vector<std::string> out;
  Db& db = project.db();
  if (!db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                    "name = 'encryption_keys'")
           .value_or(0)) {
    return out;
  }
  auto st = db.prepare("SELECT encrypted_key FROM encryption_keys LIMIT 16");
  while (st.step()) out.push_back(st.blob(0));
  return out;
}

// Re-wraps every stored key of the project from `from` to `to` in one transaction; a key
// that does not unwrap under `from` is left as it is.
void rewrap_keys(Project& project, const KeyBytes& from, const KeyBytes& to) {
  Db& db = project.db();
  Transaction tx(db);
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = db.prepare("SELECT key_ref, encrypted_key FROM encryption_keys");
    while (st.step()) rows.emplace_back(st.text(0), st.blob(1));
  }
  size_t rewrapped = 0;
  for (const auto& [ref, wrapped] : rows) {
    std::string raw;
    try {
      raw = gcm_open(from, wrapped);
    } catch (const std::exception&) {
      continue;
    }
    db.run("UPDATE encryption_keys SET encrypted_key = ? WHERE key_ref = ?",
           Blob{gcm_seal(to, raw)}, ref);
    OPENSSL_cleanse(raw.data(), raw.size());
    ++rewrapped;
  }
  tx.commit();
  named_logger<"korvane.encryption.simulated_he">()->info(
      "Re-wrapped {} keys of project {} under the current machine identifier", rewrapped,
      project.hash());
}

}  // namespace

std::string resolve_project_salt(const fs::path& project_dir, const std::string& ph,
                                 CredentialStore* store) {
  std::lock_guard lock(salt_mutex());
  if (store && !store->usable()) store = nullptr;
  return resolve_salt_locked(project_dir, ph, store);
}

struct MasterKeys::Inflight {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  std::optional<KeyBytes> key;
  std::exception_ptr error;
  bool done = false;

  void finish() {
    done = true;
    for (auto& t : waiters) t->cancel();
    waiters.clear();
  }
};

MasterKeys::MasterKeys(Engine& engine) : engine_(engine) {
  named_logger<"korvane.encryption.simulated_he">()->info(
      "Simulated HE encryption engine initialized (AES-256-GCM, multi-project)");
}

MasterKeys::~MasterKeys() {
  for (auto& [ph, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
}

std::optional<KeyBytes> MasterKeys::find(const std::string& project_hash) const {
  auto it = keys_.find(project_hash);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<KeyBytes> MasterKeys::get(Project& project) {
  const std::string ph = project.hash();
  if (auto it = keys_.find(ph); it != keys_.end()) co_return it->second;

  if (auto it = inflight_.find(ph); it != inflight_.end()) {
    auto flight = it->second;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_at(asio::steady_timer::time_point::max());
    flight->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!flight->done) throw boost::system::system_error(asio::error::operation_aborted);
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->key;
  }

  auto flight = std::make_shared<Inflight>();
  inflight_[ph] = flight;
  // Wakes the waiters even when this coroutine is destroyed mid-way (shut-down), so none
  // of them waits forever.
  struct Release {
    MasterKeys* self;
    std::weak_ptr<int> alive;
    std::string ph;
    std::shared_ptr<Inflight> flight;
    ~Release() {
      // With the engine gone the loop is being torn down too: touch nothing.
      if (flight->done || alive.expired()) return;
      if (!flight->key && !flight->error) {
        flight->error =
            std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      }
      self->inflight_.erase(ph);
      flight->finish();
    }
  } release{this, alive_, ph, flight};

  const fs::path dir = project.dir();
  CredentialStore* store = usable_store(engine_);
  const int iterations = iterations_;
  const auto overridden_ids = machine_ids_;
  ++derivations_;
  try {
    const std::vector<std::string> samples = sample_wrapped_keys(project);
    // The job captures by reference (the frame outlives the await) and stays trivially
    // destructible: GCC 12 can destroy a temporary with a non-trivial destructor twice
    // inside a co_await expression.
    auto job = [&dir, &ph, store, iterations, &overridden_ids, &samples] {
      return resolve_and_derive(dir, ph, store, iterations, machine_ids(overridden_ids), samples);
    };
    Derived derived = co_await run_on_pool(engine_.pool(), job);
    finish_derivation(project, derived);
    flight->key = derived.key;
  } catch (const EncryptionUnavailableError& e) {
    note_unavailable(ph, e.what());
    flight->error = std::current_exception();
  } catch (...) {
    flight->error = std::current_exception();
  }
  inflight_.erase(ph);
  flight->finish();
  if (flight->error) std::rethrow_exception(flight->error);
  co_return *flight->key;
}

KeyBytes MasterKeys::get_blocking(Project& project) {
  const std::string ph = project.hash();
  if (auto it = keys_.find(ph); it != keys_.end()) return it->second;
  ++derivations_;
  try {
    Derived derived = resolve_and_derive(project.dir(), ph, usable_store(engine_), iterations_,
                                         machine_ids(machine_ids_), sample_wrapped_keys(project));
    finish_derivation(project, derived);
    return derived.key;
  } catch (const EncryptionUnavailableError& e) {
    note_unavailable(ph, e.what());
    throw;
  }
}

void MasterKeys::finish_derivation(Project& project, const Derived& derived) {
  if (derived.previous) rewrap_keys(project, *derived.previous, derived.key);
  keys_.emplace(project.hash(), derived.key);
  if (unavailable_logged_.erase(project.hash())) {
    named_logger<"korvane.encryption.simulated_he">()->info(
        "Encryption of project {} is available again", project.hash());
  }
}

void MasterKeys::note_unavailable(const std::string& ph, const std::string& cause) {
  auto [it, fresh] = unavailable_logged_.try_emplace(ph, cause);
  if (!fresh && it->second == cause) return;
  it->second = cause;
  named_logger<"korvane.encryption.simulated_he">()->error(
      "Project {}: {}; nothing is written encrypted until it can be read", ph, cause);
}

}  // namespace korvane
