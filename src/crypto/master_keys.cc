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
#include "crypto/encryption_engine.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

auto& log() {
  static auto l = get_logger("korvane.encryption.simulated_he");
  return l;
}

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

KeyBytes resolve_and_derive(const fs::path& dir, const std::string& ph, CredentialStore* store,
                            int iterations) {
  std::string salt = resolve_project_salt(dir, ph, store);
  KeyBytes key = derive_master_key(get_machine_id(), ph, salt, iterations);
  OPENSSL_cleanse(salt.data(), salt.size());
  return key;
}

CredentialStore* usable_store(Engine& engine) {
  CredentialStore* store = engine.find_service<CredentialStore>();
  return store && store->usable() ? store : nullptr;
}

}  // namespace

std::string resolve_project_salt(const fs::path& project_dir, const std::string& ph,
                                 CredentialStore* store) {
  std::lock_guard lock(salt_mutex());
  if (store && !store->usable()) store = nullptr;
  ensure_private_dir(project_dir);
  const fs::path salt_path = project_dir / SALT_FILE_NAME;
  const std::string entry = "salt:" + ph;

  if (store) {
    try {
      auto stored = store->read(KEYRING_SERVICE, entry);
      if (stored && !stored->empty()) {
        auto salt = from_hex(*stored);
        if (!salt) throw CredentialStoreError("stored salt is not hexadecimal text");
        return *salt;
      }
    } catch (const std::exception& e) {
      log()->debug("Keyring read failed for {}: {}", entry, e.what());
    }
  }

  std::error_code ec;
  if (fs::exists(salt_path, ec)) {
    // A salt file that exists but cannot be read is never replaced: a new salt would make
    // every stored key of the project unreadable.
    auto salt = read_file(salt_path);
    if (!salt) throw IoError("cannot read salt file " + salt_path.string());
    if (salt->empty()) throw IoError("salt file is empty: " + salt_path.string());
    if (store) {
      try {
        store->write(KEYRING_SERVICE, entry, to_hex(*salt));
        log()->info("Migrated salt for {} to OS keyring", ph);
      } catch (const std::exception& e) {
        log()->debug("Keyring migrate failed: {}", e.what());
      }
    }
    return *salt;
  }

  auto bytes = random_bytes(SALT_SIZE);
  std::string salt(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (store) {
    try {
      store->write(KEYRING_SERVICE, entry, to_hex(salt));
      log()->info("Generated new master key salt in OS keyring for {}", ph);
      return salt;
    } catch (const std::exception& e) {
      log()->warn("Keyring unavailable ({}); falling back to on-disk salt", e.what());
    }
  }
  salt = create_salt_file(salt_path, salt);
  log()->info("Generated new master key salt (file): {}", salt_path.string());
  return salt;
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
  log()->info("Simulated HE encryption engine initialized (AES-256-GCM, multi-project)");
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
  ++derivations_;
  // The job captures by reference (the frame outlives the await) and stays trivially
  // destructible: GCC 12 can destroy a temporary with a non-trivial destructor twice
  // inside a co_await expression.
  auto job = [&dir, &ph, store, iterations] {
    return resolve_and_derive(dir, ph, store, iterations);
  };
  try {
    KeyBytes key = co_await run_on_pool(engine_.pool(), job);
    keys_.emplace(ph, key);
    flight->key = key;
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
  KeyBytes key = resolve_and_derive(project.dir(), ph, usable_store(engine_), iterations_);
  keys_.emplace(ph, key);
  return key;
}

}  // namespace korvane
